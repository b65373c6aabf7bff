// The job behind START: search, save every photo it can, gather the photos' details.
#pragma once

#include "core/job/job_types.h"

#include <optional>

// The job without its closing stage: it stops after the photo loop, with no workbook, no credits
// page and no closing line. Nothing when no credentials are stored.
std::optional<job_outcome> download_images_without_closing(const job_settings& settings);

// The closing stage: the earlier workbook and page kept when photos of an earlier job stay beside
// them, the workbook and the credits page beside the photos, then the closing line. Returns what
// it kept. A workbook or page that can't be written or kept raises credits_not_written, and no
// line is printed.
kept_credits finish_download_job(const job_outcome& job, const job_reporter& reporter);

// The whole job: the photo loop, then its closing stage. Returns what it
// gathered, for the caller's closing box; nothing when no credentials are stored.
std::optional<job_outcome> download_images(const job_settings& settings);
