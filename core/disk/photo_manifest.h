// The manifest beside the workbook, <term>_photos.csv: one row per saved photo for programs to
// read, with each file's hash.
#pragma once

#include "core/disk/details_workbook.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the manifest tells of a saved photo beyond its row of the workbook.
struct saved_file {
    std::string photo_id;
    std::string owner_id;
    std::string sha256;
    std::size_t bytes = 0;
    int width = 0;
    int height = 0;
    // The longest side of the size asked of the image host: 500, 640, 800 or 1024.
    int size_fetched = 500;
    // When it took its final name, UTC, as 2026-01-04T05:12:33Z.
    std::string saved_at;
};

// The manifest's text: UTF-8, a header row, then one row per photo in the order given, quoted as
// RFC 4180 asks (CRLF ends each row; a field with a comma, a quote or a line break is quoted,
// its quotes doubled). Values stay as Flickr gave them: programs read this file, and the workbook
// is the one for spreadsheets. rows and files go together, index by index; a row past the
// files has its file's facts empty. The description is the last column, so that the columns
// before it keep the places they had in manifests written before it had one.
std::string build_photo_manifest(
    const std::vector<detail_row>& rows, const std::vector<saved_file>& files);

// A photo as an earlier manifest lists it: its file's facts, and its row but for the members that
// are built from the others (the owner's page and the embed snippet), which are left empty.
struct listed_photo {
    detail_row row;
    saved_file file;
    // The photo's licence deed as the manifest names it, which the row does not hold.
    std::string license_deed_url;
};

// The photos of a manifest this program wrote, in its order, each value as written; nothing for
// a text that is no such manifest (no header naming every column but the description, a row of
// another length, a quote left open, a number that is not one). A manifest written before the
// description had a column of its own gives each photo an empty one.
std::optional<std::vector<listed_photo>> read_photo_manifest(std::string_view text);

// Replaces the manifest whole, as the workbook is replaced.
void write_photo_manifest(const std::vector<detail_row>& rows, const std::vector<saved_file>& files,
    const std::filesystem::path& target);

std::filesystem::path build_manifest_path(
    const std::filesystem::path& base_path, const std::string& term_on_disk);

// A time as ISO 8601 in UTC to the second: 2026-01-04T05:12:33Z.
std::string format_utc_time(std::chrono::system_clock::time_point when);

// The saved photo's facts as the manifest lists them, the time as given.
saved_file describe_saved_file(const std::string& photo_id, const std::string& owner_id,
    const std::string& jpeg, const std::string& img_url);
