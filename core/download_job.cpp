#include "core/download_job.h"

#include "core/credentials_store.h"
#include "core/credits_page.h"
#include "core/details_workbook.h"
#include "core/file_names.h"
#include "core/flickr_client.h"
#include "core/job_folder.h"
#include "core/photo_loop.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace {

std::string count_images(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " image" : " images");
}

// A count as the status line shows it, such as 3,600.
std::string format_count(std::size_t count)
{
    const std::string digits = std::to_string(count);
    std::string text;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        if (index > 0 && (digits.size() - index) % 3 == 0)
            text += ',';
        text += digits[index];
    }
    return text;
}

// The local time of day, rounded up to the minute so that the job fits by then.
std::string format_time_of_day(call_clock::time_point when)
{
    std::time_t seconds = call_clock::to_time_t(when + std::chrono::seconds(59));
    std::tm local {};
    localtime_r(&seconds, &local);
    char text[8] = {};
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string describe_budget_refusal(const call_budget& budget)
{
    std::string fitting = budget.photos_that_fit == 0 ? "No photo fits now"
        : budget.photos_that_fit == 1
        ? "Up to 1 photo fits now"
        : "Up to " + format_count(budget.photos_that_fit) + " photos fit now";
    return "Not started: with " + format_count(budget.calls_last_hour)
        + " calls in the last hour, this job's " + format_count(budget.calls_needed)
        + " could pass this key's limit of about " + format_count(calls_allowed_per_hour) + ". "
        + fitting + "; this job fits at " + format_time_of_day(budget.fits_at) + ".";
}

std::string name_call(const std::string& method)
{
    if (method == "flickr.photos.search")
        return "the search";
    if (method == "flickr.photos.getInfo")
        return "a photo's details";
    if (method == "flickr.people.getInfo")
        return "an owner's details";
    return method;
}

std::string describe_failure_cause(const std::exception& failure)
{
    if (dynamic_cast<const call_budget_exceeded*>(&failure))
        return failure.what();
    const auto* call = dynamic_cast<const service_error*>(&failure);
    if (!call)
        return std::string("The job stopped: ") + failure.what();
    // Flickr's code 100 is its answer to a key it doesn't know or no longer accepts, which is
    // also how a key turned off for calling too fast is answered.
    if (call->refusal && call->refusal->code == "100")
        return "Flickr refused the key, which may have been turned off: " + call->refusal->message
            + ". New keys need a Flickr Pro account; Get Flickr Key tells more";
    if (call->unavailable_status == 429)
        return "Flickr is limiting calls from this key or network (HTTP 429 for "
            + name_call(call->method) + "); wait before the next job";
    if (call->unavailable_status != 0)
        return "Flickr's service is unavailable for now (HTTP "
            + std::to_string(call->unavailable_status) + " for " + name_call(call->method)
            + "); try later";
    if (call->refusal && call->refusal->code == "105")
        return "Flickr's service is unavailable for now (code 105 for " + name_call(call->method)
            + "); try later";
    if (call->refusal)
        return "Flickr refused " + name_call(call->method) + ": " + call->refusal->message
            + " (code " + call->refusal->code + ")";
    if (call->transfer_failed)
        return "Could not reach Flickr for " + name_call(call->method) + ": " + call->cause;
    return "Flickr's answer to " + name_call(call->method) + " could not be read: " + call->cause;
}

// Refuses, before any call, a job whose worst case would take the key past its hourly limit.
// A ledger that can't be read lets the job run.
void check_call_budget(
    call_ledger& ledger, const search_request& request, const job_reporter& reporter)
{
    const call_clock::time_point now = call_clock::now();
    const std::optional<std::vector<call_clock::time_point>> recent
        = read_recent_calls(ledger, now);
    if (!recent)
        return;
    const call_budget budget
        = weigh_call_budget(*recent, count_worst_case_calls(request.per_page_text), now);
    if (budget.fits)
        return;
    call_budget_exceeded refusal(budget);
    reporter.print_line(refusal.what());
    throw refusal;
}

// Writes the job's last calls and tells the caller where the key's hour stands.
void close_call_ledger(call_ledger& ledger, const job_reporter& reporter)
{
    const call_clock::time_point now = call_clock::now();
    write_pending_calls(ledger, now);
    const std::optional<std::vector<call_clock::time_point>> recent
        = read_recent_calls(ledger, now);
    if (!ledger.failure.empty())
        reporter.print_line("The calls made with this key could not be counted: " + ledger.failure);
    if (reporter.show_call_budget)
        reporter.show_call_budget(
            recent ? std::optional<std::size_t>(recent->size()) : std::nullopt);
}

void gather_counted_photos(const job_settings& settings, job_state& job, job_folder_lock& lock,
    const api_credentials& credentials, call_ledger& ledger)
{
    flickr_client client
        = create_flickr_client(credentials, settings.endpoints, settings.transport, &ledger);
    job.request = settings.read_search_request();
    check_call_budget(ledger, job.request, settings.reporter);
    job.term_on_disk = convert_term_to_file_name(job.request.query);
    job.base_path = build_base_path(job.term_on_disk);

    if (settings.reporter.show_searching)
        settings.reporter.show_searching(job.request.query);
    nlohmann::json photos = search_photos(client, job.request, settings.reporter.between_transfers);
    if (!std::filesystem::exists(job.base_path))
        std::filesystem::create_directories(job.base_path);
    // Held until the workbook is written: two jobs in one folder would replace each other's
    // files name by name.
    lock = lock_job_folder(job.base_path);
    if (lock.descriptor >= 0)
        remove_stale_temporary_files(job.base_path, job.term_on_disk);
    job.result_count = photos.size();

    run_photo_loop(settings, client, job, photos);
}

// The job up to the end of its photo loop, gathered into job as it goes; false when no
// credentials are stored. Its calls reach the ledger however it ends.
bool gather_photos(const job_settings& settings, job_state& job, job_folder_lock& lock)
{
    settings.reporter.print_line("Downloading images...");
    std::optional<api_credentials> credentials = load_stored_credentials(settings.reporter);
    if (!credentials)
        return false;
    call_ledger ledger = open_call_ledger(credentials->api_key);
    try {
        gather_counted_photos(settings, job, lock, *credentials, ledger);
    } catch (...) {
        close_call_ledger(ledger, settings.reporter);
        throw;
    }
    close_call_ledger(ledger, settings.reporter);
    return true;
}

std::filesystem::path build_workbook_path(const job_state& job)
{
    return job.base_path / (job.term_on_disk + "_details.xlsx");
}

// The workbook, then the credits page beside it; returns the page's path.
std::filesystem::path write_credits(const job_state& job)
{
    write_details_workbook(job.image_details, build_workbook_path(job));
    std::filesystem::path page = build_credits_page_path(job.base_path, job.term_on_disk);
    write_credits_page(job.request.query, job.image_details, page);
    return page;
}

}

job_stopped::job_stopped(const std::exception& cause, const job_state& job)
    : std::runtime_error(cause.what())
    , cause_text(describe_failure_cause(cause))
    , position(job.results_handled + 1)
    , result_count(job.result_count)
    , credits_kept(job.image_details.size())
{
}

call_budget_exceeded::call_budget_exceeded(const call_budget& budget)
    : std::runtime_error(describe_budget_refusal(budget))
    , budget(budget)
{
}

std::optional<job_state> collect_photos(const job_settings& settings)
{
    job_state job;
    job_folder_lock lock;
    if (!gather_photos(settings, job, lock))
        return std::nullopt;
    return job;
}

void finish_download_job(const job_state& job, const job_reporter& reporter)
{
    write_credits(job);
    reporter.print_line("Downloaded " + count_images(job.image_details.size()) + " of "
        + job.request.query + " and saved details in Excel.");
}

std::optional<job_state> download_images(const job_settings& settings)
{
    job_state job;
    job_folder_lock lock;
    try {
        if (!gather_photos(settings, job, lock))
            return std::nullopt;
    } catch (const std::exception& failure) {
        // A job that had saved no photo's credits ends as it always has.
        if (job.image_details.empty())
            throw;
        // The job did not complete, so there is no closing line; but the credits already
        // fetched are what the saved photos need to be used, and are kept.
        job_stopped stopped(failure, job);
        stopped.credits_page = write_credits(job);
        throw stopped;
    }
    finish_download_job(job, settings.reporter);
    return job;
}

// Both messages count the images actually saved; the number typed is only what was asked for.
std::string describe_completion(const job_state& job)
{
    std::size_t saved = job.image_details.size();
    std::string text = "Downloaded " + count_images(saved) + " of " + job.request.query
        + " and saved them into the downloaded_images folder.";
    if (job.result_count > saved)
        text += " " + count_images(job.result_count - saved)
            + " could not be downloaded; see download_errors.log.";
    return text;
}

std::string describe_call_budget(std::optional<std::size_t> calls_last_hour)
{
    if (!calls_last_hour)
        return "Calls made with this key in the last hour: unknown, as they could not be counted";
    return "This key has made " + format_count(*calls_last_hour)
        + " calls to Flickr in the last hour, of about " + format_count(calls_allowed_per_hour);
}

std::string describe_job_failure(const std::exception& failure)
{
    const auto* stopped = dynamic_cast<const job_stopped*>(&failure);
    std::string text = !stopped ? describe_failure_cause(failure)
                                : "Stopped at result " + std::to_string(stopped->position) + " of "
            + std::to_string(stopped->result_count) + ": " + stopped->cause_text
            + ". The credits of the " + count_images(stopped->credits_kept)
            + " saved before it are in the workbook.";
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}
