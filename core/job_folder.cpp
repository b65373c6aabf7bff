#include "core/job_folder.h"

#include "core/durable_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

// A name the photo loop gives a photo of this term: "<term>_<n>.jpg".
bool is_photo_name(std::string_view name, const std::string& term_on_disk)
{
    const std::string prefix = term_on_disk + "_";
    if (!name.starts_with(prefix) || !name.ends_with(".jpg") || name.size() == prefix.size() + 4)
        return false;
    const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    return number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The temporary files that a job for this term writes: its photos', its workbook's and its page's.
// Earlier versions wrote the workbook as "<term>_details.xlsx.partial", which a killed job of
// theirs may have left.
bool is_temporary_name(std::string_view name, const std::string& term_on_disk)
{
    if (name == term_on_disk + "_details.xlsx.partial")
        return true;
    const std::string_view final_name = find_final_name(name);
    return final_name == term_on_disk + "_details.xlsx"
        || final_name == term_on_disk + "_credits.html" || is_photo_name(final_name, term_on_disk);
}

// A folder that can't be listed may hold such photos as well.
bool holds_other_photos(const std::filesystem::path& folder, const std::string& term_on_disk,
    const std::vector<std::string>& placed_names)
{
    std::error_code failed;
    std::filesystem::directory_iterator entries(folder.empty() ? "." : folder, failed);
    if (failed)
        return true;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(failed)) {
        const std::string name = entries->path().filename().string();
        std::error_code ignored;
        if (entries->is_regular_file(ignored) && is_photo_name(name, term_on_disk)
            && std::find(placed_names.begin(), placed_names.end(), name) == placed_names.end())
            return true;
    }
    // A listing cut short by a failure ends the loop with the failure set.
    return static_cast<bool>(failed);
}

[[noreturn]] void raise_not_kept(const std::filesystem::path& file, const std::string& why)
{
    throw std::runtime_error(
        "could not keep the earlier " + file.string() + ", so it was not replaced: " + why);
}

// The file's modification time to the minute, in local time, as a file name can hold it.
std::string format_modification_time(const std::filesystem::path& file)
{
    struct stat status { };
    if (::stat(file.c_str(), &status) != 0)
        raise_not_kept(file, std::strerror(errno));
    std::tm local {};
    ::localtime_r(&status.st_mtime, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M", &local);
    return text;
}

// False when the new name is taken. A rename, unlike a copy, can't leave half a file.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        raise_not_kept(from, std::strerror(errno));
    // A file system that can't rename without replacing (NFS) still refuses a second name that
    // is taken; the first name goes only once the second one holds the file.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        raise_not_kept(from, std::strerror(errno));
    }
    if (::unlink(from.c_str()) != 0)
        raise_not_kept(from, std::strerror(errno));
    return true;
}

std::filesystem::path keep_under_dated_name(const std::filesystem::path& file)
{
    const std::string dated = file.stem().string() + "_" + format_modification_time(file);
    const std::string extension = file.extension().string();
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::filesystem::path kept = file.parent_path()
            / (dated + (attempt == 1 ? "" : "_" + std::to_string(attempt)) + extension);
        if (rename_without_replacing(file, kept))
            return kept;
    }
    raise_not_kept(file, "every name with its time is taken");
}

bool is_file(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

}

job_folder_lock::job_folder_lock(job_folder_lock&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1))
    , lock_error(other.lock_error)
{
}

job_folder_lock& job_folder_lock::operator=(job_folder_lock&& other) noexcept
{
    std::swap(descriptor, other.descriptor);
    std::swap(lock_error, other.lock_error);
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
    if (::flock(lock.descriptor, LOCK_EX | LOCK_NB) != 0)
        lock.lock_error = errno;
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

kept_credits keep_earlier_credits(const std::filesystem::path& workbook,
    const std::filesystem::path& page, const std::string& term_on_disk,
    const std::vector<std::string>& placed_names)
{
    kept_credits kept;
    const std::filesystem::path folder = workbook.parent_path();
    if ((!is_file(workbook) && !is_file(page))
        || !holds_other_photos(folder, term_on_disk, placed_names))
        return kept;
    if (is_file(workbook))
        kept.workbook = keep_under_dated_name(workbook);
    if (is_file(page))
        kept.page = keep_under_dated_name(page);
    // The new names reach the disk before new files take the old ones.
    sync_to_disk(folder.empty() ? "." : folder);
    return kept;
}
