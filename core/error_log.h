// The download error log, download_errors.log, open from start-up to exit, and the records of
// the photos that could not be saved.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

// Makes the log the process's default logger; raises when the file can't be opened.
void open_error_log(const std::filesystem::path& file = "download_errors.log");

// A failure of a photo's guarded stage, kept until the photo's turn comes.
struct photo_failure {
    std::string message;
    const char* kind = "";
    const char* stage = "";
    std::string cause;
};

// A transfer failure is a download error; any other is unexpected. shown_url is the image URL,
// or what names the result when its URL could not be built.
photo_failure note_failure(
    const std::string& shown_url, const char* stage, const std::exception& failure);

// The cause's addition for a body that is no image, naming the image host's status unless it
// was a success or no reply came.
std::string describe_image_status(long status);

void log_photo_failure(const photo_failure& failure);
