// The program's command line: its own two options, the Qt options it passes on, and the rest,
// which it refuses before anything else is done.
#pragma once

#include <span>
#include <string>
#include <vector>

enum class command_line_action { start, print_usage, print_version, refuse };

struct command_line {
    command_line_action action = command_line_action::start;
    // The program's name and the Qt options with their values, in the order given: what
    // QApplication is made with.
    std::vector<std::string> qt_arguments;
    // Why the command line was refused, for the first line on standard error.
    std::string problem;
};

// Reads argv as main receives it, the program's name first.
command_line read_command_line(std::span<char* const> arguments);

std::string build_usage_text();
std::string build_version_text();
