/*
 * Builds the exceptions that end a job, each copying the figures it needs from the job or budget
 * at the throw, and holds the stop test and the wait that run between a job's steps.
 */
#include "core/job/job_types.h"

#include <chrono>
#include <iostream>
#include <thread>

// The dynamic type decides, so callers must pass the caught exception by reference, not a sliced
// copy.
kept_credits find_kept_credits(const std::exception& failure)
{
    if (const auto* stopped = dynamic_cast<const job_stopped*>(&failure))
        return stopped->kept_earlier;
    if (const auto* not_written = dynamic_cast<const credits_not_written*>(&failure))
        return not_written->kept_earlier;
    return {};
}

// std::endl flushes, so each line shows at once even when output goes to a pipe.
void print_on_standard_output(const std::string& line) { std::cout << line << std::endl; }

// The failing result isn't counted as handled yet: with 4 handled, the position is 5.
job_stopped::job_stopped(
    const std::exception& failure, std::exception_ptr cause, const job_outcome& job)
    : std::runtime_error(failure.what())
    , cause(std::move(cause))
    , position(job.results_handled + 1)
    , result_count(job.result_count)
    , credits_kept(job.image_details.size())
{
}

credits_not_written::credits_not_written(const std::exception& cause, const job_outcome& job)
    : std::runtime_error(cause.what())
    , saved(job.image_details.size())
    , result_count(job.result_count)
    , base_path(job.base_path)
{
}

call_budget_exceeded::call_budget_exceeded(const call_budget& budget, const std::string& refusal)
    : std::runtime_error(refusal)
    , budget(budget)
{
}

job_stop_requested::job_stop_requested()
    : std::runtime_error("the job was asked to stop")
{
}

void stop_if_requested(const job_settings& settings)
{
    if (settings.stop.stop_requested())
        throw job_stop_requested();
}

void wait_for_job_clock(const job_settings& settings, call_clock::time_point until)
{
    if (settings.wait_until)
        return settings.wait_until(until);
    // A time already reached returns at once, without calling between_transfers.
    while (settings.read_clock() < until) {
        settings.between_transfers();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
