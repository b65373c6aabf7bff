// What the job layer's modules hand each other and the caller: the job's settings, its reporter,
// what it gathered and the failures that end it. It includes no other module of the job layer.
#pragma once

#include "core/flickr/call_ledger.h"
#include "core/disk/details_workbook.h"
#include "core/transport/endpoint_settings.h"
#include "core/flickr/flickr_client.h"
#include "core/disk/job_folder.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

struct job_settings {
    // Asked once, after the credentials have been read.
    std::function<search_request()> read_search_request;
    endpoint_settings endpoints = built_in_endpoints;
    transport_settings transport;
    job_reporter reporter;
    // Called at least every 20 ms while the job waits on the network, so that the caller can
    // repaint. It must not start another job.
    std::function<void()> between_transfers = [] {};
    // The time every call is noted with and the key's hour is weighed at; tests move it.
    clock_reader read_clock = [] { return call_clock::now(); };
    // Each photo reaches the disk before it takes its final name, so that not even a power
    // failure leaves a partial photo under that name. The benchmark turns this off to measure
    // what it costs against syncing the saved photos together at the end.
    bool sync_each_photo = true;
};

// A job's outcome: what it has gathered, from its search to its last saved photo. A stopped job
// keeps what it had gathered up to the stop.
struct job_outcome {
    search_request request;
    std::string term_on_disk;
    std::filesystem::path base_path;
    std::size_t result_count = 0;
    // Results past the number typed that a reply sent anyway: never handled, since the key's
    // budget was weighed for the number alone.
    std::size_t results_ignored = 0;
    // Results whose turn has ended, saved or skipped.
    std::size_t results_handled = 0;
    // Results skipped as their licence, in the search's record or the photo's details, is not
    // one the licence choice admits: logged, never credited, and no file left for them.
    std::size_t results_outside_choice = 0;
    std::vector<detail_row> image_details;
    // The file names of the photos this job put in place: those of its rows, and the one whose
    // details failed after it was placed, which replaced an earlier photo of that name.
    std::vector<std::string> placed_names;
    // The earlier workbook and page, when the closing stage kept them beside the new ones.
    kept_credits kept_earlier;
};

// A failure that ended the photo loop at a result. The credits gathered before it were saved in
// the workbook first, when there were any. what() is the failure's own text.
struct job_stopped : std::runtime_error {
    // cause is the failure itself, caught, so that its kind can be told.
    job_stopped(const std::exception& failure, std::exception_ptr cause, const job_outcome& job);
    // The failure that ended the loop, for the status line to say what failed.
    std::exception_ptr cause;
    std::size_t position = 0;
    std::size_t result_count = 0;
    std::size_t credits_kept = 0;
    // The credits page written beside the workbook; empty when the closing stage failed.
    std::filesystem::path credits_page;
    kept_credits kept_earlier;
    // What the closing stage could not write afterwards, or empty.
    std::string closing_failure;
};

// A closing stage that could not write the workbook or the credits page, or keep the earlier
// ones, after a photo loop that had ended. what() is the failure's own text.
struct credits_not_written : std::runtime_error {
    credits_not_written(const std::exception& cause, const job_outcome& job);
    std::size_t saved = 0;
    std::size_t result_count = 0;
    kept_credits kept_earlier;
    std::filesystem::path base_path;
    // Why the job's folder takes no file, when that is so: the cause the user needs first.
    std::string folder_failure;
};

// A job that could pass the key's hourly limit, refused before any call. what() says how many
// calls the key has made in the last hour, how many the job may need, how many photos fit now
// and when this job fits.
struct call_budget_exceeded : std::runtime_error {
    call_budget_exceeded(const call_budget& budget, const std::string& refusal);
    call_budget budget;
};
