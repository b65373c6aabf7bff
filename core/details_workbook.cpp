/*
 * Writes the photo rows to an xlsx workbook and reads it back before it may take the target's
 * place. write_details_workbook gets a temporary path from write_file_durably; libxlsxwriter
 * builds the workbook there, then minizip opens it as a zip archive and goes through its parts.
 * The target's path is handed down through the helpers only so that errors name the file the
 * caller asked for and not the temporary one.
 */
#include "core/details_workbook.h"

#include "core/c_handles.h"
#include "core/cell_text.h"
#include "core/durable_files.h"

#include <minizip/unzip.h>
#include <xlsxwriter.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

constexpr const char* sheet_name = "Image Details";
// The order has to match the texts in write_detail_row, as the two are paired only by position.
constexpr std::array<const char*, 12> column_headers { "Image File Name", "Flickr Username",
    "Flickr Full Name", "Flickr User URL", "Title", "Description", "Tags", "Flickr Photo URL",
    "Raw Photo URL", "Flickr License ID", "Flickr License Type", "Flickr Embed Code" };
// Counted from zero, so this is "Flickr License ID", the one column written as a number.
constexpr lxw_col_t licence_id_column = 9;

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
    // Pointers spare copying the texts. The null stands at the licence id's position to keep the
    // later columns in place, so the loop has to skip that column before it dereferences.
    const std::array<const std::string*, 12> texts { &details.img_name, &details.user_name,
        &details.full_name, &details.user_url, &details.title, &details.description,
        &details.photo_tags, &details.flickr_url, &details.img_url, nullptr, &details.license_name,
        &details.embed_code };
    for (lxw_col_t column = 0; column < texts.size(); ++column)
        if (column != licence_id_column)
            write_text_cell(sheet, row, column, *texts[column], target);
    // libxlsxwriter takes numbers as double, which holds whole numbers exactly up to 2 to the
    // power of 53.
    check_cell_written(worksheet_write_number(sheet, row, licence_id_column,
                           static_cast<double>(details.license_id), nullptr),
        target);
}

// libxlsxwriter's own text for a file it couldn't create or write doesn't say why.
std::string describe_close_failure(lxw_error closed, int system_error)
{
    std::string why = lxw_strerror(closed);
    // Only these results stem from a failed system call; with another one errno would say nothing
    // about the cause. On a full disk the text gains "(No space left on device)".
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
    // The sheet belongs to the workbook and is freed with it, so it gets no handle of its own.
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), sheet_name);
    if (!sheet)
        raise_write_failure(target, "libxlsxwriter could not add the sheet");
    for (lxw_col_t column = 0; column < column_headers.size(); ++column)
        write_text_cell(sheet, 0, column, column_headers[column], target);
    // Row 0 holds the headers, so the first photo goes into row 1.
    for (std::size_t index = 0; index < rows.size(); ++index)
        write_detail_row(sheet, static_cast<lxw_row_t>(index + 1), rows[index], target);
    // Cleared first, so that an error left by an earlier call isn't taken for the reason of this
    // one, and saved right after closing, before another call can change it.
    errno = 0;
    // workbook_close frees the workbook even when it fails, so the handle has to give it up, or it
    // would be freed twice.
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
    // Passes over the XML declaration and other tags that begin with "?" or "!" to reach the root
    // element. Only the root's start and the end of the part are compared; the elements between
    // them aren't parsed.
    std::size_t start = 0;
    while ((start = part.find('<', start)) != std::string_view::npos && start + 1 < part.size()
        && (part[start + 1] == '?' || part[start + 1] == '!'))
        ++start;
    if (start == std::string_view::npos)
        return false;
    // The root's name ends at a space, a slash or the closing bracket, so a root "worksheet" with
    // attributes still gives the name "worksheet". A part that stops within the name counts as cut
    // short.
    std::size_t name_end = part.find_first_of(" \t\r\n/>", start + 1);
    if (name_end == std::string_view::npos)
        return false;
    std::string closing = "</" + std::string(part.substr(start + 1, name_end - start - 1)) + ">";
    std::string_view trimmed = trim_trailing_space(part);
    // A root without content has no closing tag; it is complete when its own bracket is the last
    // character. If no bracket is found, npos + 1 wraps to 0, which can't equal the size of a text
    // that holds a root.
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
    // minizip returns the number of bytes read, 0 at the end and a negative number on an error, so
    // only a final 0 means that the entry was read whole. The bytes are appended, so content has
    // to come in empty.
    while ((count = unzReadCurrentFile(archive, buffer.data(), buffer.size())) > 0)
        content.append(buffer.data(), static_cast<std::size_t>(count));
    int closed = unzCloseCurrentFile(archive);
    return count == 0 && closed == UNZ_OK;
}

// libxlsxwriter doesn't notice when its own temporary files are cut short (a full disk, a
// file size limit) and then closes with success, so the finished file is read back whole.
void check_workbook_complete(const std::filesystem::path& file, const std::filesystem::path& target)
{
    // Opening needs the zip directory at the file's end, so a file that lost its end fails here
    // already.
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
        // The .rels parts are XML too. Other parts are checked only by their CRC.
        bool is_xml = name.ends_with(".xml") || name.ends_with(".rels");
        if (is_xml && !is_complete_xml(content))
            raise_write_failure(target, "the written part " + name + " is cut short");
    }
    // The loop also stops on an error, and only this status says that the last part was reached.
    if (status != UNZ_END_OF_LIST_OF_FILE)
        raise_write_failure(target, "the written file's list of parts is damaged");
}

}

// The earlier workbook is replaced only by a complete new one; a failure leaves it as it was
// and removes what was written so far.
void write_details_workbook(
    const std::vector<detail_row>& rows, const std::filesystem::path& target)
{
    try {
        // The check runs inside the callback, while the workbook is still the temporary file, and
        // after write_workbook_file, which has closed it by then. An exception from either keeps
        // the callback from finishing.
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
        // Failures of the remaining steps go on to the caller as write_file_durably raised them.
        throw;
    }
}
