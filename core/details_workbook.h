// The details workbook: one row of credits per saved photo, beside the photos.
#pragma once

#include "core/job_types.h"

#include <filesystem>
#include <vector>

// Writes the header and the rows to the target, replacing an earlier workbook only once the new
// one is complete. A workbook that can't be written raises and leaves the earlier one as it was.
void write_details_workbook(
    const std::vector<detail_row>& rows, const std::filesystem::path& target);
