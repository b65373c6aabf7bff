// Feeds texts to their repair for a workbook cell: the cell holds valid UTF-8 that XML can
// carry and a reader counts as at most 32,767 characters, and a clean text is only ever cut.
#include "core/disk/cell_text.h"

#include "fuzz/fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t max_cell_characters = 32767;

bool is_xml_character(char32_t point)
{
    return point == 0x9 || point == 0xA || point == 0xD || (point >= 0x20 && point <= 0xD7FF)
        || (point >= 0xE000 && point <= 0xFFFD) || (point >= 0x10000 && point <= 0x10FFFF);
}

// A text that the repair keeps as it is: only the characters a cell can hold.
bool is_clean(std::string_view text)
{
    auto points = decode_strict_utf8(text);
    if (!points)
        return false;
    for (char32_t point : *points)
        if (!is_xml_character(point) || (point >= 0x7F && point <= 0x9F))
            return false;
    return true;
}

std::size_t count_utf16_units(std::string_view text)
{
    auto points = decode_strict_utf8(text);
    require(points.has_value());
    std::size_t units = 0;
    for (char32_t point : *points)
        units += point > 0xFFFF ? 2 : 1;
    return units;
}

// The text as a reader shows the cell: every "_xHHHH_" stands for one character. The cell may
// only use that form for an underscore, so that a literal "_xHHHH_" reads as typed.
std::string read_cell_as_shown(std::string_view cell)
{
    std::string shown;
    for (std::size_t at = 0; at < cell.size();) {
        if (starts_escape_form(cell, at)) {
            require(cell.substr(at, 7) == "_x005F_");
            shown += '_';
            at += 7;
        } else {
            shown += cell[at++];
        }
    }
    return shown;
}

// A first byte from 0xE0 up sets a length from 30 to 66 KB that the rest is repeated up to, so
// that short inputs reach the cell's limit in every kind of character: 32,767 ASCII bytes, or
// 65,534 bytes of four-byte characters. Any other first byte leaves the text as it is, since
// a long text takes far longer to check.
std::string make_text(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return {};
    std::string_view piece(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text(piece);
    if (data[0] < 0xE0 || piece.empty())
        return text;
    std::size_t wanted = 30 * 1024 + std::size_t { data[0] - 0xE0u } * 1200;
    while (text.size() < wanted)
        text += piece;
    text.resize(wanted);
    return text;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text = make_text(data, size);
    std::string cell = convert_to_cell_text(text);

    auto points = decode_strict_utf8(cell);
    require(points.has_value());
    require(points->size() <= max_cell_characters);
    for (char32_t point : *points)
        require(is_xml_character(point));
    std::string shown = read_cell_as_shown(cell);
    require(count_utf16_units(shown) <= max_cell_characters);
    // What a row keeps of the text makes the same cell, and is never longer than a cell's worth.
    std::string kept = cut_to_cell_source(text);
    require(convert_to_cell_text(kept) == cell);
    require(kept.size() <= 4 * (max_cell_characters + 7));

    if (!is_clean(text))
        return 0;
    // A clean text comes back whole, or cut where its next character would outgrow the cell.
    require(text.starts_with(shown));
    if (shown.size() == text.size())
        return 0;
    std::string_view next(text.data() + shown.size(), text.size() - shown.size());
    auto lead = static_cast<std::uint8_t>(next[0]);
    std::size_t next_units = lead >= 0xF0 ? 2 : 1;
    std::size_t next_written = starts_escape_form(next, 0) ? 7 : 1;
    require(count_utf16_units(shown) + next_units > max_cell_characters
        || points->size() + next_written > max_cell_characters);
    return 0;
}
