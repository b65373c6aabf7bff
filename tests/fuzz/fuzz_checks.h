// What the fuzz targets share: stopping on a broken invariant, and a strict UTF-8 reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A broken invariant stops the run where it broke, so that libFuzzer keeps the input.
inline void require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// The code points of a text, or nothing when it is no valid UTF-8: written apart from the code
// under test, and strict about overlong forms, surrogates and values past U+10FFFF.
inline std::optional<std::vector<char32_t>> decode_strict_utf8(std::string_view text)
{
    std::vector<char32_t> points;
    std::size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<std::uint8_t>(text[at]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t smallest = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            smallest = 0x10000;
        } else {
            return std::nullopt;
        }
        if (text.size() - at < length)
            return std::nullopt;
        for (std::size_t index = 1; index < length; ++index) {
            auto follower = static_cast<std::uint8_t>(text[at + index]);
            if ((follower & 0xC0) != 0x80)
                return std::nullopt;
            value = (value << 6) | (follower & 0x3F);
        }
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return std::nullopt;
        points.push_back(value);
        at += length;
    }
    return points;
}
