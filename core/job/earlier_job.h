// Going on with an earlier job of the same term, number and choices that did not complete: what
// of it stays, read from its job file and manifest and checked against the photos' files.
#pragma once

#include "core/disk/details_workbook.h"
#include "core/disk/photo_manifest.h"
#include "core/job/job_types.h"
#include "core/transport/endpoint_settings.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// The photos of the earlier job that stay, with their rows and their files' facts, index by
// index, in the order of their names.
struct earlier_job {
    earlier_photos photos;
    std::vector<detail_row> rows;
    std::vector<saved_file> files;
    std::unordered_set<std::string> kept_ids;
};

// The earlier job that a job with this request and number goes on with: the folder's job file
// tells of one of the same term, number and choices that did not complete, and at least one
// photo its manifest lists is still in the folder with the SHA-256 the manifest gives. Nothing
// otherwise, and the job starts afresh. A row whose name is not one the job gives its photos is
// left out, so that a changed manifest can't lead a fetch outside the folder. check_stop runs
// before each photo's file is read.
std::optional<earlier_job> find_earlier_job(const job_outcome& job,
    const endpoint_settings& endpoints, const std::function<void()>& check_stop);

// Puts the earlier job's photos in the job as if it had saved them, once the job's folder is
// locked: rows, files, names and the results handled.
void take_earlier_photos(job_outcome& job, earlier_job earlier);

// The job's rows and files, index by index, in the order of their names' numbers, as the
// workbook, the page and the manifest list them: a job that goes on with an earlier one saves
// photos under the earlier names too.
void order_saved_photos(job_outcome& job);
