// What the job layer's modules hand each other and the caller: the job's settings, its reporter,
// what it gathered, the failures of its photos and those that end it. It includes no other module
// of the job layer.
#pragma once

#include "core/flickr/call_ledger.h"
#include "core/disk/details_workbook.h"
#include "core/transport/endpoint_settings.h"
#include "core/flickr/flickr_client.h"
#include "core/disk/job_folder.h"
#include "core/flickr/photo_count.h"
#include "core/disk/photo_manifest.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

// One search page that the walk asked for, as the job file lists them.
struct walked_page {
    std::size_t page = 0;
    std::optional<upload_window> window;
    // The reply's total, and the photos it brought that no earlier page had.
    std::size_t total = 0;
    std::size_t photos = 0;
    std::size_t new_photos = 0;
};

// The step of a photo's guarded stage that failed; check_licence is the licence choice's test,
// of the search's record or of the photo's details.
enum class photo_step { build_urls, check_licence, fetch, decode, write };

// A transfer failure is a download error; a photo whose licence the job's licence choice leaves
// out is skipped on purpose; any other failure is unexpected.
enum class photo_failure_kind { transfer, unexpected, outside_licence_choice };

// A failure of a photo's guarded stage, kept until the photo's turn comes. shown_url is the image
// URL, or what names the result when its URL could not be built.
struct photo_failure {
    std::string shown_url;
    photo_failure_kind kind = photo_failure_kind::unexpected;
    photo_step stage = photo_step::build_urls;
    std::string cause;
};

// What a job takes from the earlier job of the same term, number and choices that it goes on with.
struct earlier_photos {
    // The photos it saved whose files are still as its manifest says: they keep their rows and
    // names, and are neither fetched nor asked about again.
    std::size_t kept = 0;
    // Its photos whose files are gone or changed, by photo id: fetched again under these names.
    std::map<std::string, std::string> names_by_id;
    // The highest n of its names "<term>_<n>.jpg": new photos take the names after it.
    std::size_t last_name_number = 0;
};

// Every member does nothing until it is set, so that a caller sets only what it shows and the
// job calls each member without asking first. None may be set to an empty function.
struct job_reporter {
    // A line of progress; the program prints it on standard output.
    std::function<void(const std::string& line)> print_line = [](const std::string&) {};
    // A box for the user; the job does not wait for it to be dismissed.
    std::function<void(const std::string& title, const std::string& text)> show_warning
        = [](const std::string&, const std::string&) {};
    // The search for the term, as typed, has gone out.
    std::function<void(const std::string& query)> show_searching = [](const std::string&) {};
    // The result at this position (from 1) of the search's results is being handled.
    std::function<void(std::size_t position, std::size_t result_count)> show_downloading
        = [](std::size_t, std::size_t) {};
    // A line in place of the progress line, the bar kept: the job waits for the key's hourly
    // budget until the time it says, or walks the upload-date window it names.
    std::function<void(const std::string& line)> show_status_line = [](const std::string&) {};
    // At the end of every job that read a key: the calls made with it in the last hour.
    std::function<void(const call_count& count)> show_call_budget = [](const call_count&) {};
    // A record of a photo that was not saved, worded for the download error log: whoever keeps
    // the log writes it there.
    std::function<void(const std::string& record)> log_record = [](const std::string&) {};
};

// Prints a progress line on standard output, as the program does.
void print_on_standard_output(const std::string& line);

struct job_settings {
    // Asked once, after the credentials have been read.
    std::function<search_request()> read_search_request;
    endpoint_settings endpoints = built_in_endpoints;
    transport_settings transport;
    job_reporter reporter;
    // Called at least every 20 ms while the job waits on the network. It must not start another
    // job.
    std::function<void()> between_transfers = [] {};
    // Asked by the caller, from any thread, to end the job early. The job then starts nothing
    // more, ends its transfers at once, removes what it had not yet saved, and writes the
    // workbook and the page of the photos it had saved. A job that is never asked runs to its
    // end.
    std::stop_token stop {};
    // The time every call is noted with and the key's hour is weighed at; tests move it.
    clock_reader read_clock = [] { return call_clock::now(); };
    // How a job whose worst case doesn't fit the key's hour waits until read_clock reaches the
    // time; unset, it sleeps, calling between_transfers at least every 20 ms. Tests move their
    // clock instead.
    std::function<void(call_clock::time_point until)> wait_until = {};
    // Each photo reaches the disk before it takes its final name, so that not even a power
    // failure leaves a partial photo under that name. The benchmark turns this off to measure
    // what it costs against syncing the saved photos together at the end.
    bool sync_each_photo = true;
};

// A job's outcome: what it has gathered, from its search to its last saved photo. A stopped job
// keeps what it had gathered up to the stop.
struct job_outcome {
    search_request request;
    // The number typed, once it has been read.
    photo_count count;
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
    // What the manifest tells of each photo of image_details beyond its row, index by index.
    std::vector<saved_file> saved_files;
    // The earlier workbook and page, when the closing stage kept them beside the new ones.
    kept_credits kept_earlier;
    // When the job goes on with an earlier one: what it keeps of it. Its rows and files are
    // among image_details and saved_files, its names among placed_names.
    earlier_photos earlier;
    // The search's pages as the job file lists them, and the photos they listed again.
    std::vector<walked_page> pages_walked;
    std::size_t duplicates = 0;
    call_clock::time_point started_at;
    // The job's clock, which the job file's times are read from.
    clock_reader read_clock = [] { return call_clock::now(); };
    // Whether the job file and the manifest were written as the job started, in its locked folder.
    bool files_started = false;
    // Ended early because its stop was asked for.
    bool stopped = false;
    // Whether the closing stage wrote the workbook and the page: not for a job stopped before
    // its folder was locked.
    bool credits_written = false;
};

// Raised where the job finds its stop asked for; download_images catches it and ends the job as
// stopped, so that it never reaches the caller.
struct job_stop_requested : std::runtime_error {
    job_stop_requested();
};

// Raises job_stop_requested once the job's stop has been asked for. The job calls it before
// anything it starts and while it waits; a module that adds a long step calls it there too.
void stop_if_requested(const job_settings& settings);

// Waits until the job's clock reaches the time: through settings.wait_until when set, else
// sleeping in steps of 20 ms and calling between_transfers after each, which is where a stop is
// found while the job waits.
void wait_for_job_clock(const job_settings& settings, call_clock::time_point until);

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

// The earlier workbooks and pages that the closing stage kept beside the new ones before the job
// failed: none for a failure that ended it before anything was credited.
kept_credits find_kept_credits(const std::exception& failure);

// A number of images outside 1 to 10,000, refused before any call. what() says what to type.
struct number_refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A job that could pass the key's hourly limit, refused before any call. what() says how many
// calls the key has made in the last hour, how many the job may need, how many photos fit now
// and when this job fits.
struct call_budget_exceeded : std::runtime_error {
    call_budget_exceeded(const call_budget& budget, const std::string& refusal);
    call_budget budget;
};
