// How the core speaks to its caller: progress lines, the boxes it asks for, and the job's state.
#pragma once

#include "core/call_ledger.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// Every member does nothing until it is set, so that a caller sets only what it shows and the
// job calls each member without asking first. None may be set to an empty function.
struct job_reporter {
    // A line of progress; the program prints it on standard output.
    std::function<void(const std::string& line)> print_line = [](const std::string&) {};
    // Returns once the user has dismissed the box.
    std::function<void(const std::string& title, const std::string& text)> show_warning
        = [](const std::string&, const std::string&) {};
    // The search for the term, as typed, has gone out.
    std::function<void(const std::string& query)> show_searching = [](const std::string&) {};
    // The result at this position (from 1) of the search's results is being handled.
    std::function<void(std::size_t position, std::size_t result_count)> show_downloading
        = [](std::size_t, std::size_t) {};
    // At the end of every job that read a key: the calls made with it in the last hour.
    std::function<void(const call_count& count)> show_call_budget = [](const call_count&) {};
};

// Prints a progress line on standard output, as the program does.
void print_on_standard_output(const std::string& line);
