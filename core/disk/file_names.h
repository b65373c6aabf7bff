// The form a search term takes in the names of folders and files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

std::string convert_term_to_file_name(std::string_view query);

// downloaded_images/<term>, or downloaded_images itself for the empty term.
std::filesystem::path build_base_path(const std::string& term_on_disk);
