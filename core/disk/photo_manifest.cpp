#include "core/disk/photo_manifest.h"

#include "core/disk/durable_files.h"
#include "core/disk/image_conversion.h"
#include "core/flickr/licences.h"
#include "core/platform/sha256.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 19> manifest_columns { "photo_id", "file_name", "sha256",
    "bytes", "width", "height", "size_fetched", "image_url", "photo_page", "owner_id", "username",
    "real_name", "license_id", "license_name", "license_deed_url", "title", "tags", "saved_at",
    "description" };
// The columns of manifests written before the description had one.
constexpr std::size_t columns_without_description = 18;

void append_field(std::string& text, std::string_view value)
{
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        text += value;
        return;
    }
    // Copied a run at a time: the manifest is written again after every page of a big job.
    text += '"';
    std::size_t start = 0;
    for (std::size_t quote = value.find('"'); quote != std::string_view::npos;
         quote = value.find('"', start)) {
        text.append(value.substr(start, quote + 1 - start));
        text += '"';
        start = quote + 1;
    }
    text.append(value.substr(start));
    text += '"';
}

void append_row(std::string& text, std::span<const std::string_view> fields)
{
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (index > 0)
            text += ',';
        append_field(text, fields[index]);
    }
    text += "\r\n";
}

// The row's fields are taken as they stand, with no copy: the manifest is written again after
// every page of a big job.
void append_photo_row(std::string& text, const detail_row& row, const saved_file& file)
{
    const licence_facts* licence = find_licence_facts(row.license_id);
    const std::string bytes = std::to_string(file.bytes);
    const std::string width = std::to_string(file.width);
    const std::string height = std::to_string(file.height);
    const std::string size_fetched = std::to_string(file.size_fetched);
    const std::string license_id = std::to_string(row.license_id);
    const std::string_view fields[]
        = { file.photo_id, row.img_name, file.sha256, bytes, width, height, size_fetched,
              row.img_url, row.flickr_url, file.owner_id, row.user_name, row.full_name, license_id,
              row.license_name, licence ? std::string_view(licence->deed_url) : std::string_view(),
              row.title, row.photo_tags, file.saved_at, row.description };
    static_assert(std::size(fields) == manifest_columns.size());
    append_row(text, fields);
}

// One field from at, quoted or not, leaving at just after it, where the record's reader expects
// a comma or a line end; nothing for a quoted field left open or a bare field with a quote.
std::optional<std::string> read_field(std::string_view text, std::size_t& at)
{
    if (at >= text.size() || text[at] != '"') {
        const std::size_t end = std::min(text.find_first_of(",\r\n", at), text.size());
        std::string field(text.substr(at, end - at));
        at = end;
        if (field.find('"') != std::string::npos)
            return std::nullopt;
        return field;
    }
    std::string field;
    for (++at; at < text.size(); ++at) {
        if (text[at] != '"') {
            field += text[at];
            continue;
        }
        if (at + 1 < text.size() && text[at + 1] == '"') {
            field += '"';
            ++at;
            continue;
        }
        ++at;
        return field;
    }
    return std::nullopt;
}

// The records of an RFC 4180 text, each a list of fields; CRLF or LF ends a record.
std::optional<std::vector<std::vector<std::string>>> read_records(std::string_view text)
{
    std::vector<std::vector<std::string>> records;
    std::size_t at = 0;
    while (at < text.size()) {
        std::vector<std::string> fields;
        for (;;) {
            std::optional<std::string> field = read_field(text, at);
            if (!field)
                return std::nullopt;
            fields.push_back(std::move(*field));
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            break;
        }
        if (at < text.size() && text[at] == '\r')
            ++at;
        if (at < text.size() && text[at] != '\n')
            return std::nullopt;
        ++at;
        records.push_back(std::move(fields));
    }
    return records;
}

std::optional<long long> read_whole_number(const std::string& text)
{
    if (text.empty() || text.size() > 18
        || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

// A record of the manifest's columns, in their order, as the photo it lists.
std::optional<listed_photo> read_listed_photo(std::vector<std::string> fields)
{
    fields.resize(manifest_columns.size());
    const std::optional<long long> bytes = read_whole_number(fields[3]);
    const std::optional<long long> width = read_whole_number(fields[4]);
    const std::optional<long long> height = read_whole_number(fields[5]);
    const std::optional<long long> size = read_whole_number(fields[6]);
    const std::optional<long long> license_id = read_whole_number(fields[12]);
    if (!bytes || !width || !height || !size || !license_id || *width > 1'000'000
        || *height > 1'000'000 || *size > 1'000'000)
        return std::nullopt;
    listed_photo photo;
    photo.file = { .photo_id = std::move(fields[0]),
        .owner_id = std::move(fields[9]),
        .sha256 = std::move(fields[2]),
        .bytes = static_cast<std::size_t>(*bytes),
        .width = static_cast<int>(*width),
        .height = static_cast<int>(*height),
        .size_fetched = static_cast<int>(*size),
        .saved_at = std::move(fields[17]) };
    photo.row.img_name = std::move(fields[1]);
    photo.row.img_url = std::move(fields[7]);
    photo.row.flickr_url = std::move(fields[8]);
    photo.row.user_name = std::move(fields[10]);
    photo.row.full_name = std::move(fields[11]);
    photo.row.license_id = *license_id;
    photo.row.license_name = std::move(fields[13]);
    photo.license_deed_url = std::move(fields[14]);
    photo.row.title = std::move(fields[15]);
    photo.row.photo_tags = std::move(fields[16]);
    photo.row.description = std::move(fields[18]);
    return photo;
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
    // About what a row of the workbook's texts takes, so that the text grows in few steps.
    text.reserve(512 * (rows.size() + 1));
    append_row(text, manifest_columns);
    // A row whose file facts are missing still lists what the workbook knows of it.
    const saved_file no_file;
    for (std::size_t index = 0; index < rows.size(); ++index)
        append_photo_row(text, rows[index], index < files.size() ? files[index] : no_file);
    return text;
}

void write_photo_manifest(const std::vector<detail_row>& rows, const std::vector<saved_file>& files,
    const std::filesystem::path& target)
{
    // Written a few rows at a time rather than built whole: a big job writes it after every
    // page, and its text would add megabytes to the job's peak.
    constexpr std::size_t chunk_bytes = 64 * 1024;
    write_file_durably(target, [&rows, &files](const std::filesystem::path& temporary) {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        std::string chunk;
        append_row(chunk, manifest_columns);
        const saved_file no_file;
        for (std::size_t index = 0; index < rows.size() && file; ++index) {
            append_photo_row(chunk, rows[index], index < files.size() ? files[index] : no_file);
            if (chunk.size() >= chunk_bytes) {
                file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                chunk.clear();
            }
        }
        file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        file.close();
        if (!file)
            throw durable_write_failure(
                durable_write_failure::step::write, errno, "could not write " + temporary.string());
    });
}

std::optional<std::vector<listed_photo>> read_photo_manifest(std::string_view text)
{
    std::optional<std::vector<std::vector<std::string>>> records = read_records(text);
    if (!records || records->empty())
        return std::nullopt;
    const std::vector<std::string>& header = records->front();
    const std::size_t columns = header.size();
    if (columns != manifest_columns.size() && columns != columns_without_description)
        return std::nullopt;
    for (std::size_t index = 0; index < columns; ++index)
        if (header[index] != manifest_columns[index])
            return std::nullopt;
    std::vector<listed_photo> photos;
    for (std::size_t index = 1; index < records->size(); ++index) {
        if ((*records)[index].size() != columns)
            return std::nullopt;
        std::optional<listed_photo> photo = read_listed_photo(std::move((*records)[index]));
        if (!photo)
            return std::nullopt;
        photos.push_back(std::move(*photo));
    }
    return photos;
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
