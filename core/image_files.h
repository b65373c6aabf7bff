// Turns a fetched body into JPEG bytes, and writes files without leaving partial ones.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A JPEG that decodes whole comes back unchanged; other formats that decode are re-encoded.
std::string convert_image_to_jpeg(std::string_view body);

// Writes to a temporary name beside the path and renames it into place once complete.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
