// The job file beside the workbook, <term>_job.json: what a job asked for, what it walked and how
// it ended, for programs and for reproducing the job.
#pragma once

#include "core/job/job_types.h"

#include <filesystem>
#include <string>
#include <string_view>

// How a job ended, as the job file says it: "running" while it runs, then "completed",
// "stopped" (by a failure, which the file names) or "failed".
struct job_ending {
    std::string state = "running";
    std::string failure;
};

// Where the job file of a term lies, beside its workbook.
std::filesystem::path build_job_record_path(
    const std::filesystem::path& base_path, const std::string& term_on_disk);

// The job file's text: the program's version, the term, the number, the choices, the pages and
// windows walked, the start and end times, the ending and the counts.
std::string build_job_record(
    const job_outcome& job, const job_ending& ending, call_clock::time_point now);

// Replaces the job file whole.
void write_job_record(const job_outcome& job, const job_ending& ending, call_clock::time_point now);

// Whether the job file's text tells of a job of this term, number and choices (every one the
// file lists) that did not complete: it stopped, a failure stopped it, or its program closed or
// was killed while it ran. False for a text that is no job file.
bool is_unfinished_same_job(
    std::string_view record_text, const search_request& request, photo_count count);
