// A job folder on the disk: one job at a time in it, what a stopped job left there cleared, and
// the earlier credits kept.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// An advisory lock on a job folder, held while this lives.
struct job_folder_lock {
    job_folder_lock() = default;
    job_folder_lock(job_folder_lock&& other) noexcept;
    job_folder_lock& operator=(job_folder_lock&& other) noexcept;
    ~job_folder_lock();
    int descriptor = -1;
    // The errno of a lock that could not be taken, EWOULDBLOCK when another job holds it; 0 when
    // the lock is held or the folder could not be opened as one.
    int lock_error = 0;
};

// Locks the folder for this job without waiting; the job raises when the lock says it could not
// be taken. A folder that can't be opened as one (a plain file in its place) is left to fail
// photo by photo.
job_folder_lock lock_job_folder(const std::filesystem::path& base_path);

// Removes the temporary files that a job for this term names in the folder: those of a run that
// was killed before it could put them in place or remove them.
void remove_stale_temporary_files(
    const std::filesystem::path& base_path, const std::string& term_on_disk);

// The earlier workbooks and pages that credit photos still in the folder, newest first: those
// kept from the job before, under their new names, then those that earlier jobs kept.
struct kept_credits {
    std::vector<std::filesystem::path> workbooks;
    std::vector<std::filesystem::path> pages;
};

// Before a job replaces the workbook and the page beside its photos. A photo of this term
// ("<term>_<n>.jpg") that is none of placed_names is still in the folder, and it is credited by the
// newest workbook, and the newest page, that lists it: each job that saves a photo takes its name
// anew. So the earlier workbook and page are each kept when they credit such a photo, renamed
// after the workbook's modification time, in local time ("<term>_details_2026-12-19T07-23.xlsx"
// and "<term>_credits_2026-12-19T07-23.html", then "..._2" while either is taken), never over
// another file; and a file that earlier jobs kept so is removed once it credits none. A file whose
// list can't be read is kept where it may credit such a photo, and a kept one is left alone.
// A rename that fails raises before anything is removed, and the file keeps its name.
kept_credits keep_earlier_credits(const std::filesystem::path& workbook,
    const std::filesystem::path& page, const std::string& term_on_disk,
    const std::vector<std::string>& placed_names);
