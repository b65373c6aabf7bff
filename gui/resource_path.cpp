/*
 * Finds shipped files from the running executable's real location, worked out afresh on each call.
 */
#include "gui/resource_path.h"

#include <system_error>

namespace {

std::filesystem::path find_resource_base()
{
    // With an error code these lookups don't throw; a failed one falls through to the working
    // directory.
    std::error_code error;
    const auto executable = std::filesystem::canonical("/proc/self/exe", error);
    if (!error) {
        const auto installed = executable.parent_path() / VANTRELLE_RESOURCE_DIR_FROM_BINARY;
        if (std::filesystem::is_directory(installed, error))
            return installed.lexically_normal();
    }
    return std::filesystem::current_path();
}

}

std::filesystem::path resource_path(const std::filesystem::path& relative_path)
{
    return find_resource_base() / relative_path;
}
