// The download error log, download_errors.log, open from start-up to exit.
#pragma once

#include <filesystem>

// Makes the log the process's default logger; raises when the file can't be opened.
void open_error_log(const std::filesystem::path& file = "download_errors.log");
