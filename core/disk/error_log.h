// The download error log, download_errors.log, open from start-up to exit, and the records of
// the photos that could not be saved.
#pragma once

#include <filesystem>
#include <string>

// Makes the log the process's default logger; raises when the file can't be opened.
void open_error_log(const std::filesystem::path& file = "download_errors.log");

// Writes a record, worded by the messages module, at error level.
void log_error_record(const std::string& record);
