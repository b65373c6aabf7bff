// How the core speaks to its caller: progress lines, the boxes it asks for, and the job's state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// Every member may be left empty, except print_line and show_warning where they are used.
struct job_reporter {
    // A line of progress; the program prints it on standard output.
    std::function<void(const std::string& line)> print_line;
    // Returns once the user has dismissed the box.
    std::function<void(const std::string& title, const std::string& text)> show_warning;
    // The search for the term, as typed, has gone out.
    std::function<void(const std::string& query)> show_searching;
    // The result at this position (from 1) of the search's results is being handled.
    std::function<void(std::size_t position, std::size_t result_count)> show_downloading;
    // Called at least every 20 ms while the job waits on the network, so that the caller can
    // repaint. It must not start another job.
    std::function<void()> between_transfers;
    // At the end of every job that read a key: the calls made with it in the last hour, or
    // nothing when they could not be counted.
    std::function<void(std::optional<std::size_t> calls_last_hour)> show_call_budget;
};

// Prints a progress line on standard output, as the program does.
void print_on_standard_output(const std::string& line);
