#include "core/disk/job_folder.h"

#include "core/disk/credits_page.h"
#include "core/disk/details_workbook.h"
#include "core/disk/durable_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <set>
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

// A kept workbook's or page's name: "<stem>_2026-12-19T07-23.xlsx", or "..._2.xlsx" and on.
bool is_kept_name(std::string_view name, std::string_view stem, std::string_view extension)
{
    if (!name.starts_with(std::string(stem) + "_") || !name.ends_with(extension))
        return false;
    std::string_view stamp = name.substr(stem.size() + 1);
    stamp.remove_suffix(extension.size());
    constexpr std::string_view shape = "0000-00-00T00-00";
    if (stamp.size() < shape.size())
        return false;
    for (std::size_t at = 0; at < shape.size(); ++at)
        if (shape[at] == '0' ? !std::isdigit(static_cast<unsigned char>(stamp[at]))
                             : stamp[at] != shape[at])
            return false;
    const std::string_view attempt = stamp.substr(shape.size());
    return attempt.empty()
        || (attempt.size() > 1 && attempt[0] == '_'
            && attempt.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

// The position in a photo's file name, "7" in "cats_7.jpg"; empty for another name. The kept
// files of a folder are all of its term, so a photo is known by its position alone, whatever
// form its term took in a cell or on a page.
std::string find_position(std::string_view name)
{
    const std::size_t underscore = name.rfind('_');
    if (underscore == std::string_view::npos || !name.ends_with(".jpg"))
        return {};
    const std::string_view number = name.substr(
        underscore + 1, name.size() - underscore - 1 - std::string_view(".jpg").size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    return std::string(number);
}

// What a folder holds of one term's photos and of its kept workbooks and pages.
struct folder_contents {
    // The positions of the photos that this job did not place.
    std::set<std::string> earlier_photos;
    std::vector<std::filesystem::path> kept_workbooks;
    std::vector<std::filesystem::path> kept_pages;
};

// Nothing when the folder can't be listed whole: it may then hold earlier photos and kept files
// of any kind.
std::optional<folder_contents> list_folder(const std::filesystem::path& folder,
    const std::filesystem::path& workbook, const std::filesystem::path& page,
    const std::string& term_on_disk, const std::vector<std::string>& placed_names)
{
    std::error_code failed;
    std::filesystem::directory_iterator entries(folder, failed);
    if (failed)
        return std::nullopt;
    folder_contents contents;
    const std::string workbook_stem = workbook.stem().string();
    const std::string page_stem = page.stem().string();
    for (; entries != std::filesystem::directory_iterator(); entries.increment(failed)) {
        std::error_code ignored;
        if (!entries->is_regular_file(ignored))
            continue;
        const std::string name = entries->path().filename().string();
        if (is_photo_name(name, term_on_disk)
            && std::find(placed_names.begin(), placed_names.end(), name) == placed_names.end())
            contents.earlier_photos.insert(find_position(name));
        else if (is_kept_name(name, workbook_stem, ".xlsx"))
            contents.kept_workbooks.push_back(entries->path());
        else if (is_kept_name(name, page_stem, ".html"))
            contents.kept_pages.push_back(entries->path());
    }
    // A listing cut short by a failure ends the loop with the failure set.
    if (failed)
        return std::nullopt;
    return contents;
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

bool is_file(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

std::filesystem::path build_dated_name(
    const std::filesystem::path& file, const std::string& stamp, int attempt)
{
    return file.parent_path()
        / (file.stem().string() + "_" + stamp + (attempt == 1 ? "" : "_" + std::to_string(attempt))
            + file.extension().string());
}

bool is_taken(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

constexpr int last_attempt = 1000;

std::filesystem::path keep_under_dated_name(
    const std::filesystem::path& file, const std::string& stamp, int first_attempt)
{
    for (int attempt = first_attempt; attempt <= last_attempt; ++attempt) {
        const std::filesystem::path kept = build_dated_name(file, stamp, attempt);
        if (rename_without_replacing(file, kept))
            return kept;
    }
    raise_not_kept(file, "every name with its time is taken");
}

// The files of one job, a workbook and its page, under one name with the time of the first, so
// that they read as a pair: the first attempt whose names are free for both, and for a name
// taken meanwhile the next free one of that file alone. An empty path is a file not kept.
void keep_under_dated_names(std::filesystem::path& workbook, std::filesystem::path& page)
{
    const std::string stamp = format_modification_time(workbook.empty() ? page : workbook);
    int attempt = 1;
    while (attempt < last_attempt
        && ((!workbook.empty() && is_taken(build_dated_name(workbook, stamp, attempt)))
            || (!page.empty() && is_taken(build_dated_name(page, stamp, attempt)))))
        ++attempt;
    if (!workbook.empty())
        workbook = keep_under_dated_name(workbook, stamp, attempt);
    if (!page.empty())
        page = keep_under_dated_name(page, stamp, attempt);
}

// What a credits file says of the photos still in the folder.
enum class credit_verdict {
    // It credits one of them: it is the newest file that lists its position.
    credits,
    // Each photo it lists is gone, or was saved again by a later job, whose files list it.
    stale,
    // Its list could not be read, so it may credit any of them.
    unknown,
};

// Judges files of one kind, newest first: a job that saves a photo takes its name anew, so a
// photo is credited by the newest file that lists it, and by none older. A file that can't be
// read claims no photo, so that the older ones are judged as if it were not there.
std::vector<credit_verdict> judge_credits_files(
    const std::vector<std::optional<std::vector<std::string>>>& listings,
    const std::set<std::string>& earlier_photos)
{
    std::vector<credit_verdict> verdicts;
    std::set<std::string> claimed;
    for (const std::optional<std::vector<std::string>>& listing : listings) {
        if (!listing) {
            verdicts.push_back(credit_verdict::unknown);
            continue;
        }
        bool credits = false;
        for (const std::string& name : *listing) {
            const std::string position = find_position(name);
            if (earlier_photos.contains(position) && claimed.insert(position).second)
                credits = true;
        }
        verdicts.push_back(credits ? credit_verdict::credits : credit_verdict::stale);
    }
    return verdicts;
}

// Newest first by modification time, then by name, in which a later attempt comes last.
void order_newest_first(std::vector<std::filesystem::path>& files)
{
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> timed;
    for (const std::filesystem::path& file : files) {
        std::error_code ignored;
        timed.emplace_back(std::filesystem::last_write_time(file, ignored), file);
    }
    std::sort(timed.begin(), timed.end(), [](const auto& left, const auto& right) {
        return left.first != right.first ? left.first > right.first
                                         : left.second.filename() > right.second.filename();
    });
    for (std::size_t index = 0; index < files.size(); ++index)
        files[index] = timed[index].second;
}

using listing_reader = std::optional<std::vector<std::string>> (*)(const std::filesystem::path&);

// The earlier file of the job before and the kept ones of the same kind, judged together: the
// earlier file first when it is there, then the kept ones newest first.
struct judged_files {
    std::vector<std::filesystem::path> files;
    std::vector<credit_verdict> verdicts;
    bool earlier_file_first = false;
};

judged_files judge_files_of_kind(const std::filesystem::path& earlier_file,
    std::vector<std::filesystem::path> kept_files, listing_reader read_listing,
    const std::set<std::string>& earlier_photos)
{
    judged_files judged;
    judged.earlier_file_first = is_file(earlier_file);
    if (judged.earlier_file_first)
        judged.files.push_back(earlier_file);
    order_newest_first(kept_files);
    judged.files.insert(judged.files.end(), kept_files.begin(), kept_files.end());
    std::vector<std::optional<std::vector<std::string>>> listings;
    for (const std::filesystem::path& file : judged.files)
        listings.push_back(read_listing(file));
    judged.verdicts = judge_credits_files(listings, earlier_photos);
    return judged;
}

// The earlier file, when it is kept: it may hold the only credits of a photo still there.
std::filesystem::path choose_earlier_file_kept(
    const judged_files& judged, const folder_contents& contents)
{
    if (!judged.earlier_file_first || contents.earlier_photos.empty()
        || judged.verdicts.front() == credit_verdict::stale)
        return {};
    return judged.files.front();
}

// The kept files that still credit a photo go on the list; those that credit none go. One
// that can't be read is left as it is, since it may be anyone's.
bool settle_kept_files(const judged_files& judged, std::vector<std::filesystem::path>& crediting)
{
    bool removed = false;
    for (std::size_t index = judged.earlier_file_first ? 1 : 0; index < judged.files.size();
         ++index) {
        if (judged.verdicts[index] == credit_verdict::credits)
            crediting.push_back(judged.files[index]);
        std::error_code ignored;
        if (judged.verdicts[index] == credit_verdict::stale)
            removed = std::filesystem::remove(judged.files[index], ignored) || removed;
    }
    return removed;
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
    const std::filesystem::path folder
        = workbook.parent_path().empty() ? "." : workbook.parent_path();
    const std::optional<folder_contents> contents
        = list_folder(folder, workbook, page, term_on_disk, placed_names);
    // Unlisted, the folder may hold photos that only the earlier files credit.
    std::filesystem::path kept_workbook = !contents && is_file(workbook) ? workbook : "";
    std::filesystem::path kept_page = !contents && is_file(page) ? page : "";
    judged_files workbooks, pages;
    if (contents) {
        workbooks = judge_files_of_kind(
            workbook, contents->kept_workbooks, read_workbook_file_names, contents->earlier_photos);
        pages = judge_files_of_kind(
            page, contents->kept_pages, read_credits_page_file_names, contents->earlier_photos);
        kept_workbook = choose_earlier_file_kept(workbooks, *contents);
        kept_page = choose_earlier_file_kept(pages, *contents);
    }
    kept_credits kept;
    const bool renamed = !kept_workbook.empty() || !kept_page.empty();
    if (renamed) {
        // A rename that fails raises here, before any kept file is removed.
        keep_under_dated_names(kept_workbook, kept_page);
        if (!kept_workbook.empty())
            kept.workbooks.push_back(kept_workbook);
        if (!kept_page.empty())
            kept.pages.push_back(kept_page);
    }
    const bool removed = settle_kept_files(workbooks, kept.workbooks);
    if (settle_kept_files(pages, kept.pages) || removed || renamed)
        // The new names reach the disk before new files take the old ones.
        sync_to_disk(folder);
    return kept;
}
