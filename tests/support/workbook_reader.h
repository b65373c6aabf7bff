// Reads a written workbook back, for the tests that check what reached its cells.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

// Reads the workbook back with a reader that shares no code with the writer: the sheets' names and
// the first sheet's rows, each cell as [type, value] ("s" for a text, "n" for a number) or null
// when blank.
nlohmann::json read_workbook(const std::filesystem::path& file);

// How the reader gives a cell that holds the text.
nlohmann::json text_cell(const std::string& text);

// Reads a CSV file back with Python's csv module in strict mode: its rows, each a list of texts.
nlohmann::json read_csv_file(const std::filesystem::path& file);
