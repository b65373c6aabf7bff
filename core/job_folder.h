// Keeping one job at a time in a job folder, and clearing what a stopped one left there.
#pragma once

#include <filesystem>
#include <string>

// An advisory lock on a job folder, held while this lives.
struct job_folder_lock {
    job_folder_lock() = default;
    job_folder_lock(job_folder_lock&& other) noexcept;
    job_folder_lock& operator=(job_folder_lock&& other) noexcept;
    ~job_folder_lock();
    int descriptor = -1;
};

// Locks the folder for this job, raising at once when another job holds it. A folder that
// can't be opened as one (a plain file in its place) is left to fail photo by photo.
job_folder_lock lock_job_folder(const std::filesystem::path& base_path);

// Removes the temporary files that a job for this term names in the folder: those of a run that
// was killed before it could put them in place or remove them.
void remove_stale_temporary_files(
    const std::filesystem::path& base_path, const std::string& term_on_disk);
