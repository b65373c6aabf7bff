// The form a text takes in a workbook cell.
#pragma once

#include <string>
#include <string_view>

// Repairs the text to valid UTF-8 that a workbook's XML can hold, keeps a literal "_xHHHH_" as
// typed, and cuts the text where it would outgrow a cell, always between two characters.
std::string convert_to_cell_text(std::string_view text);

// Whether the text holds, from at on, the form "_xHHHH_" in which a workbook's XML writes an
// escaped character: a reader would turn it into that character unless its "_" is escaped too.
bool starts_escape_form(std::string_view text, std::size_t at);

// The repair alone: valid UTF-8, with the control characters and noncharacters that XML and
// HTML can't hold dropped or replaced.
std::string repair_utf8_text(std::string_view text);

// What of the text its cell can show, for a text that is kept until the workbook is written:
// repaired, and cut after the last character the cell could hold, so that it comes out as the
// same cell as the whole text. A hostile reply's long text then costs no more than a cell.
std::string cut_to_cell_source(std::string_view text);
