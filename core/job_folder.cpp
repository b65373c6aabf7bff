#include "core/job_folder.h"

#include "core/image_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

// The names image_files and details_workbook give their temporary files: ".<name>.XXXXXX" for a
// photo and the credits page, and "<term>_details.xlsx.partial" for the workbook.
bool is_temporary_name(std::string_view name, const std::string& term_on_disk)
{
    if (name == term_on_disk + "_details.xlsx.partial")
        return true;
    std::string page_prefix = "." + term_on_disk + "_credits.html.";
    if (name.starts_with(page_prefix) && name.size() == page_prefix.size() + 6)
        return true;
    std::string prefix = "." + term_on_disk + "_";
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 7)
        return false;
    std::string_view rest = name.substr(prefix.size());
    std::size_t suffix = rest.rfind(".jpg.");
    if (suffix == std::string_view::npos || rest.size() - suffix != 11 || suffix == 0)
        return false;
    return rest.substr(0, suffix).find_first_not_of("0123456789") == std::string_view::npos;
}

// Photos that were not synced one by one are synced before the folder; their write-back began
// when they were written, so this mostly waits for one journal commit.
void sync_photos_then_folder(
    const placed_photos& placed, void (*sync)(const std::filesystem::path& path))
{
    if (!placed.sync_each_photo)
        for (const std::filesystem::path& file : placed.files)
            sync(file);
    sync(placed.folder);
}

void try_sync(const std::filesystem::path& path) { try_sync_to_disk(path); }

}

job_folder_lock::job_folder_lock(job_folder_lock&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1))
{
}

job_folder_lock& job_folder_lock::operator=(job_folder_lock&& other) noexcept
{
    std::swap(descriptor, other.descriptor);
    return *this;
}

job_folder_lock::~job_folder_lock()
{
    // Closing the descriptor releases the lock.
    if (descriptor >= 0)
        ::close(descriptor);
}

job_folder_lock lock_job_folder(const std::filesystem::path& base_path)
{
    job_folder_lock lock;
    lock.descriptor = ::open(base_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.descriptor < 0)
        return lock;
    if (::flock(lock.descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw std::runtime_error("another job is saving into " + base_path.string()
                + "; wait until it has ended, then start again");
        throw std::runtime_error(
            "could not lock " + base_path.string() + ": " + std::strerror(errno));
    }
    return lock;
}

void remove_stale_temporary_files(
    const std::filesystem::path& base_path, const std::string& term_on_disk)
{
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(base_path, failed)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored)
            && is_temporary_name(entry.path().filename().string(), term_on_disk))
            std::filesystem::remove(entry.path(), ignored);
    }
}

void write_photo_ahead(const placed_photos& placed, const std::string& img_name,
    std::string_view jpeg, std::filesystem::path& temporary)
{
    temporary = write_temporary_file(placed.folder / img_name, jpeg);
    if (placed.sync_each_photo)
        sync_to_disk(temporary);
}

void place_photo(
    placed_photos& placed, const std::filesystem::path& temporary, const std::string& img_name)
{
    move_into_place(temporary, placed.folder / img_name);
    placed.files.push_back(placed.folder / img_name);
}

void sync_placed_photos(const placed_photos& placed)
{
    if (!placed.files.empty())
        sync_photos_then_folder(placed, sync_to_disk);
}

void abandon_photos_ahead(
    const placed_photos& placed, const std::vector<std::filesystem::path>& temporaries) noexcept
{
    for (const std::filesystem::path& temporary : temporaries) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    sync_photos_then_folder(placed, try_sync);
}
