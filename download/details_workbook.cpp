#include "download/details_workbook.h"

#include <minizip/unzip.h>
#include <xlsxwriter.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

constexpr const char* sheet_name = "Image Details";
constexpr std::array<const char*, 12> column_headers { "Image File Name", "Flickr Username",
    "Flickr Full Name", "Flickr User URL", "Title", "Description", "Tags", "Flickr Photo URL",
    "Raw Photo URL", "Flickr License ID", "Flickr License Type", "Flickr Embed Code" };
constexpr lxw_col_t license_id_column = 9;

// A cell holds at most this many characters. Readers count UTF-16 units and libxlsxwriter
// counts code points (refusing the whole cell past the limit), so a text must fit both counts.
constexpr std::size_t max_cell_characters = 32767;

constexpr char32_t replacement_character = 0xFFFD;
// How the format writes a literal underscore where a reader would otherwise decode "_xHHHH_".
constexpr std::string_view escaped_underscore = "_x005F_";

struct workbook_deleter {
    void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using workbook_handle = std::unique_ptr<lxw_workbook, workbook_deleter>;

struct unzip_deleter {
    void operator()(unzFile archive) const { unzClose(archive); }
};
using unzip_handle = std::unique_ptr<std::remove_pointer_t<unzFile>, unzip_deleter>;

struct decoded_character {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = false;
};

// A malformed sequence comes back invalid with the length of its longest valid beginning, so
// that each maximal broken piece is replaced by one U+FFFD, as Unicode recommends.
decoded_character decode_character(std::string_view text, std::size_t at)
{
    auto byte_at = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    unsigned char lead = byte_at(at);
    if (lead < 0x80)
        return { lead, 1, true };
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return {};
    }
    for (std::size_t index = 1; index < length; ++index) {
        if (at + index >= text.size() || byte_at(at + index) < low || byte_at(at + index) > high)
            return { 0, index, false };
        value = (value << 6) | (byte_at(at + index) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return { value, length, true };
}

void append_utf8(std::string& text, char32_t value)
{
    if (value < 0x80) {
        text += static_cast<char>(value);
    } else if (value < 0x800) {
        text += static_cast<char>(0xC0 | (value >> 6));
        text += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        text += static_cast<char>(0xE0 | (value >> 12));
        text += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (value >> 18));
        text += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (value & 0x3F));
    }
}

// Control characters carry nothing a reader could show, and XML can't hold most of them.
bool is_dropped_control(char32_t value)
{
    bool kept_whitespace = value == '\t' || value == '\n' || value == '\r';
    return (value < 0x20 && !kept_whitespace) || (value >= 0x7F && value <= 0x9F);
}

// Returns valid UTF-8 made only of characters that a workbook's XML can hold.
std::string repair_text(std::string_view text)
{
    std::string repaired;
    repaired.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        decoded_character character = decode_character(text, at);
        at += character.length;
        char32_t value = character.valid ? character.value : replacement_character;
        if (is_dropped_control(value))
            continue;
        // The two noncharacters are no XML characters either; a reader would refuse the file.
        if (value == 0xFFFE || value == 0xFFFF)
            value = replacement_character;
        if (character.valid && value == character.value)
            repaired.append(text.substr(at - character.length, character.length));
        else
            append_utf8(repaired, value);
    }
    return repaired;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool starts_escape_form(std::string_view text, std::size_t at)
{
    if (text.size() - at < 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_')
        return false;
    for (std::size_t index = at + 2; index < at + 6; ++index)
        if (!is_hex_digit(text[index]))
            return false;
    return true;
}

std::size_t count_utf8_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    return lead < 0xF0 ? 3 : 4;
}

// Repairs the text, keeps a literal "_xHHHH_" as typed, and cuts the text where it would
// outgrow a cell, always between two characters.
std::string convert_to_cell_text(std::string_view text)
{
    std::string repaired = repair_text(text);
    std::string cell;
    cell.reserve(repaired.size());
    std::size_t shown_units = 0, written_characters = 0;
    for (std::size_t at = 0; at < repaired.size();) {
        std::size_t length = count_utf8_length(static_cast<unsigned char>(repaired[at]));
        bool escaped = starts_escape_form(repaired, at);
        shown_units += length == 4 ? 2 : 1;
        written_characters += escaped ? escaped_underscore.size() : 1;
        if (shown_units > max_cell_characters || written_characters > max_cell_characters)
            break;
        if (escaped)
            cell += escaped_underscore;
        else
            cell.append(repaired, at, length);
        at += length;
    }
    return cell;
}

[[noreturn]] void raise_write_failure(const std::filesystem::path& target, const std::string& why)
{
    throw std::runtime_error(
        "could not write the details workbook " + target.string() + ": " + why);
}

void check_cell_written(lxw_error result, const std::filesystem::path& target)
{
    if (result != LXW_NO_ERROR)
        raise_write_failure(target, std::string("a cell was refused: ") + lxw_strerror(result));
}

void write_text_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, std::string_view text,
    const std::filesystem::path& target)
{
    // An empty text leaves its cell blank rather than holding an empty string.
    std::string cell = convert_to_cell_text(text);
    if (!cell.empty())
        check_cell_written(
            worksheet_write_string(sheet, row, column, cell.c_str(), nullptr), target);
}

void write_detail_row(lxw_worksheet* sheet, lxw_row_t row, const detail_row& details,
    const std::filesystem::path& target)
{
    const std::array<const std::string*, 12> texts { &details.img_name, &details.user_name,
        &details.full_name, &details.user_url, &details.title, &details.description,
        &details.photo_tags, &details.flickr_url, &details.img_url, nullptr, &details.license_name,
        &details.embed_code };
    for (lxw_col_t column = 0; column < texts.size(); ++column)
        if (column != license_id_column)
            write_text_cell(sheet, row, column, *texts[column], target);
    check_cell_written(worksheet_write_number(sheet, row, license_id_column,
                           static_cast<double>(details.license_id), nullptr),
        target);
}

// libxlsxwriter's own text for a file it couldn't create or write doesn't say why.
std::string describe_close_failure(lxw_error closed, int system_error)
{
    std::string why = lxw_strerror(closed);
    bool from_the_system = closed == LXW_ERROR_CREATING_XLSX_FILE
        || closed == LXW_ERROR_CREATING_TMPFILE || closed == LXW_ERROR_ZIP_FILE_OPERATION;
    if (from_the_system && system_error != 0)
        why += " (" + std::generic_category().message(system_error) + ")";
    return why;
}

// libxlsxwriter writes the file only when the workbook is closed, and frees it then.
void write_workbook_file(const std::vector<detail_row>& rows, const std::filesystem::path& file,
    const std::filesystem::path& target)
{
    workbook_handle workbook(workbook_new(file.c_str()));
    if (!workbook)
        raise_write_failure(target, "libxlsxwriter could not start a workbook");
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), sheet_name);
    if (!sheet)
        raise_write_failure(target, "libxlsxwriter could not add the sheet");
    for (lxw_col_t column = 0; column < column_headers.size(); ++column)
        write_text_cell(sheet, 0, column, column_headers[column], target);
    for (std::size_t index = 0; index < rows.size(); ++index)
        write_detail_row(sheet, static_cast<lxw_row_t>(index + 1), rows[index], target);
    errno = 0;
    lxw_error closed = workbook_close(workbook.release());
    int system_error = errno;
    if (closed != LXW_NO_ERROR)
        raise_write_failure(target, describe_close_failure(closed, system_error));
}

std::string_view trim_trailing_space(std::string_view text)
{
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// A part cut short ends before its root element is closed.
bool is_complete_xml(std::string_view part)
{
    std::size_t start = 0;
    while ((start = part.find('<', start)) != std::string_view::npos && start + 1 < part.size()
        && (part[start + 1] == '?' || part[start + 1] == '!'))
        ++start;
    if (start == std::string_view::npos)
        return false;
    std::size_t name_end = part.find_first_of(" \t\r\n/>", start + 1);
    if (name_end == std::string_view::npos)
        return false;
    std::string closing = "</" + std::string(part.substr(start + 1, name_end - start - 1)) + ">";
    std::string_view trimmed = trim_trailing_space(part);
    bool self_closed_root = part.find('>', start) + 1 == trimmed.size() && trimmed.ends_with("/>");
    return trimmed.ends_with(closing) || self_closed_root;
}

// Reads the current entry whole; minizip checks its CRC when it is closed.
bool read_current_entry(unzFile archive, std::string& content)
{
    if (unzOpenCurrentFile(archive) != UNZ_OK)
        return false;
    std::array<char, 16384> buffer;
    int count = 0;
    while ((count = unzReadCurrentFile(archive, buffer.data(), buffer.size())) > 0)
        content.append(buffer.data(), static_cast<std::size_t>(count));
    int closed = unzCloseCurrentFile(archive);
    return count == 0 && closed == UNZ_OK;
}

// libxlsxwriter doesn't notice when its own temporary files are cut short (a full disk, a
// file size limit) and then closes with success, so the finished file is read back whole.
void check_workbook_complete(const std::filesystem::path& file, const std::filesystem::path& target)
{
    unzip_handle archive(unzOpen64(file.c_str()));
    if (!archive)
        raise_write_failure(target, "the written file is no complete zip archive");
    int status = unzGoToFirstFile(archive.get());
    if (status != UNZ_OK)
        raise_write_failure(target, "the written file holds no parts");
    for (; status == UNZ_OK; status = unzGoToNextFile(archive.get())) {
        std::array<char, 256> name_buffer {};
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive.get(), &info, name_buffer.data(), name_buffer.size(),
                nullptr, 0, nullptr, 0)
            != UNZ_OK)
            raise_write_failure(target, "the written file has an unreadable part");
        std::string name = name_buffer.data();
        std::string content;
        if (!read_current_entry(archive.get(), content))
            raise_write_failure(target, "the written part " + name + " is damaged");
        bool is_xml = name.ends_with(".xml") || name.ends_with(".rels");
        if (is_xml && !is_complete_xml(content))
            raise_write_failure(target, "the written part " + name + " is cut short");
    }
    if (status != UNZ_END_OF_LIST_OF_FILE)
        raise_write_failure(target, "the written file's list of parts is damaged");
}

// The earlier workbook is replaced only by a complete new one; a failure leaves it as it was
// and removes what was written so far.
void save_workbook(const std::vector<detail_row>& rows, const std::filesystem::path& target)
{
    std::filesystem::path partial = target;
    partial += ".partial";
    try {
        write_workbook_file(rows, partial, target);
        check_workbook_complete(partial, target);
        std::error_code renamed;
        std::filesystem::rename(partial, target, renamed);
        if (renamed)
            raise_write_failure(target, "it can't be replaced: " + renamed.message());
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
}

std::string count_images(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " image" : " images");
}

// Both messages count the images actually saved; the number typed is only what was asked for.
void report_completion(const collected_photos& photos, const message_boxes& messages)
{
    std::size_t saved = photos.image_details.size();
    const std::string& query = photos.request.query;
    std::cout << "Downloaded " << count_images(saved) << " of " << query
              << " and saved details in Excel." << std::endl;
    std::string text = "Downloaded " + count_images(saved) + " of " + query
        + " and saved them into the downloaded_images folder.";
    if (photos.result_count > saved)
        text += " " + count_images(photos.result_count - saved)
            + " could not be downloaded; see download_errors.log.";
    messages.show_information("Download Complete", text);
}

}

void write_details_workbook(const collected_photos& photos, const message_boxes& messages)
{
    std::filesystem::path target = photos.base_path / (photos.term_on_disk + "_details.xlsx");
    save_workbook(photos.image_details, target);
    report_completion(photos, messages);
}
