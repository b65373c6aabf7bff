// The form a search term takes in the names of folders and files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

std::string convert_term_to_file_name(std::string_view query);

// downloaded_images/<term>, or downloaded_images itself for the empty term.
std::filesystem::path build_base_path(const std::string& term_on_disk);

// The n of a photo's name as the photo loop gives it, "<term>_<n>.jpg" with n from 1 written
// without a leading zero; nothing for any other name, so that a name read from a file in the
// folder can't lead outside it or to another term's photo.
std::optional<std::size_t> read_photo_number(std::string_view name, std::string_view term_on_disk);
