// The job file beside the workbook, <term>_job.json: what a job asked for, what it walked and how
// it ended, for programs and for reproducing the job.
#pragma once

#include "core/job/job_types.h"

#include <filesystem>
#include <string>

// How a job ended, as the job file says it: "running" while it runs, then "completed",
// "stopped" (by a failure, which the file names) or "failed".
struct job_ending {
    std::string state = "running";
    std::string failure;
};

// The job file's text: the program's version, the term, the number, the choices, the pages and
// windows walked, the start and end times, the ending and the counts.
std::string build_job_record(
    const job_outcome& job, const job_ending& ending, call_clock::time_point now);

// Replaces the job file whole.
void write_job_record(const job_outcome& job, const job_ending& ending, call_clock::time_point now);
