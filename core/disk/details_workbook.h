// The details workbook: one row of credits per saved photo, beside the photos.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// One row of the details workbook, in column order.
struct detail_row {
    std::string img_name;
    std::string user_name;
    std::string full_name;
    std::string user_url;
    std::string title;
    std::string description;
    std::string photo_tags;
    std::string flickr_url;
    std::string img_url;
    long long license_id = 0;
    std::string license_name;
    std::string embed_code;
};

// Writes the header and the rows to the target, replacing an earlier workbook only once the new
// one is complete. A workbook that can't be written raises and leaves the earlier one as it was.
void write_details_workbook(
    const std::vector<detail_row>& rows, const std::filesystem::path& target);

// The texts of the first column below the header, the photos' file names in a workbook this
// program wrote; nothing when the file can't be read as a workbook.
std::optional<std::vector<std::string>> read_workbook_file_names(const std::filesystem::path& file);
