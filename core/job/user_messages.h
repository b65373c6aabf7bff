// Every text the user reads: progress and status lines, boxes, failures and the log's records.
#pragma once

#include "core/flickr/call_ledger.h"
#include "core/job/job_types.h"
#include "core/disk/choices_store.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

// A count as the status lines show it, grouped by thousands: 3,600.
std::string format_count(std::size_t count);

// The window's two choices as it offers them: "Any licence", "Creative Commons or public
// domain", "Commercial use allowed", "Commercial use and changes allowed"; "500 px" to "1024 px".
std::string describe_licence_choice(licence_choice choice);
std::string describe_image_size(image_size size);
// The credits page's line on what the search asked for: "Licences: Any licence · Size: 500 px",
// then the options off their defaults: " · Tags: cat (all) · Newest uploads".
std::string describe_search_choices(const search_request& request);

// An order as the dialog lists it and the options' line names it.
std::string describe_search_order(search_order order);
// The options that differ from their defaults, in one line: "Tags: cat, kitten (all) · Uploaded
// 2024-01-01 to 2025-12-31 · Newest uploads · Fewer calls"; empty when every option is at its
// default.
std::string describe_search_options(const search_options& options);
// Why the dialog refuses a set of options, with what to do.
std::string describe_option_problem(option_problem problem);
// The dialog's refusal of a date that is no ISO date; field names the date, such as "Uploaded
// from".
std::string describe_unreadable_date(const std::string& field, const std::string& typed);

// The line start-up prints for a remembered choice whose stored value this version doesn't know,
// and the lines for remembered choices that could not be read or written.
std::string describe_dropped_choice(const stored_choice& row);
std::string describe_choices_not_read(const std::string& reason);
std::string describe_choices_not_saved(const std::string& reason);
// The job file and the manifest, written as the job starts and after each page, could not be.
std::string describe_progress_not_written(const std::string& reason);

// The lines a job prints on standard output, in the order it prints them.
std::string describe_job_start();
std::string describe_no_key_line();
std::string describe_image_progress(std::size_t image_number);
std::string describe_closing_line(const job_outcome& job);
// A job refused because another program held the key's file locked past the wait for it.
std::string describe_busy_ledger();
// At a job's start when its worst case could not be reserved, and at its end when its calls
// could not be written.
std::string describe_unguarded_budget(const std::string& ledger_failure);
std::string describe_unwritten_calls(const call_count& count, const std::string& ledger_failure);

// The earlier workbooks and pages that credit photos still in the folder, as the credits page's
// note, which names each, and as the line the status band and standard output show, which names
// the newest; both empty when nothing was kept.
std::string describe_kept_credits_note(const kept_credits& kept);
std::string describe_kept_credits_line(const kept_credits& kept);

// The box a job shows when no credentials are stored.
std::string describe_no_key_box_title();
std::string describe_no_key_box_text();

// The window's status lines while a job runs and after it ends.
std::string describe_searching(const std::string& query);
std::string describe_downloading(std::size_t position, std::size_t result_count);
// "Saved 48 of 50 images in …", naming the licences asked for when the search named any, and
// after the folder, in brackets, the search's options off their defaults.
std::string describe_saved_line(const job_outcome& job);
// "Stopped at your request: saved 12 of 50 images in …", for a job whose stop was asked for.
std::string describe_stopped_line(const job_outcome& job);
// What START reads while its job runs, since pressing it then stops the job.
std::string describe_stop_button();
// Empty when every result was saved and none was ignored. Results outside the licence choice are
// counted apart from the ones that could not be downloaded.
std::string describe_skipped_line(const job_outcome& job);
std::string describe_ignored_results(const job_outcome& job);
std::string describe_no_key_status();
std::string describe_key_not_saved(const std::exception& failure);
std::string describe_key_saved();

// The title and the text of the "Download Complete" box that closes a job.
std::string describe_completion_title();
std::string describe_completion(const job_outcome& job);

// Why a job can't lock its folder: another job holds it, or the lock itself failed.
std::string describe_folder_in_use(const std::filesystem::path& base_path);
std::string describe_folder_not_locked(
    const std::filesystem::path& base_path, const std::string& reason);

// While a job waits for the key's hourly budget: "Waiting for the key's hourly budget: goes on
// at 05:12 · 1,234 of 4,000 saved".
std::string describe_waiting_for_budget(call_clock::time_point until, call_clock::time_point now,
    std::size_t saved, std::size_t number);

// As a job goes on with the earlier, unfinished job of the same term, number and choices: "Going
// on with the earlier job: 1,234 photos already saved".
std::string describe_going_on_with_earlier_job(std::size_t photos_kept);

// As a job starts walking an upload-date window: "Searching photos uploaded from 2024-03-01 to
// 2024-06-30", the dates in UTC.
std::string describe_window_walked(long long first, long long last);

// While the image host's fetches pause after its 429s: "Flickr's image server asked us to slow
// down: going on at 05:12:30", the local time to the second, since a pause lasts seconds.
std::string describe_image_host_pause(call_clock::time_point until, call_clock::time_point now);

// On the console at the turn of a photo whose image was answered 429: it is not yet logged, as it
// is fetched again at the end of the job.
std::string describe_limited_photo_put_off(const std::string& img_url);

// As the photos the image host turned away are fetched again, before the closing files.
std::string describe_limited_photos_fetched_again(std::size_t photos);

// What the log adds to the cause of a photo answered 429 again when fetched at the job's end.
std::string describe_limited_again();

// Why a job was refused before any call: a number of images it can't ask for.
std::string describe_number_refused();

// Why a job was refused before any call: the key's hour, the job's need and when it fits.
std::string describe_budget_refusal(const call_budget& budget);

// How many calls the key has made in the last hour, of about how many, for the status line; or
// that the budget is not guarded, when the ledger could not take the calls.
std::string describe_call_budget(const call_count& count);

// A one-line form of a failure that ended a job, for the window's status line.
std::string describe_job_failure(const std::exception& failure);

// The record download_errors.log keeps of a photo that could not be saved: its first line names
// the photo, the lines after it the failure's kind, its step and its cause.
std::string describe_logged_failure(const photo_failure& failure);
// The cause logged for a photo whose licence the licence choice leaves out, naming the licence:
// "not under the licences chosen: All Rights Reserved"; from_details when the photo's details
// gave the licence after its search record named none or another.
std::string describe_outside_licence_choice(long long license_id, bool from_details);

// The cause's addition for a body that is no image, naming the image host's status unless it
// was a success or no reply came.
std::string describe_image_status(long status);
