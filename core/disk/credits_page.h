// The credits page beside the workbook: every saved photo with its licence and a credit to paste.
#pragma once

#include "core/disk/details_workbook.h"
#include "core/disk/photo_manifest.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// When the credits were fetched, as the page shows it and in machine form.
struct retrieval_time {
    std::string shown;
    std::string machine;
};

// <base_path>/<term>_credits.html, the term in its form on disk.
std::filesystem::path build_credits_page_path(
    const std::filesystem::path& base_path, const std::string& term_on_disk);

// The whole page. rows and files go together, index by index, as in the manifest: each image is
// loaded lazily, as it nears the screen, with its saved JPEG's width and height given so that its
// box keeps its size before it loads; a row past the files has no size given. The nonce is the
// only key that lets the page's own style and script run. A note, plain text, stands below the
// page's heading when there is one, and so does the line saying what the search asked for, such
// as "Licences: Any licence · Size: 500 px".
std::string build_credits_page(const std::string& query, const std::vector<detail_row>& rows,
    const std::vector<saved_file>& files, const retrieval_time& retrieved, std::string_view nonce,
    std::string_view note = {}, std::string_view choices = {});

// Writes the page for the credits fetched until now, replacing an earlier page only once the new
// one is complete and on the disk. A page that can't be written raises and leaves the earlier one.
void write_credits_page(const std::string& query, const std::vector<detail_row>& rows,
    const std::vector<saved_file>& files, const std::filesystem::path& target,
    std::string_view note = {}, std::string_view choices = {});

// The file names of the photos that a page this program wrote credits, in its order; nothing when
// the file can't be read, is cut short or is no such page.
std::optional<std::vector<std::string>> read_credits_page_file_names(
    const std::filesystem::path& page);
