#include "core/disk/cell_text.h"

#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A row keeps the cut form of each text until the workbook is written: it must make the same cell
// as the whole text, and cost no more than a cell however long the text.
TEST(cell_text, a_cut_text_makes_the_same_cell_as_the_whole_one)
{
    struct text_case {
        const char* name;
        std::string text;
    };
    const std::vector<text_case> cases = {
        { "5 MB of ASCII", std::string(5 * 1024 * 1024, 'd') },
        { "characters beyond the BMP", repeat("\xf0\x9f\x90\xb1", 300000) },
        { "control characters first", std::string(100000, '\x01') + std::string(40000, 'e') },
        { "stray bytes", repeat("\xff", 40000) },
        // The escape form starts inside the cell and ends past its last character.
        { "escape form across the limit", std::string(32766, 'a') + "_x0041_" + "tail" },
        { "escape forms up to the limit", repeat("_x0041_", 6000) },
        { "short text", "cat, kitten" },
    };
    for (const text_case& text : cases) {
        const std::string cut = cut_to_cell_source(text.text);
        EXPECT_EQ(convert_to_cell_text(cut), convert_to_cell_text(text.text)) << text.name;
        EXPECT_LE(cut.size(), 4u * (32767 + 7)) << text.name;
    }
    EXPECT_EQ(cut_to_cell_source("cat, kitten"), "cat, kitten");
}

}
