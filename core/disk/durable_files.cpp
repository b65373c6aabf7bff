#include "core/disk/durable_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// mkstemp's six letters or digits, which make a temporary name new.
constexpr std::string_view temporary_suffix = ".XXXXXX";

// The mode a file made with open(..., 0666) gets. umask can only be read by setting it, so
// that is done once rather than for every photo.
mode_t read_ordinary_file_mode()
{
    static const mode_t mode = [] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

[[noreturn]] void throw_system_error(durable_write_failure::step failed_step,
    const std::string& what, const std::filesystem::path& path)
{
    const int error = errno;
    throw durable_write_failure(
        failed_step, error, what + " " + path.string() + ": " + std::strerror(error));
}

void write_all(int descriptor, std::string_view bytes, const std::filesystem::path& path)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            throw_system_error(durable_write_failure::step::write, "could not write", path);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::filesystem::path find_folder(const std::filesystem::path& path)
{
    return path.parent_path().empty() ? "." : path.parent_path();
}

// A new file under a temporary name beside the path, open, with an ordinary file's mode.
int create_temporary_file(const std::filesystem::path& path, std::string& temporary)
{
    temporary
        = (find_folder(path) / ("." + path.filename().string() + std::string(temporary_suffix)))
              .string();
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0)
        throw_system_error(
            durable_write_failure::step::create, "could not create a temporary file for", path);
    // mkstemp makes the file private; a saved photo, workbook or page is an ordinary file.
    ::fchmod(descriptor, read_ordinary_file_mode());
    return descriptor;
}

void close_temporary_file(int descriptor, const std::string& temporary)
{
    if (::close(descriptor) != 0) {
        ::unlink(temporary.c_str());
        throw_system_error(durable_write_failure::step::write, "could not write", temporary);
    }
}

// The complete file under a temporary name beside the path.
std::filesystem::path write_temporary_file(
    const std::filesystem::path& path, std::string_view bytes)
{
    std::string temporary;
    const int descriptor = create_temporary_file(path, temporary);
    try {
        write_all(descriptor, bytes, temporary);
        // Starts the write-back now, without waiting for it, so that a later sync finds the data
        // already on its way. Only a hint: a file system without it loses nothing.
        ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    } catch (...) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        throw;
    }
    close_temporary_file(descriptor, temporary);
    return temporary;
}

// Gives the temporary file its final name, and removes it when that fails.
void move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& path)
{
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        int rename_error = errno;
        ::unlink(temporary.c_str());
        errno = rename_error;
        throw_system_error(
            durable_write_failure::step::rename, "could not rename into place", path);
    }
}

// The same as sync_to_disk, for where a failure has already been raised: false when the sync
// failed, with errno set.
bool try_sync_to_disk(const std::filesystem::path& path) noexcept
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    int synced = ::fsync(descriptor);
    int sync_error = errno;
    ::close(descriptor);
    errno = sync_error;
    return synced == 0;
}

void try_sync(const std::filesystem::path& path) { try_sync_to_disk(path); }

// The written temporary file synced, renamed to path, and its folder synced; a failure before
// the rename removes it.
void put_in_place(const std::filesystem::path& temporary, const std::filesystem::path& path)
{
    try {
        // The new file is on the disk before it replaces the old one, and its name after.
        sync_to_disk(temporary);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    move_into_place(temporary, path);
    sync_to_disk(find_folder(path));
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

}

durable_write_failure::durable_write_failure(step failed_step, int error, const std::string& what)
    : std::runtime_error(what)
    , failed_step(failed_step)
    , error(error)
{
}

std::string_view find_final_name(std::string_view temporary_name)
{
    // The suffix's letters are whatever mkstemp picked, so only their count is known.
    if (temporary_name.size() < 1 + temporary_suffix.size() + 1 || !temporary_name.starts_with(".")
        || temporary_name[temporary_name.size() - temporary_suffix.size()] != '.')
        return {};
    return temporary_name.substr(1, temporary_name.size() - 1 - temporary_suffix.size());
}

void write_file_durably(const std::filesystem::path& path, std::string_view bytes)
{
    put_in_place(write_temporary_file(path, bytes), path);
}

void write_file_durably(const std::filesystem::path& path,
    const std::function<void(const std::filesystem::path& temporary)>& write)
{
    std::string temporary;
    close_temporary_file(create_temporary_file(path, temporary), temporary);
    try {
        write(temporary);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    put_in_place(temporary, path);
}

std::string find_folder_write_error(const std::filesystem::path& folder)
{
    // A file with no name, which vanishes as it is closed: even a crash leaves nothing behind.
    const int descriptor
        = ::open((folder.empty() ? "." : folder).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        ::close(descriptor);
        return {};
    }
    // A file system without such files says nothing about the folder.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        return {};
    return std::strerror(errno);
}

void sync_to_disk(const std::filesystem::path& path)
{
    if (!try_sync_to_disk(path))
        throw_system_error(durable_write_failure::step::sync, "could not write to disk", path);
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
