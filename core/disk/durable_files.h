// Writes files so that a final name only ever holds a whole file that has reached the disk.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A step of a durable write that the system refused, with errno's value then, so that a caller
// can word it as its own; what() tells it on its own.
struct durable_write_failure : std::runtime_error {
    enum class step { create, write, sync, rename };
    durable_write_failure(step failed_step, int error, const std::string& what);
    step failed_step;
    int error;
};

// The final name that a temporary file beside it stands for: a file is written as
// ".<name>.XXXXXX", six letters or digits picked to make the name new, before it is renamed to
// <name>. Empty for a name that is no temporary one.
std::string_view find_final_name(std::string_view temporary_name);

// The file is written whole under a temporary name beside path, synced, renamed to path, and the
// folder synced, so that path holds either its earlier file or this one, on the disk. A failure
// raises and removes the temporary file.
void write_file_durably(const std::filesystem::path& path, std::string_view bytes);
// The same for a file that write fills itself, by its name: the temporary file it is handed
// exists, empty, with an ordinary file's mode.
void write_file_durably(const std::filesystem::path& path,
    const std::function<void(const std::filesystem::path& temporary)>& write);

// Why no file can be made in the folder, as the system words it ("Permission denied"), or empty
// when one can be, or when the file system can't tell without leaving a file behind.
std::string find_folder_write_error(const std::filesystem::path& folder);

// Waits until the file, or a folder's list of names, has reached the disk.
void sync_to_disk(const std::filesystem::path& path);

// The photo loop writes each photo ahead of its turn and gives it its final name only then, so
// the steps of a durable write are taken apart there, and the folder synced once for all.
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
