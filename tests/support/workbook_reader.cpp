/*
 * Runs Python on a file through the shell and parses the JSON it prints, throwing if the process
 * fails.
 */
#include "support/workbook_reader.h"

#include <cstdio>
#include <stdexcept>

using nlohmann::json;

namespace {

json read_with_python(const std::string& arguments, const std::filesystem::path& file)
{
    // Stderr joins the captured output, so a Python traceback reaches the exception's message
    // below.
    std::string command = std::string("'") + WORKBOOK_READER_PYTHON + "' " + arguments + " '"
        + std::filesystem::absolute(file).string() + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("could not start the reader: " + command);
    std::string output;
    char buffer[65536];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, count);
    if (pclose(pipe) != 0)
        throw std::runtime_error("the reader failed on " + file.string() + ":\n" + output);
    return json::parse(output);
}

}

json read_workbook(const std::filesystem::path& file)
{
    return read_with_python(std::string("'") + WORKBOOK_READER_SCRIPT + "'", file);
}

json read_csv_file(const std::filesystem::path& file)
{
    // newline="" keeps line breaks inside quoted fields as written; malformed quoting raises in
    // strict mode, which surfaces here as a runtime_error.
    return read_with_python("-c 'import csv, json, sys; print(json.dumps(list(csv.reader("
                            "open(sys.argv[1], newline=\"\", encoding=\"utf-8\"), strict=True))))'",
        file);
}

json text_cell(const std::string& text)
{
    // "cat" gives ["s", "cat"]; an empty text gives null, as a blank cell does.
    return text.empty() ? json() : json::array({ "s", text });
}
