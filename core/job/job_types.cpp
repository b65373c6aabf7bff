#include "core/job/job_types.h"

#include <iostream>

void print_on_standard_output(const std::string& line) { std::cout << line << std::endl; }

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
