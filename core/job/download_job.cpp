#include "core/job/download_job.h"

#include "core/disk/credentials_store.h"
#include "core/disk/credits_page.h"
#include "core/disk/details_workbook.h"
#include "core/disk/durable_files.h"
#include "core/disk/file_names.h"
#include "core/flickr/flickr_client.h"
#include "core/disk/job_folder.h"
#include "core/job/photo_loop.h"
#include "core/job/user_messages.h"
#include "core/disk/choices_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Refuses, before any call, a job whose worst case would take the key past its hourly limit,
// and otherwise reserves it. A ledger that another program holds locked refuses the job too; one
// that can't be written lets the job run when this process's own calls leave room for it.
void check_call_budget(
    call_ledger& ledger, const search_request& request, const job_reporter& reporter)
{
    const call_budget budget
        = reserve_call_budget(ledger, count_worst_case_calls(request.per_page_text));
    if (budget.ledger_busy) {
        call_budget_exceeded refusal(budget, describe_busy_ledger());
        reporter.print_line(refusal.what());
        throw refusal;
    }
    if (!budget.guarded)
        reporter.print_line(describe_unguarded_budget(ledger.failure));
    if (budget.fits)
        return;
    call_budget_exceeded refusal(budget, describe_budget_refusal(budget));
    reporter.print_line(refusal.what());
    throw refusal;
}

// Writes the job's last calls and tells the caller where the key's hour stands.
void report_call_count(call_ledger& ledger, const job_reporter& reporter)
{
    const call_count count = close_call_ledger(ledger);
    if (count.calls_unwritten > 0)
        reporter.print_line(describe_unwritten_calls(count, ledger.failure));
    reporter.show_call_budget(count);
}

// A reply may list more results than were asked for; the budget was weighed for the number
// asked, so the rest are never handled.
void drop_results_past_the_number(nlohmann::json& photos, job_outcome& job)
{
    const std::size_t allowed = count_results_allowed(job.request.per_page_text);
    if (photos.size() <= allowed)
        return;
    job.results_ignored = photos.size() - allowed;
    photos.erase(photos.begin() + static_cast<std::ptrdiff_t>(allowed), photos.end());
}

// The choices are kept as the job starts, once its calls are reserved, so that the next start of
// the program offers them; a store that can't take them costs the job nothing.
void remember_choices(const search_request& request, const job_reporter& reporter)
{
    try {
        save_remembered_choices(
            { .licences = request.licences, .size = request.size, .options = request.options });
    } catch (const std::exception& failure) {
        reporter.print_line(describe_choices_not_saved(failure.what()));
    }
}

// With the key's calls counted: the search, the job's folder locked and cleared of stale files,
// then the photo loop.
void search_and_run_photo_loop(const job_settings& settings, job_outcome& job,
    job_folder_lock& lock, const api_credentials& credentials, call_ledger& ledger)
{
    flickr_client client
        = create_flickr_client(credentials, settings.endpoints, settings.transport, &ledger);
    job.request = settings.read_search_request();
    check_call_budget(ledger, job.request, settings.reporter);
    remember_choices(job.request, settings.reporter);
    job.term_on_disk = convert_term_to_file_name(job.request.query);
    job.base_path = build_base_path(job.term_on_disk);

    settings.reporter.show_searching(job.request.query);
    nlohmann::json photos = search_photos(client, job.request, settings.between_transfers);
    drop_results_past_the_number(photos, job);
    if (job.results_ignored > 0)
        settings.reporter.print_line(describe_ignored_results(job));
    if (!std::filesystem::exists(job.base_path))
        std::filesystem::create_directories(job.base_path);
    // Held until the workbook is written: two jobs in one folder would replace each other's
    // files name by name.
    lock = lock_job_folder(job.base_path);
    if (lock.lock_error == EWOULDBLOCK)
        throw std::runtime_error(describe_folder_in_use(job.base_path));
    if (lock.lock_error != 0)
        throw std::runtime_error(
            describe_folder_not_locked(job.base_path, std::strerror(lock.lock_error)));
    if (lock.descriptor >= 0)
        remove_stale_temporary_files(job.base_path, job.term_on_disk);
    job.result_count = photos.size();

    run_photo_loop(settings, client, job, photos);
}

// The job up to the end of its photo loop, filling the caller's job as it goes, so that a
// failure leaves behind what was gathered before it; false when no credentials are stored. Its
// calls reach the ledger however it ends.
bool run_job_if_key_stored(const job_settings& settings, job_outcome& job, job_folder_lock& lock)
{
    settings.reporter.print_line(describe_job_start());
    std::optional<api_credentials> credentials = load_stored_credentials();
    if (!credentials) {
        settings.reporter.print_line(describe_no_key_line());
        settings.reporter.show_warning(describe_no_key_box_title(), describe_no_key_box_text());
        return false;
    }
    call_ledger ledger = open_call_ledger(credentials->api_key, settings.read_clock);
    try {
        search_and_run_photo_loop(settings, job, lock, *credentials, ledger);
    } catch (...) {
        report_call_count(ledger, settings.reporter);
        throw;
    }
    report_call_count(ledger, settings.reporter);
    return true;
}

std::filesystem::path build_workbook_path(const job_outcome& job)
{
    return job.base_path / (job.term_on_disk + "_details.xlsx");
}

// The earlier workbook and page kept where they may hold the only credits of photos that stay in
// the folder, then the workbook and the credits page beside it. kept tells what was kept also
// when a write after it fails.
void write_credits(const job_outcome& job, kept_credits& kept)
{
    const std::filesystem::path workbook = build_workbook_path(job);
    const std::filesystem::path page = build_credits_page_path(job.base_path, job.term_on_disk);
    kept = keep_earlier_credits(workbook, page, job.term_on_disk, job.placed_names);
    write_details_workbook(job.image_details, workbook);
    write_credits_page(job.request.query, job.image_details, page, describe_kept_credits_note(kept),
        describe_search_choices(job.request));
}

}

std::optional<job_outcome> download_images_without_closing(const job_settings& settings)
{
    job_outcome job;
    job_folder_lock lock;
    if (!run_job_if_key_stored(settings, job, lock))
        return std::nullopt;
    return job;
}

kept_credits finish_download_job(const job_outcome& job, const job_reporter& reporter)
{
    kept_credits kept;
    try {
        write_credits(job, kept);
    } catch (const std::exception& failure) {
        credits_not_written not_written(failure, job);
        not_written.kept_earlier = kept;
        // A folder that takes no file fails every photo and then the credits; the failure of the
        // credits alone would hide that.
        not_written.folder_failure = find_folder_write_error(job.base_path);
        throw not_written;
    }
    reporter.print_line(describe_closing_line(job));
    const std::string kept_line = describe_kept_credits_line(kept);
    if (!kept_line.empty())
        reporter.print_line(kept_line);
    return kept;
}

std::optional<job_outcome> download_images(const job_settings& settings)
{
    job_outcome job;
    job_folder_lock lock;
    try {
        if (!run_job_if_key_stored(settings, job, lock))
            return std::nullopt;
    } catch (const std::exception& failure) {
        // A job that had saved no photo's credits ends as it always has.
        if (job.image_details.empty())
            throw;
        // The job did not complete, so there is no closing line; but the credits already
        // fetched are what the saved photos need to be used, and are kept.
        job_stopped stopped(failure, std::current_exception(), job);
        try {
            write_credits(job, stopped.kept_earlier);
            stopped.credits_page = build_credits_page_path(job.base_path, job.term_on_disk);
        } catch (const std::exception& closing) {
            // What stopped the job stays first; the credits that could not be written follow.
            stopped.closing_failure = closing.what();
        }
        throw stopped;
    }
    job.kept_earlier = finish_download_job(job, settings.reporter);
    return job;
}
