#include "core/job/download_job.h"

#include "core/disk/credentials_store.h"
#include "core/disk/credits_page.h"
#include "core/disk/details_workbook.h"
#include "core/disk/durable_files.h"
#include "core/job/earlier_job.h"
#include "core/disk/file_names.h"
#include "core/flickr/flickr_client.h"
#include "core/disk/job_folder.h"
#include "core/job/job_record.h"
#include "core/flickr/photo_count.h"
#include "core/disk/photo_manifest.h"
#include "core/job/photo_loop.h"
#include "core/job/search_walk.h"
#include "core/job/user_messages.h"
#include "core/disk/choices_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

namespace {

// A ledger that another program holds locked can't tell what the key's hour holds.
void refuse_if_ledger_busy(const call_budget& budget, const job_reporter& reporter)
{
    if (!budget.ledger_busy)
        return;
    call_budget_exceeded refusal(budget, describe_busy_ledger());
    reporter.print_line(refusal.what());
    throw refusal;
}

// Reserves a job's worst case when it fits beside the key's hour, and returns false; a job that
// doesn't fit goes at the key's pace instead, reserving a page at a time, and true is returned.
// A ledger that another program holds locked refuses the job; one that can't be written lets the
// job run when this process's own calls leave room.
bool check_call_budget(call_ledger& ledger, std::size_t worst_case, const job_reporter& reporter)
{
    const call_budget budget = reserve_call_budget(ledger, worst_case);
    refuse_if_ledger_busy(budget, reporter);
    if (!budget.guarded)
        reporter.print_line(describe_unguarded_budget(ledger.failure));
    return !budget.fits;
}

// Before each page of a job at the key's pace: the calls of the page's photos reserved in place
// of the last page's, once the key's hour has room for them.
void reserve_next_page(const job_settings& settings, call_ledger& ledger, const job_outcome& job,
    const search_walk& walk)
{
    const std::size_t photos_left = job.count.photos - std::min(job.count.photos, walk.handed_out);
    const std::size_t calls = 1 + 2 * std::min(photos_left, most_results_per_page);
    for (;;) {
        if (ledger.reservation != 0)
            ledger.unreleased.push_back(std::exchange(ledger.reservation, 0));
        const call_budget budget = reserve_call_budget(ledger, calls);
        refuse_if_ledger_busy(budget, settings.reporter);
        if (budget.fits)
            return;
        const std::string line = describe_waiting_for_budget(
            budget.fits_at, budget.weighed_at, job.image_details.size(), job.count.photos);
        settings.reporter.print_line(line);
        settings.reporter.show_status_line(line);
        wait_for_job_clock(settings, budget.fits_at);
    }
}

// Writes the job's last calls and tells the caller where the key's hour stands.
void report_call_count(call_ledger& ledger, const job_reporter& reporter)
{
    const call_count count = close_call_ledger(ledger);
    if (count.calls_unwritten > 0)
        reporter.print_line(describe_unwritten_calls(count, ledger.failure));
    reporter.show_call_budget(count);
}

// The number typed, read once for the budget and the walk; a number out of range is refused
// before any call.
photo_count read_number_typed(const search_request& request, const job_reporter& reporter)
{
    const std::optional<photo_count> count = read_photo_count(request.per_page_text);
    if (count)
        return *count;
    number_refused refusal(describe_number_refused());
    reporter.print_line(refusal.what());
    throw refusal;
}

long long read_unix_time(const job_settings& settings)
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        settings.read_clock().time_since_epoch())
        .count();
}

// What the job file tells of the walk.
void note_walk(job_outcome& job, const search_walk& walk)
{
    job.pages_walked = walk.pages_walked;
    job.duplicates = walk.duplicates;
}

// The manifest of the photos saved so far, then the job file as it stands, which a job that goes
// on with this one reads first: a job killed before the next page leaves what it needs. A folder
// that can't take them fails the photos too, which the job logs and the closing stage reports,
// so the job goes on.
void write_job_so_far(const job_settings& settings, job_outcome& job, const search_walk& walk)
{
    note_walk(job, walk);
    order_saved_photos(job);
    try {
        write_photo_manifest(job.image_details, job.saved_files,
            build_manifest_path(job.base_path, job.term_on_disk));
        write_job_record(job, {}, job.read_clock());
    } catch (const std::exception& failure) {
        settings.reporter.print_line(describe_progress_not_written(failure.what()));
    }
}

// An earlier unfinished job of the same search is gone on with: its photos that are still as it
// saved them count towards the number, and only the calls left are reserved.
std::optional<earlier_job> look_for_earlier_job(
    const job_settings& settings, const job_outcome& job)
{
    if (!std::filesystem::is_directory(job.base_path))
        return std::nullopt;
    return find_earlier_job(job, settings.endpoints, [&settings] { stop_if_requested(settings); });
}

// The earlier job's photos taken in, the user told, and the job's files as it starts.
void start_job_files(const job_settings& settings, job_outcome& job, const search_walk& walk,
    std::optional<earlier_job>& earlier)
{
    if (earlier) {
        take_earlier_photos(job, std::move(*earlier));
        const std::string line = describe_going_on_with_earlier_job(job.earlier.kept);
        settings.reporter.print_line(line);
        settings.reporter.show_status_line(line);
    }
    write_job_so_far(settings, job, walk);
    job.files_started = true;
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

// The job's folder made, locked and cleared of what a killed job left.
void lock_and_clear_folder(const job_outcome& job, job_folder_lock& lock)
{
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
}

// With the key's calls counted: the search, the job's folder locked and cleared of stale files,
// then the photo loop.
void search_and_run_photo_loop(const job_settings& settings, job_outcome& job,
    job_folder_lock& lock, const api_credentials& credentials, call_ledger& ledger)
{
    flickr_client client
        = create_flickr_client(credentials, settings.endpoints, settings.transport, &ledger);
    job.request = settings.read_search_request();
    job.count = read_number_typed(job.request, settings.reporter);
    job.term_on_disk = convert_term_to_file_name(job.request.query);
    job.base_path = build_base_path(job.term_on_disk);
    std::optional<earlier_job> earlier = look_for_earlier_job(settings, job);
    const std::size_t kept = earlier ? earlier->photos.kept : 0;
    const bool paced = check_call_budget(
        ledger, count_worst_case_calls(job.count) - 2 * kept, settings.reporter);
    remember_choices(job.request, settings.reporter);

    job.read_clock = settings.read_clock;
    job.started_at = settings.read_clock();
    stop_if_requested(settings);
    settings.reporter.show_searching(job.request.query);
    search_walk walk = start_search_walk(job.count, read_unix_time(settings));
    if (earlier)
        skip_photos_saved_before(walk, std::move(earlier->kept_ids));
    const std::function<void()> before_page = [&settings, &ledger, &job, &walk, paced] {
        if (job.files_started)
            write_job_so_far(settings, job, walk);
        if (paced)
            reserve_next_page(settings, ledger, job, walk);
    };
    // Nothing else is in flight yet.
    fetch_first_page(walk,
        make_page_fetcher(
            settings, client, job.request, [](transfer_id) {}, before_page));
    job.results_ignored = walk.results_ignored;
    if (job.results_ignored > 0)
        settings.reporter.print_line(describe_ignored_results(job));
    lock_and_clear_folder(job, lock);
    job.result_count = walk.expected;
    start_job_files(settings, job, walk, earlier);

    stop_if_requested(settings);
    try {
        run_photo_loop(settings, client, job, walk, before_page, paced);
    } catch (...) {
        note_walk(job, walk);
        order_saved_photos(job);
        throw;
    }
    note_walk(job, walk);
    order_saved_photos(job);
    // A walk of many pages finds as many photos as it finds, which may be fewer than asked for.
    job.result_count = walk.handed_out;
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
void write_credits(const job_outcome& job, kept_credits& kept, const job_ending& ending)
{
    const std::filesystem::path workbook = build_workbook_path(job);
    const std::filesystem::path page = build_credits_page_path(job.base_path, job.term_on_disk);
    kept = keep_earlier_credits(workbook, page, job.term_on_disk, job.placed_names);
    write_details_workbook(job.image_details, workbook);
    write_photo_manifest(
        job.image_details, job.saved_files, build_manifest_path(job.base_path, job.term_on_disk));
    write_job_record(job, ending, job.read_clock());
    write_credits_page(job.request.query, job.image_details, job.saved_files, page,
        describe_kept_credits_note(kept), describe_search_choices(job.request));
}

// A job that failed before it saved a photo's credits leaves its job file saying so, when it had
// written one; what failed stays the failure the user hears of.
void note_failed_job(const job_outcome& job, const std::exception& failure) noexcept
{
    if (!job.files_started)
        return;
    try {
        write_job_record(job, { .state = "stopped", .failure = failure.what() }, job.read_clock());
    } catch (const std::exception&) {
    }
}

// The caller's hook with the stop checked each time it runs: the job spends most of its time
// waiting on the network, and a stop found there ends the transfers in flight at once.
job_settings check_stop_while_waiting(const job_settings& settings)
{
    job_settings checked = settings;
    checked.between_transfers = [hook = settings.between_transfers, stop = settings.stop] {
        if (stop.stop_requested())
            throw job_stop_requested();
        hook();
    };
    return checked;
}

// The job up to the end of its photo loop, false when no key is stored; a stop asked for ends it
// there, as stopped, with what it saved so far in job.
bool run_job_to_its_loops_end(const job_settings& settings, job_outcome& job, job_folder_lock& lock)
{
    try {
        return run_job_if_key_stored(settings, job, lock);
    } catch (const job_stop_requested&) {
        job.stopped = true;
        return true;
    }
}

}

std::optional<job_outcome> download_images_without_closing(const job_settings& caller_settings)
{
    const job_settings settings = check_stop_while_waiting(caller_settings);
    job_outcome job;
    job_folder_lock lock;
    if (!run_job_to_its_loops_end(settings, job, lock))
        return std::nullopt;
    return job;
}

kept_credits finish_download_job(const job_outcome& job, const job_reporter& reporter)
{
    kept_credits kept;
    try {
        write_credits(job, kept, { .state = job.stopped ? "stopped" : "completed", .failure = {} });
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

std::optional<job_outcome> download_images(const job_settings& caller_settings)
{
    const job_settings settings = check_stop_while_waiting(caller_settings);
    job_outcome job;
    job_folder_lock lock;
    try {
        if (!run_job_to_its_loops_end(settings, job, lock))
            return std::nullopt;
    } catch (const std::exception& failure) {
        // A job that had saved no photo's credits ends as it always has, its job file telling how.
        if (job.image_details.empty()) {
            note_failed_job(job, failure);
            throw;
        }
        // The job did not complete, so there is no closing line; but the credits already
        // fetched are what the saved photos need to be used, and are kept.
        job_stopped stopped(failure, std::current_exception(), job);
        try {
            write_credits(
                job, stopped.kept_earlier, { .state = "stopped", .failure = failure.what() });
            stopped.credits_page = build_credits_page_path(job.base_path, job.term_on_disk);
        } catch (const std::exception& closing) {
            // What stopped the job stays first; the credits that could not be written follow.
            stopped.closing_failure = closing.what();
        }
        throw stopped;
    }
    if (job.stopped) {
        settings.reporter.print_line(describe_stopped_line(job));
        // Stopped before the photo loop: nothing was saved, and the folder is left as it was.
        if (job.result_count == 0)
            return job;
    }
    job.kept_earlier = finish_download_job(job, settings.reporter);
    job.credits_written = true;
    return job;
}
