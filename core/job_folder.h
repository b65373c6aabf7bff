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

// An earlier job's workbook and page, kept under names with their date and time. A path is empty
// for a file that was not kept.
struct kept_credits {
    std::filesystem::path workbook;
    std::filesystem::path page;
};

// Before a job replaces the workbook and the page beside its photos. When the folder holds a
// photo of this term ("<term>_<n>.jpg") that is none of placed_names, the earlier workbook and
// page may hold its only credits, so each of them is renamed after its modification time, in
// local time ("<term>_details_2026-12-19T07-23.xlsx", then "..._2.xlsx" while that is taken),
// never over another file. A rename that fails raises, and the file keeps its name.
kept_credits keep_earlier_credits(const std::filesystem::path& workbook,
    const std::filesystem::path& page, const std::string& term_on_disk,
    const std::vector<std::string>& placed_names);
