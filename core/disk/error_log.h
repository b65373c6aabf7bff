// The download error log, download_errors.log, open from start-up to exit, and the records of
// the photos that could not be saved.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

// Makes the log the process's default logger; raises when the file can't be opened.
void open_error_log(const std::filesystem::path& file = "download_errors.log");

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

// Makes the failure of a photo's step from what was raised; nothing is logged until its turn.
photo_failure make_photo_failure(
    const std::string& shown_url, photo_step stage, const std::exception& failure);

// Writes a record, worded by the messages module, at error level.
void log_error_record(const std::string& record);
