// The form a text takes in a workbook cell.
#pragma once

#include <string>
#include <string_view>

// Repairs the text to valid UTF-8 that a workbook's XML can hold, keeps a literal "_xHHHH_" as
// typed, and cuts the text where it would outgrow a cell, always between two characters.
std::string convert_to_cell_text(std::string_view text);

// The repair alone: valid UTF-8, with the control characters and noncharacters that XML and
// HTML can't hold dropped or replaced.
std::string repair_utf8_text(std::string_view text);
