// How the core speaks to its caller: progress lines and the boxes it asks to be shown.
#pragma once

#include <functional>
#include <string>

struct job_reporter {
    // A line of progress; the program prints it on standard output.
    std::function<void(const std::string& line)> print_line;
    // Returns once the user has dismissed the box.
    std::function<void(const std::string& title, const std::string& text)> show_warning;
};

// Prints a progress line on standard output, as the program does.
void print_on_standard_output(const std::string& line);
