// Where the program finds the files it ships with, such as the logo.
#pragma once

#include <filesystem>

// The resource base joined with relative_path. The base is the folder installed beside the
// executable (the build tree mirrors that layout); without one, the current working directory.
std::filesystem::path resource_path(const std::filesystem::path& relative_path);
