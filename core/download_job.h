// The job behind START: search, save every photo it can, gather the photos' details.
#pragma once

#include "core/call_ledger.h"
#include "core/details_workbook.h"
#include "core/endpoint_settings.h"
#include "core/flickr_client.h"
#include "core/job_folder.h"
#include "core/job_reporter.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A job's result: what it has gathered, from its search to its last saved photo. A stopped job
// keeps what it had gathered up to the stop.
struct job_result {
    search_request request;
    std::string term_on_disk;
    std::filesystem::path base_path;
    std::size_t result_count = 0;
    // Results past the number typed that a reply sent anyway: never handled, since the key's
    // budget was weighed for the number alone.
    std::size_t results_ignored = 0;
    // Results whose turn has ended, saved or skipped.
    std::size_t results_handled = 0;
    std::vector<detail_row> image_details;
    // The earlier workbook and page, when the closing stage kept them beside the new ones.
    kept_credits kept_earlier;
};

// A failure that ended the photo loop at a result. The credits gathered before it were saved in
// the workbook first, when there were any. what() is the failure's own text.
struct job_stopped : std::runtime_error {
    job_stopped(const std::exception& cause, const job_result& job);
    // Says what failed, as the status line puts it.
    std::string cause_text;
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
    credits_not_written(const std::exception& cause, const job_result& job);
    std::size_t saved = 0;
    std::size_t result_count = 0;
    kept_credits kept_earlier;
};

// A job that could pass the key's hourly limit, refused before any call. what() says how many
// calls the key has made in the last hour, how many the job may need, how many photos fit now
// and when this job fits.
struct call_budget_exceeded : std::runtime_error {
    explicit call_budget_exceeded(const call_budget& budget);
    call_budget budget;
};

// The job without its closing stage: it stops after the photo loop, with no workbook, no credits
// page and no closing line. Nothing when no credentials are stored.
std::optional<job_result> download_images_without_closing(const job_settings& settings);

// The closing stage: the earlier workbook and page kept when photos of an earlier job stay beside
// them, the workbook and the credits page beside the photos, then the closing line. Returns what
// it kept. A workbook or page that can't be written or kept raises credits_not_written, and no
// line is printed.
kept_credits finish_download_job(const job_result& job, const job_reporter& reporter);

// The whole job: the photo loop, then its closing stage. Returns what it
// gathered, for the caller's closing box; nothing when no credentials are stored.
std::optional<job_result> download_images(const job_settings& settings);
