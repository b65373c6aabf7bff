#include "core/download_job.h"

#include "core/credentials_store.h"
#include "core/credits_page.h"
#include "core/details_workbook.h"
#include "core/file_names.h"
#include "core/flickr_client.h"
#include "core/job_folder.h"
#include "core/photo_loop.h"

#include <nlohmann/json.hpp>

namespace {

std::string count_images(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " image" : " images");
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
    const auto* call = dynamic_cast<const service_error*>(&failure);
    if (!call)
        return std::string("The job stopped: ") + failure.what();
    // Flickr's code 100 is its answer to a key it doesn't know or no longer accepts.
    if (call->refusal && call->refusal->code == "100")
        return "Flickr refused the key: " + call->refusal->message;
    if (call->refusal)
        return "Flickr refused " + name_call(call->method) + ": " + call->refusal->message
            + " (code " + call->refusal->code + ")";
    if (call->transfer_failed)
        return "Could not reach Flickr for " + name_call(call->method) + ": " + call->cause;
    return "Flickr's answer to " + name_call(call->method) + " could not be read: " + call->cause;
}

// The job up to the end of its photo loop, gathered into job as it goes; false when no
// credentials are stored.
bool gather_photos(const job_settings& settings, job_state& job, job_folder_lock& lock)
{
    settings.reporter.print_line("Downloading images...");
    std::optional<api_credentials> credentials = load_stored_credentials(settings.reporter);
    if (!credentials)
        return false;

    flickr_client client
        = create_flickr_client(*credentials, settings.endpoints, settings.transport);
    job.request = settings.read_search_request();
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
