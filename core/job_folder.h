// A job folder on the disk: one job at a time in it, its photos put in place and synced, and
// what a stopped job left there cleared.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The photos a job has put in place in its folder, for the syncs that make them last.
struct placed_photos {
    std::filesystem::path folder;
    // Each photo reaches the disk before it takes its final name, rather than all at the end.
    bool sync_each_photo = true;
    std::vector<std::filesystem::path> files;
};

// Writes a checked photo whole under a temporary name beside its final one, synced when each
// photo is. temporary names the file as soon as it exists, so that a stop removes it even when
// its sync failed.
void write_photo_ahead(const placed_photos& placed, const std::string& img_name,
    std::string_view jpeg, std::filesystem::path& temporary);

// Gives the photo its final name; a failed rename removes the temporary file.
void place_photo(
    placed_photos& placed, const std::filesystem::path& temporary, const std::string& img_name);

// The folder's sync, which puts the placed photos' names on the disk, after the photos
// themselves when they were not synced one by one. Nothing when none was placed.
void sync_placed_photos(const placed_photos& placed);

// For a job that stops: its photos fetched ahead removed, never put in place, and the ones it
// placed synced as far as they can be. The failure that ended the job is what the user needs to
// hear of, not a failed sync.
void abandon_photos_ahead(
    const placed_photos& placed, const std::vector<std::filesystem::path>& temporaries) noexcept;
