#include "core/disk/photo_manifest.h"

#include "core/disk/durable_files.h"
#include "core/disk/image_conversion.h"
#include "core/flickr/licences.h"
#include "core/platform/sha256.h"

#include <array>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 18> manifest_columns { "photo_id", "file_name", "sha256",
    "bytes", "width", "height", "size_fetched", "image_url", "photo_page", "owner_id", "username",
    "real_name", "license_id", "license_name", "license_deed_url", "title", "tags", "saved_at" };

void append_field(std::string& text, std::string_view value)
{
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        text += value;
        return;
    }
    text += '"';
    for (char c : value) {
        if (c == '"')
            text += '"';
        text += c;
    }
    text += '"';
}

void append_row(std::string& text, const std::vector<std::string>& fields)
{
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (index > 0)
            text += ',';
        append_field(text, fields[index]);
    }
    text += "\r\n";
}

std::vector<std::string> list_fields(const detail_row& row, const saved_file& file)
{
    const licence_facts* licence = find_licence_facts(row.license_id);
    return { file.photo_id, row.img_name, file.sha256, std::to_string(file.bytes),
        std::to_string(file.width), std::to_string(file.height), std::to_string(file.size_fetched),
        row.img_url, row.flickr_url, file.owner_id, row.user_name, row.full_name,
        std::to_string(row.license_id), row.license_name,
        licence ? std::string(licence->deed_url) : std::string(), row.title, row.photo_tags,
        file.saved_at };
}

}

// The size an image URL asks for by its suffix: _z 640, _c 800, _b 1024, none 500.
static int find_fetched_size(const std::string& img_url)
{
    if (img_url.ends_with("_z.jpg"))
        return 640;
    if (img_url.ends_with("_c.jpg"))
        return 800;
    if (img_url.ends_with("_b.jpg"))
        return 1024;
    return 500;
}

std::string build_photo_manifest(
    const std::vector<detail_row>& rows, const std::vector<saved_file>& files)
{
    std::string text;
    append_row(text, std::vector<std::string>(manifest_columns.begin(), manifest_columns.end()));
    // A row whose file facts are missing still lists what the workbook knows of it.
    for (std::size_t index = 0; index < rows.size(); ++index)
        append_row(
            text, list_fields(rows[index], index < files.size() ? files[index] : saved_file {}));
    return text;
}

void write_photo_manifest(const std::vector<detail_row>& rows, const std::vector<saved_file>& files,
    const std::filesystem::path& target)
{
    write_file_durably(target, build_photo_manifest(rows, files));
}

std::filesystem::path build_manifest_path(
    const std::filesystem::path& base_path, const std::string& term_on_disk)
{
    return base_path / (term_on_disk + "_photos.csv");
}

saved_file describe_saved_file(const std::string& photo_id, const std::string& owner_id,
    const std::string& jpeg, const std::string& img_url)
{
    const pixel_size size = read_jpeg_size(jpeg);
    return { .photo_id = photo_id,
        .owner_id = owner_id,
        .sha256 = hash_sha256(jpeg),
        .bytes = jpeg.size(),
        .width = size.width,
        .height = size.height,
        .size_fetched = find_fetched_size(img_url),
        .saved_at = {} };
}

std::string format_utc_time(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}
