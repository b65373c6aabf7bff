// Counts the instructions a function of a program runs, with valgrind's callgrind tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The instructions a callgrind output file counted, from its "totals:" line or, lacking one, its
// "summary:" line; none when it has neither.
std::optional<std::uint64_t> read_callgrind_total(std::string_view output);

// Runs the program with the arguments under callgrind, counting only while a function whose name
// matches the pattern (callgrind's --toggle-collect, such as "*run_job*") is running, in the
// program and in every child it forks, and returns the instructions counted in them all. A
// program that fails, or a valgrind that is missing, raises with valgrind's log.
std::uint64_t count_instructions(const std::filesystem::path& program,
    const std::vector<std::string>& arguments, const std::string& function_pattern);
