#include "core/disk/cell_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// A cell holds at most this many characters. Readers count UTF-16 units and libxlsxwriter
// counts code points (refusing the whole cell past the limit), so a text must fit both counts.
constexpr std::size_t max_cell_characters = 32767;

constexpr char32_t replacement_character = 0xFFFD;
// How the format writes a literal underscore where a reader would otherwise decode "_xHHHH_".
constexpr std::string_view escaped_underscore = "_x005F_";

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

// Returns valid UTF-8 made only of characters that a workbook's XML can hold, at most
// most_characters of them.
std::string repair_text(std::string_view text, std::size_t most_characters)
{
    std::string repaired;
    // A character takes at most 4 bytes; a long text is cut well before its end.
    repaired.reserve(std::min(text.size(), std::min(text.size(), most_characters) * 4));
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size() && characters < most_characters;) {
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
        ++characters;
    }
    return repaired;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::size_t count_utf8_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    return lead < 0xF0 ? 3 : 4;
}

}

bool starts_escape_form(std::string_view text, std::size_t at)
{
    if (at > text.size() || text.size() - at < 7 || text[at] != '_' || text[at + 1] != 'x'
        || text[at + 6] != '_')
        return false;
    for (std::size_t index = at + 2; index < at + 6; ++index)
        if (!is_hex_digit(text[index]))
            return false;
    return true;
}

std::string repair_utf8_text(std::string_view text) { return repair_text(text, SIZE_MAX); }

std::string cut_to_cell_source(std::string_view text)
{
    // Every character counts at least one towards the cell's limit, and whether one is written
    // as an escape depends on the six after it; past these the cell reads nothing.
    std::string repaired = repair_text(text, max_cell_characters + escaped_underscore.size());
    repaired.shrink_to_fit();
    return repaired;
}

std::string convert_to_cell_text(std::string_view text)
{
    std::string repaired = repair_text(text, SIZE_MAX);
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
