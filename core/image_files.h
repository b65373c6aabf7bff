// Turns a fetched body into JPEG bytes, and writes files without leaving partial ones.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A JPEG that decodes whole comes back unchanged; other formats that decode are re-encoded.
std::string convert_image_to_jpeg(std::string_view body);
// The same for a body that is no longer needed: a JPEG comes back without a copy.
std::string convert_image_to_jpeg(std::string&& body);

// Writes to a temporary name beside the path and renames it into place once complete.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The two halves of that: the complete file under a temporary name beside the path, and its
// rename into place, which removes the temporary file when it fails.
std::filesystem::path write_temporary_file(
    const std::filesystem::path& path, std::string_view bytes);
void move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& path);

// Waits until the file, or a folder's list of names, has reached the disk.
void sync_to_disk(const std::filesystem::path& path);
// The same, for where a failure has already been raised: false when the sync failed, with errno
// set.
bool try_sync_to_disk(const std::filesystem::path& path) noexcept;
