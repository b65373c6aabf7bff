/*
 * Saves photo credits as an xlsx file through libxlsxwriter, and reads the first column back from
 * such a file with minizip and plain searches of its XML. When writing, write_file_durably hands
 * over a temporary file, which is filled, then reopened and checked part by part before it may
 * take the target's name. When reading, the sheet and the shared strings are taken from the
 * archive, refused if cut short, and the cells of column A are resolved to texts. Writing raises
 * on failure, while reading returns nothing. The searches rely on the XML shapes handled here and
 * are no general parser.
 */
#include "core/disk/details_workbook.h"

#include "core/platform/c_handles.h"
#include "core/disk/cell_text.h"
#include "core/disk/durable_files.h"

#include <minizip/unzip.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr const char* sheet_name = "Image Details";
// The order is shared with the texts in write_detail_row, so a column added or moved here must
// change there too.
constexpr std::array<const char*, 12> column_headers { "Image File Name", "Flickr Username",
    "Flickr Full Name", "Flickr User URL", "Title", "Description", "Tags", "Flickr Photo URL",
    "Raw Photo URL", "Flickr License ID", "Flickr License Type", "Flickr Embed Code" };
// Counted from zero, so this is the tenth column, J. Its slot among the texts in write_detail_row
// is null, and the loop there must skip exactly this index.
constexpr lxw_col_t licence_id_column = 9;

// Takes the final path rather than the temporary one, so that the message names the file the
// caller asked for.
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
    // Pointers spare a copy of each text. The null stands where the licence ID goes, which is
    // written as a number after the loop.
    const std::array<const std::string*, 12> texts { &details.img_name, &details.user_name,
        &details.full_name, &details.user_url, &details.title, &details.description,
        &details.photo_tags, &details.flickr_url, &details.img_url, nullptr, &details.license_name,
        &details.embed_code };
    for (lxw_col_t column = 0; column < texts.size(); ++column)
        if (column != licence_id_column)
            write_text_cell(sheet, row, column, *texts[column], target);
    check_cell_written(worksheet_write_number(sheet, row, licence_id_column,
                           static_cast<double>(details.license_id), nullptr),
        target);
}

// libxlsxwriter's own text for a file it couldn't create or write doesn't say why.
std::string describe_close_failure(lxw_error closed, int system_error)
{
    std::string why = lxw_strerror(closed);
    // Only these errors come from a file operation; with another one, errno could hold a value
    // that has nothing to do with it.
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
    // The file is the temporary one that gets written, while target serves only for the messages.
    workbook_handle workbook(workbook_new(file.c_str()));
    if (!workbook)
        raise_write_failure(target, "libxlsxwriter could not start a workbook");
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), sheet_name);
    if (!sheet)
        raise_write_failure(target, "libxlsxwriter could not add the sheet");
    for (lxw_col_t column = 0; column < column_headers.size(); ++column)
        write_text_cell(sheet, 0, column, column_headers[column], target);
    // Row 0 holds the header, so rows[0] goes to row 1, which the sheet's XML calls "A2" in the
    // first column.
    for (std::size_t index = 0; index < rows.size(); ++index)
        write_detail_row(sheet, static_cast<lxw_row_t>(index + 1), rows[index], target);
    // Cleared so that an errno left by an earlier call isn't reported as the reason for a failed
    // close.
    errno = 0;
    // The handle gives the workbook up because the close frees it, whether or not it succeeds.
    lxw_error closed = workbook_close(workbook.release());
    // Kept at once, before building the message can change errno.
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
    // Steps over the XML declaration, comments and the like to the root's opening tag: in "<?xml
    // ...?><sst>" the first "<" is passed because of its "?", and the search stops at "<sst>".
    std::size_t start = 0;
    while ((start = part.find('<', start)) != std::string_view::npos && start + 1 < part.size()
        && (part[start + 1] == '?' || part[start + 1] == '!'))
        ++start;
    if (start == std::string_view::npos)
        return false;
    std::size_t name_end = part.find_first_of(" \t\r\n/>", start + 1);
    if (name_end == std::string_view::npos)
        return false;
    // For a root such as <sst count="2"> the name ends at the space, which gives "</sst>". Only
    // the end is compared; what lies between isn't checked.
    std::string closing = "</" + std::string(part.substr(start + 1, name_end - start - 1)) + ">";
    std::string_view trimmed = trim_trailing_space(part);
    // The root's own ">" must be the last character: "<sst/>" passes, while "<a><b/>" fails, since
    // its root tag ends at the third of seven characters.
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
    // A count above zero is a number of bytes, zero the end of the entry and a negative one an
    // error, so the last count tells how the loop ended.
    while ((count = unzReadCurrentFile(archive, buffer.data(), buffer.size())) > 0)
        content.append(buffer.data(), static_cast<std::size_t>(count));
    // Closed even after a failed read, but the CRC is only compared once the entry has been read
    // to its end.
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
        // The content starts empty for each part, as read_current_entry appends to it.
        if (!read_current_entry(archive.get(), content))
            raise_write_failure(target, "the written part " + name + " is damaged");
        // The CRC can't show this: a temporary file already cut short is zipped with a CRC that
        // matches its short content, so the XML itself has to show its end.
        bool is_xml = name.ends_with(".xml") || name.ends_with(".rels");
        if (is_xml && !is_complete_xml(content))
            raise_write_failure(target, "the written part " + name + " is cut short");
    }
    // The loop also stops on an error, and only this status means that the last part was reached.
    if (status != UNZ_END_OF_LIST_OF_FILE)
        raise_write_failure(target, "the written file's list of parts is damaged");
}

// The text of an XML element with the five predefined entities undone; the names read back here
// hold no other reference.
std::string undo_xml_escapes(std::string_view text)
{
    static constexpr std::pair<std::string_view, char> entities[] = { { "&amp;", '&' },
        { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' }, { "&apos;", '\'' } };
    std::string plain;
    // One pass, so that what an entity yields is never read again: "&amp;lt;" becomes "&lt;" and
    // not "<". An "&" that starts none of the five is copied as it stands.
    for (std::size_t at = 0; at < text.size();) {
        const auto entity = std::find_if(std::begin(entities), std::end(entities),
            [&](const auto& known) { return text.substr(at).starts_with(known.first); });
        plain += entity == std::end(entities) ? text[at] : entity->second;
        at += entity == std::end(entities) ? 1 : entity->first.size();
    }
    return plain;
}

// The form "_xHHHH_" in which the workbook's XML writes a character undone, "_x005F_" for the
// "_" that keeps a literal such form as it was typed among them.
std::string undo_character_escapes(std::string_view text)
{
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        unsigned code = 0;
        // The form is recognised first, since from_chars then reads the four hex digits two
        // characters on without a length check of its own.
        if (!starts_escape_form(text, at)
            || std::from_chars(text.data() + at + 2, text.data() + at + 6, code, 16).ec
                != std::errc()) {
            plain += text[at];
            continue;
        }
        // The character is put out as UTF-8, where four hex digits need three bytes at most:
        // "_x00E9_" gives 0xE9, written as C3 A9.
        if (code < 0x80) {
            plain += static_cast<char>(code);
        } else if (code < 0x800) {
            plain += static_cast<char>(0xC0 | (code >> 6));
            plain += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            plain += static_cast<char>(0xE0 | (code >> 12));
            plain += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            plain += static_cast<char>(0x80 | (code & 0x3F));
        }
        // Six here and one from the loop pass the seven characters of the form. In "_x005F_x000A_"
        // the first seven give "_", and the rest follows as typed, so the result is "_x000A_".
        at += 6;
    }
    return plain;
}

// The texts of the <t> elements inside one element, such as a shared string's <si>, joined:
// a string in runs of its own formatting holds several.
std::string join_text_elements(std::string_view element)
{
    std::string text;
    for (std::size_t at = element.find("<t"); at != std::string_view::npos;
         at = element.find("<t", at + 2)) {
        const std::size_t open_end = element.find('>', at);
        if (open_end == std::string_view::npos)
            break;
        const char after_name = element[at + 2];
        // Keeps "<t>" and "<t xml:space="preserve">" but passes over longer names that begin with
        // t, and empty elements, which have no closing tag to look for.
        if ((after_name != '>' && after_name != ' ') || element[open_end - 1] == '/')
            continue;
        const std::size_t close = element.find("</t>", open_end);
        if (close == std::string_view::npos)
            break;
        // XML escapes are the outer layer and go first; the other way round, "_x0026_lt;" would
        // turn into "&lt;" and then wrongly into "<".
        text += undo_character_escapes(
            undo_xml_escapes(element.substr(open_end + 1, close - open_end - 1)));
    }
    return text;
}

// Cells refer to these strings by position, so each <si> must yield exactly one entry, in the
// part's order.
std::vector<std::string> read_shared_strings(std::string_view part)
{
    std::vector<std::string> strings;
    for (std::size_t at = part.find("<si"); at != std::string_view::npos;
         at = part.find("<si", at + 3)) {
        const std::size_t tag_end = part.find('>', at);
        if (tag_end == std::string_view::npos)
            break;
        // An empty string still takes its place; without it the indexes of all later strings would
        // be off by one.
        if (part[tag_end - 1] == '/') {
            strings.emplace_back();
            continue;
        }
        const std::size_t end = part.find("</si>", tag_end);
        if (end == std::string_view::npos)
            break;
        strings.push_back(join_text_elements(part.substr(tag_end, end - tag_end)));
    }
    return strings;
}

// An attribute's value in an element's opening tag, or nothing.
std::optional<std::string_view> find_attribute(std::string_view tag, std::string_view name)
{
    // The leading space keeps a short name such as "r" from matching the end of a longer one. The
    // value returned is a view into the tag and lives no longer than its text.
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t end = tag.find('"', at + key.size());
    if (end == std::string_view::npos)
        return std::nullopt;
    return tag.substr(at + key.size(), end - at - key.size());
}

// A cell of column A below the header, such as r="A2".
bool is_first_column_below_header(std::string_view reference)
{
    // "A2" and "A15" pass; "AB2" fails at its "B", "A1" is the header, and an empty reference is
    // too short.
    return reference.size() > 1 && reference[0] == 'A'
        && reference.find_first_not_of("0123456789", 1) == std::string_view::npos
        && reference != "A1";
}

// The text of one cell, from its shared string, its inline string or its value; nothing when it
// names a shared string that is not there.
std::optional<std::string> read_cell_text(
    std::string_view tag, std::string_view content, const std::vector<std::string>& shared)
{
    const std::string_view type = find_attribute(tag, "t").value_or("");
    if (type == "inlineStr")
        return join_text_elements(content);
    const std::size_t value = content.find("<v>");
    const std::size_t value_end = content.find("</v>");
    if (value == std::string_view::npos || value_end == std::string_view::npos)
        return std::string();
    const std::string text = undo_character_escapes(
        undo_xml_escapes(content.substr(value + 3, value_end - value - 3)));
    // Any other type, or none, has its value taken as it is written, so a number comes back as its
    // digits.
    if (type != "s")
        return text;
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    // The whole value must be a number inside the table: with 12 strings, "11" is the last that is
    // accepted, and "12" or an empty value gives nothing.
    if (error != std::errc() || end != text.data() + text.size() || index >= shared.size())
        return std::nullopt;
    return shared[index];
}

// Texts come in the sheet's order. A row without a cell in column A adds no entry, so an index
// here is no row number. One unreadable cell gives up the whole list rather than returning part of
// it.
std::optional<std::vector<std::string>> read_first_column(
    std::string_view sheet, const std::vector<std::string>& shared)
{
    std::vector<std::string> texts;
    // The space after "c" keeps <col> and <cols> from matching.
    for (std::size_t at = sheet.find("<c "); at != std::string_view::npos;
         at = sheet.find("<c ", at + 3)) {
        const std::size_t tag_end = sheet.find('>', at);
        if (tag_end == std::string_view::npos)
            return std::nullopt;
        const std::string_view tag = sheet.substr(at, tag_end - at);
        if (!is_first_column_below_header(find_attribute(tag, "r").value_or("")))
            continue;
        // Has to come before the search for "</c>", which would otherwise find the end of a later
        // cell and take its text.
        if (tag.ends_with("/")) {
            texts.emplace_back();
            continue;
        }
        const std::size_t close = sheet.find("</c>", tag_end);
        if (close == std::string_view::npos)
            return std::nullopt;
        std::optional<std::string> text
            = read_cell_text(tag, sheet.substr(tag_end + 1, close - tag_end - 1), shared);
        if (!text)
            return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Makes the named part the archive's current entry, matching case exactly, and reads it. A part
// that is absent and one that is damaged both give nothing.
std::optional<std::string> read_part(unzFile archive, const char* name)
{
    std::string content;
    if (unzLocateFile(archive, name, 1) != UNZ_OK || !read_current_entry(archive, content))
        return std::nullopt;
    return content;
}

}

std::optional<std::vector<std::string>> read_workbook_file_names(const std::filesystem::path& file)
{
    unzip_handle archive(unzOpen64(file.c_str()));
    if (!archive)
        return std::nullopt;
    const std::optional<std::string> sheet = read_part(archive.get(), "xl/worksheets/sheet1.xml");
    // A workbook whose every cell is blank has no table of shared strings.
    const std::optional<std::string> strings = read_part(archive.get(), "xl/sharedStrings.xml");
    // The strings may be absent, but the sheet may not. Without them the table is empty, so a cell
    // that refers to a shared string still makes the read fail.
    if (!sheet || !is_complete_xml(*sheet) || (strings && !is_complete_xml(*strings)))
        return std::nullopt;
    return read_first_column(
        *sheet, strings ? read_shared_strings(*strings) : std::vector<std::string>());
}

// The earlier workbook is replaced only by a complete new one; a failure leaves it as it was
// and removes what was written so far.
void write_details_workbook(
    const std::vector<detail_row>& rows, const std::filesystem::path& target)
{
    try {
        // The check runs inside the callback, before the sync and the rename, so a file that fails
        // it never takes the target's name.
        write_file_durably(target, [&](const std::filesystem::path& temporary) {
            write_workbook_file(rows, temporary, target);
            check_workbook_complete(temporary, target);
        });
    } catch (const durable_write_failure& failure) {
        // Told as libxlsxwriter tells a file it can't create, and a rename as the workbook's own.
        if (failure.failed_step == durable_write_failure::step::create)
            raise_write_failure(
                target, describe_close_failure(LXW_ERROR_CREATING_XLSX_FILE, failure.error));
        if (failure.failed_step == durable_write_failure::step::rename)
            raise_write_failure(
                target, "it can't be replaced: " + std::generic_category().message(failure.error));
        // A failed write or sync keeps its own wording.
        throw;
    }
}
