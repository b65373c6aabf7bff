/*
 * Builds the English texts a job shows or logs from its request, outcome, counts, times and
 * failures. The functions only return text, and the longer lines are put together from smaller
 * phrases, so that the options, for example, read the same before a job and in its saved line.
 * Phrases that may be empty bring their own leading blank or joiner, which lets callers append
 * them untested. Failures are told apart by their dynamic type: describe_job_failure unwraps what
 * stopped a job, words it by cause and flattens it to one line, while a photo's log entry is
 * deliberately several lines long.
 */
#include "core/job/user_messages.h"

#include "core/flickr/flickr_client.h"
#include "core/flickr/search_options.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

// Puts a comma between groups of three digits, counted from the right.
std::string format_count(std::size_t count)
{
    const std::string digits = std::to_string(count);
    std::string text;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // A comma goes in where the digits still to come are a multiple of three: for 12345 that
        // is at index 2, with three left, giving "12,345". Index 0 is left out, or 123 would
        // become ",123".
        if (index > 0 && (digits.size() - index) % 3 == 0)
            text += ',';
        text += digits[index];
    }
    return text;
}

namespace {

// Uses localtime_r, which fills the caller's own struct, so that threads don't overwrite each
// other's result as they could with localtime's shared one. Callers that need a time rounded up
// must do so before the call.
std::tm to_local_time(call_clock::time_point when)
{
    std::time_t seconds = call_clock::to_time_t(when);
    std::tm local {};
    localtime_r(&seconds, &local);
    return local;
}

// The local time of day, rounded up to the minute so that the job fits by then, with its date
// when that is not the day of now.
std::string format_time_fitting(call_clock::time_point when, call_clock::time_point now)
{
    // Up to the next whole minute, also from a fraction of a second past one.
    const std::tm local = to_local_time(std::chrono::ceil<std::chrono::minutes>(when));
    // Now is left unrounded, as only its day is used. The day is compared after the other time was
    // rounded: 23:59:20 today becomes 00:00 tomorrow, and so is shown with tomorrow's date.
    const std::tm today = to_local_time(now);
    char text[32] = {};
    // The day of the year alone would take the same day of two different years for one, so the
    // year is compared too.
    const bool same_day = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, same_day ? "%H:%M" : "%H:%M on %Y-%m-%d", &local);
    return text;
}

// Only exactly 1 takes the singular; 0 reads "0 calls".
std::string count_calls(std::size_t count)
{
    return format_count(count) + (count == 1 ? " call" : " calls");
}

// Each job kept a workbook and its page, newest first in both lists.
bool is_kept_in_pairs(const kept_credits& kept)
{
    // Two empty lists also count as pairs, so has_kept_files must be asked before the first file
    // of either list is taken.
    return kept.workbooks.size() == kept.pages.size();
}

// Every kept file's name, such as "b.xlsx, b.html, a.xlsx and a.html": newest first, each
// workbook beside its page where every one has its page, otherwise the workbooks first. They lie
// beside the new ones.
std::string name_kept_files(const kept_credits& kept)
{
    std::vector<std::string> names;
    // Equal lengths make the shared index valid in both lists, and the inner loop puts each
    // workbook just before its page.
    if (is_kept_in_pairs(kept)) {
        for (std::size_t index = 0; index < kept.workbooks.size(); ++index)
            for (const auto* files : { &kept.workbooks, &kept.pages })
                names.push_back((*files)[index].filename().string());
    } else {
        for (const auto* files : { &kept.workbooks, &kept.pages })
            for (const std::filesystem::path& file : *files)
                names.push_back(file.filename().string());
    }
    std::string joined;
    // Index 0 is tested first because a single name is also the last one and would otherwise begin
    // with " and ". Three names a, b and c give "a, b and c".
    for (std::size_t index = 0; index < names.size(); ++index)
        joined += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + names[index];
    return joined;
}

bool has_kept_files(const kept_credits& kept)
{
    return !kept.workbooks.empty() || !kept.pages.empty();
}

// The text on one line: a failure's own text may hold line breaks, which a status line can't.
std::string flatten_lines(std::string text)
{
    // Each break is replaced by one blank, so the length stays the same and a "\r\n" leaves two
    // blanks.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// Gives the words that stand for a method inside a failure's sentence; a method without words of
// its own is named as it is.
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

}

std::string describe_licence_choice(licence_choice choice)
{
    // There is no default case, so a compiler can warn when a new choice lacks its words. The
    // plain choice leaves the switch for the last return, which also answers a value that matches
    // no case.
    switch (choice) {
    case licence_choice::any:
        break;
    case licence_choice::creative_commons_or_public_domain:
        return "Creative Commons or public domain";
    case licence_choice::commercial_use:
        return "Commercial use allowed";
    case licence_choice::commercial_use_and_changes:
        return "Commercial use and changes allowed";
    }
    return "Any licence";
}

std::string describe_image_size(image_size size)
{
    switch (size) {
    case image_size::px500:
        break;
    case image_size::px640:
        return "640 px";
    case image_size::px800:
        return "800 px";
    case image_size::px1024:
        return "1024 px";
    }
    return "500 px";
}

// A request with everything at its default reads "Licences: Any licence · Size: 500 px"; the
// options add a further dot only when they have something to say.
std::string describe_search_choices(const search_request& request)
{
    // The middle dot, U+00B7, in UTF-8. The search's options follow when any is off its default.
    const std::string options = describe_search_options(request.options);
    return "Licences: " + describe_licence_choice(request.licences) + " \xC2\xB7 Size: "
        + describe_image_size(request.size) + (options.empty() ? "" : " \xC2\xB7 " + options);
}

namespace {

// At least one end of the range must be set: the last return reads the to date without a test,
// relying on the caller having checked.
std::string describe_date_range(const char* name, const date_range& range)
{
    if (range.from && range.to)
        return std::string(name) + " " + format_iso_date(*range.from) + " to "
            + format_iso_date(*range.to);
    if (range.from)
        return std::string(name) + " from " + format_iso_date(*range.from);
    return std::string(name) + " until " + format_iso_date(*range.to);
}

}

// Relevance is the default order, and describe_search_options leaves it out; its words are for
// callers that name every order.
std::string describe_search_order(search_order order)
{
    switch (order) {
    case search_order::newest_uploads:
        return "Newest uploads";
    case search_order::oldest_uploads:
        return "Oldest uploads";
    case search_order::newest_taken:
        return "Newest taken";
    case search_order::most_interesting:
        return "Most interesting";
    case search_order::relevance:
        break;
    }
    return "Relevance";
}

// Collects a part for each option that is off its default and joins them with middle dots. Tags
// cat and dog, all required, with the newest uploads first give "Tags: cat, dog (all) · Newest
// uploads". The result is empty when nothing was changed, and callers test for that to leave out
// their own separator or brackets.
std::string describe_search_options(const search_options& options)
{
    std::vector<std::string> parts;
    // The split tags are tested rather than the text typed, so a text that yields no tags adds no
    // empty "Tags:" part. The tag mode is told only along with tags, as it means nothing without
    // them.
    if (const auto tags = split_tags(options.tags); !tags.empty()) {
        std::string part = "Tags: ";
        for (std::size_t index = 0; index < tags.size(); ++index)
            part += (index > 0 ? ", " : "") + tags[index];
        parts.push_back(part + (options.tag_mode == tag_match::all ? " (all)" : ""));
    }
    // Either end is enough for a part, which keeps the promise describe_date_range needs.
    if (options.uploaded.from || options.uploaded.to)
        parts.push_back(describe_date_range("Uploaded", options.uploaded));
    if (options.taken.from || options.taken.to)
        parts.push_back(describe_date_range("Taken", options.taken));
    if (options.order != search_order::relevance)
        parts.push_back(describe_search_order(options.order));
    if (options.photos_only)
        parts.push_back("Photos only");
    if (options.credits == credit_source::search)
        parts.push_back("Fewer calls");
    std::string line;
    for (const std::string& part : parts)
        line += (line.empty() ? "" : " \xC2\xB7 ") + part;
    return line;
}

// Each problem's text says both what is wrong and what to change. The tag limit is read from its
// constant, so the sentence follows the limit that is enforced.
std::string describe_option_problem(option_problem problem)
{
    switch (problem) {
    case option_problem::too_many_tags_for_all:
        return "Flickr takes at most " + std::to_string(most_tags_in_all_query)
            + " tags when a photo must have all of them: remove some tags, or choose "
              "\"Any of them\".";
    case option_problem::uploaded_in_future:
        return "The upload dates lie in the future, where no photo is yet: choose today or an "
               "earlier day.";
    case option_problem::uploaded_from_after_to:
        return "The upload dates run backwards: the from date must not come after the to date.";
    case option_problem::taken_in_future:
        return "The dates taken lie in the future, where no photo is yet: choose today or an "
               "earlier day.";
    case option_problem::taken_from_after_to:
        return "The dates taken run backwards: the from date must not come after the to date.";
    }
    return "These options can't be searched.";
}

std::string describe_unreadable_date(const std::string& field, const std::string& typed)
{
    return field + " holds \"" + typed
        + "\", which is no date: write it as year-month-day, such as 2024-01-31, or leave it "
          "empty.";
}

std::string describe_dropped_choice(const stored_choice& row)
{
    return "The remembered choice " + row.name + " holds \"" + flatten_lines(row.value)
        + "\", which this version does not know; it starts at its default.";
}

std::string describe_choices_not_read(const std::string& reason)
{
    return "The remembered choices could not be read, so every choice starts at its default: "
        + flatten_lines(reason);
}

std::string describe_progress_not_written(const std::string& reason)
{
    return "The job's progress could not be noted beside its photos, so that if it is cut short "
           "the next START may fetch some of them again: "
        + flatten_lines(reason);
}

std::string describe_choices_not_saved(const std::string& reason)
{
    return "This job's choices could not be remembered for the next start: "
        + flatten_lines(reason);
}

// A count of photos with its noun, such as "1 image" or "3 images".
static std::string count_images(std::size_t count)
{
    // Written without thousands separators, unlike format_count: ten thousand reads "10000
    // images".
    return std::to_string(count) + (count == 1 ? " image" : " images");
}

std::string describe_job_start() { return "Downloading images..."; }

std::string describe_no_key_line()
{
    return "No API credentials set.  Please set the API credentials.";
}

std::string describe_image_progress(std::size_t image_number)
{
    return "Downloading Image - " + std::to_string(image_number);
}

std::string describe_closing_line(const job_outcome& job)
{
    return "Downloaded " + count_images(job.image_details.size()) + " of " + job.request.query
        + " and saved details in Excel.";
}

std::string describe_busy_ledger()
{
    return "Not started: db/license.db, where this key's calls are counted, is busy in another "
           "program, so this job's calls could not be weighed or reserved. Try again in a moment.";
}

std::string describe_unguarded_budget(const std::string& ledger_failure)
{
    return "This job's calls could not be reserved in db/license.db, so other copies of the "
           "program can't see them: "
        + ledger_failure;
}

std::string describe_unwritten_calls(const call_count& count, const std::string& ledger_failure)
{
    return "The key's hourly budget is not guarded: " + count_calls(count.calls_unwritten)
        + " could not be written to db/license.db (" + ledger_failure
        + "). This copy of the program still counts them; other copies can't.";
}

std::string describe_kept_credits_note(const kept_credits& kept)
{
    // An empty text means there is nothing to tell, and it also keeps the wording below from
    // speaking of files that don't exist.
    if (!has_kept_files(kept))
        return {};
    // Each earlier job that still has photos here kept a workbook and its page. An older job's
    // files still list the photos a newer one saved again, so the reader is told which to trust.
    const bool one_job = std::max(kept.workbooks.size(), kept.pages.size()) == 1;
    // The longer list gives the number of jobs, since either may lack a file: one workbook without
    // a page is one job, two workbooks and one page are several. Which file to trust is said only
    // for several complete pairs, because only then do the names run newest first from start to
    // end; otherwise the pages follow after the workbooks.
    return std::string(one_job ? "Photos of an earlier job are still in this folder, so its"
                               : "Photos of earlier jobs are still in this folder, so their")
        + " credits were kept in " + name_kept_files(kept) + "."
        + (one_job || !is_kept_in_pairs(kept)
                ? ""
                : " Where two of them list a photo, the one named first holds its credit.")
        + " This page lists only this job's photos; for those, its credits replace any the kept "
          "files hold.";
}

std::string describe_kept_credits_line(const kept_credits& kept)
{
    if (!has_kept_files(kept))
        return {};
    // Short enough for the status band; the new page names every file.
    const std::string start = "Earlier credits kept in ";
    const std::size_t workbooks = kept.workbooks.size();
    // One pair reads "a.xlsx and its page"; three read "c.xlsx and 2 more workbooks, with their
    // pages".
    if (is_kept_in_pairs(kept)) {
        // The lists are of equal length here and not both empty, so there is a first workbook to
        // take.
        const std::string newest = kept.workbooks.front().filename().string();
        if (workbooks == 1)
            return start + newest + " and its page";
        return start + newest + " and " + std::to_string(workbooks - 1) + " more workbook"
            + (workbooks == 2 ? "" : "s") + ", with their pages";
    }
    const std::size_t files = workbooks + kept.pages.size();
    // Without pairs, one or two files are still short enough to name in full. Two workbooks and
    // one page make three files, so the first workbook is named with "and 2 more files".
    if (files <= 2)
        return start + name_kept_files(kept);
    // A page is named only when there is no workbook at all; taking the first of an empty list
    // would be undefined.
    const std::filesystem::path& newest
        = workbooks > 0 ? kept.workbooks.front() : kept.pages.front();
    return start + newest.filename().string() + " and " + std::to_string(files - 1) + " more files";
}

std::string describe_no_key_box_title() { return "API Credentials"; }

std::string describe_no_key_box_text()
{
    return "Please set the API credentials with Set Flickr Key, then press START again.";
}

std::string describe_searching(const std::string& query)
{
    // Ends in a horizontal ellipsis, U+2026, in UTF-8.
    return "Searching Flickr for " + query + "\xE2\x80\xA6";
}

std::string describe_downloading(std::size_t position, std::size_t result_count)
{
    return "Downloading " + std::to_string(position) + " of " + std::to_string(result_count);
}

namespace {

// How the saved line names the licences asked for; empty when the search named none.
std::string describe_saved_licences(licence_choice choice)
{
    // Each phrase begins with its own blank, so that an empty one leaves no gap in the saved line.
    switch (choice) {
    case licence_choice::any:
        break;
    case licence_choice::creative_commons_or_public_domain:
        return " with Creative Commons or public-domain licences";
    case licence_choice::commercial_use:
        return " with licences that allow commercial use";
    case licence_choice::commercial_use_and_changes:
        return " with licences that allow commercial use and changes";
    }
    return "";
}

}

namespace {

// " (Tags: cat · Newest uploads)" after the folder, or empty when every option is at its default.
std::string describe_saved_options(const search_options& options)
{
    const std::string line = describe_search_options(options);
    // The blank and the brackets are added only around a text, so a search with default options
    // ends its line at the folder.
    return line.empty() ? "" : " (" + line + ")";
}

}

// With 9 of 10 saved into a folder named out, ordered by newest uploads under any licence, this
// reads "Saved 9 of 10 images in out (Newest uploads)". The noun follows the number of results,
// not the number saved.
std::string describe_saved_line(const job_outcome& job)
{
    return "Saved " + std::to_string(job.image_details.size()) + " of "
        + count_images(job.result_count) + describe_saved_licences(job.request.licences) + " in "
        + job.base_path.string() + describe_saved_options(job.request.options);
}

std::string describe_stopped_line(const job_outcome& job)
{
    // With no results counted the other line would read "saved 0 of 0 images". A job that had
    // results but saved none still gets the numbers, such as "saved 0 of 12 images".
    if (job.result_count == 0)
        return "Stopped at your request before any image was saved";
    return "Stopped at your request: saved " + std::to_string(job.image_details.size()) + " of "
        + count_images(job.result_count) + " in " + job.base_path.string();
}

std::string describe_stop_button() { return "STOP"; }

namespace {

// The results that were neither saved nor skipped for their licence.
std::size_t count_not_downloaded(const job_outcome& job)
{
    // Of 10 results with 7 saved and 2 outside the licence choice, 1 is left. This is a difference
    // and not a tally of failures, so results the job never came to would be counted as well.
    const std::size_t accounted = job.image_details.size() + job.results_outside_choice;
    // The counts are unsigned: without the test, more accounted for than results would wrap round
    // to a huge number instead of giving 0.
    return job.result_count > accounted ? job.result_count - accounted : 0;
}

// "3 could not be downloaded and 2 were not under the licences chosen", or empty.
std::string describe_not_saved(const job_outcome& job)
{
    // Either half may be missing, and " and " goes in only between two. The verb follows the
    // second number: 1 gives "1 was not under the licences chosen".
    const std::size_t failed = count_not_downloaded(job);
    std::string text = failed > 0 ? std::to_string(failed) + " could not be downloaded" : "";
    if (job.results_outside_choice > 0)
        text += (text.empty() ? "" : " and ") + std::to_string(job.results_outside_choice)
            + (job.results_outside_choice == 1 ? " was" : " were")
            + " not under the licences chosen";
    return text;
}

}

std::string describe_skipped_line(const job_outcome& job)
{
    // The log is pointed to only when a result failed or was outside the choice; ignored results
    // come after it, as a remark of their own. With 2 failed and 5 ignored the text begins "2
    // could not be downloaded; see download_errors.log; Flickr sent 5 results more". It is empty
    // when there is nothing to tell.
    std::string text = describe_not_saved(job);
    if (!text.empty())
        text += "; see download_errors.log";
    if (job.results_ignored > 0)
        text += (text.empty() ? "" : "; ") + describe_ignored_results(job);
    return text;
}

std::string describe_ignored_results(const job_outcome& job)
{
    return "Flickr sent " + std::to_string(job.results_ignored)
        + " results more than the number asked for; they were ignored";
}

std::string describe_no_key_status()
{
    return "No Flickr key is stored: set one with Set Flickr Key";
}

std::string describe_key_saved() { return "The Flickr key was saved."; }

std::string describe_key_not_saved(const std::exception& failure)
{
    return flatten_lines(std::string("The Flickr key was not saved: ") + failure.what());
}

std::string describe_completion_title() { return "Download Complete"; }

// Both messages count the images actually saved; the number typed is only what was asked for.
std::string describe_completion(const job_outcome& job)
{
    std::size_t saved = job.image_details.size();
    std::string text = "Downloaded " + count_images(saved) + " of " + job.request.query
        + " and saved them into the downloaded_images folder.";
    // Results not saved get a sentence for each reason, and a reason with none is left out. Of 10
    // results with 7 saved and 2 outside the choice, the message says 7 images were downloaded, 1
    // image could not be and 2 images were not under the licences chosen.
    if (const std::size_t failed = count_not_downloaded(job); failed > 0)
        text += " " + count_images(failed) + " could not be downloaded; see download_errors.log.";
    if (job.results_outside_choice > 0)
        text += " " + count_images(job.results_outside_choice)
            + (job.results_outside_choice == 1 ? " was" : " were")
            + " not under the licences chosen and not saved; see download_errors.log.";
    return text;
}

std::string describe_call_budget(const call_count& count)
{
    // Unwritten calls are told first, even when a count for the last hour is at hand, because
    // other copies of the program can't see them. An unknown count is handled next, so that the
    // last return may read the optional.
    if (count.calls_unwritten > 0)
        return "Hourly budget not guarded: " + count_calls(count.calls_unwritten)
            + " could not be written to db/license.db";
    if (!count.calls_last_hour)
        return "Calls made with this key in the last hour: unknown, as they could not be counted";
    return "This key has made " + count_calls(*count.calls_last_hour)
        + " to Flickr in the last hour, of about " + format_count(calls_allowed_per_hour);
}

std::string describe_folder_in_use(const std::filesystem::path& base_path)
{
    return "another job is saving into " + base_path.string()
        + "; wait until it has ended, then start again";
}

std::string describe_folder_not_locked(
    const std::filesystem::path& base_path, const std::string& reason)
{
    return "could not lock " + base_path.string() + ": " + reason;
}

// Puts a refused job into numbers: what the key has used, what a running job holds, what this job
// needs, how many photos would fit now and when the whole job would.
std::string describe_budget_refusal(const call_budget& budget)
{
    // None and one need wordings of their own; from two on the number takes its separators and the
    // plural "photos fit".
    std::string fitting = budget.photos_that_fit == 0 ? "No photo fits now"
        : budget.photos_that_fit == 1
        ? "Up to 1 photo fits now"
        : "Up to " + format_count(budget.photos_that_fit) + " photos fit now";
    // Left out when nothing is reserved, so that the sentence doesn't speak of a running job that
    // isn't there.
    const std::string reserved = budget.calls_reserved == 0
        ? ""
        : " and " + format_count(budget.calls_reserved) + " reserved by a job running now";
    // The time the budget was weighed serves as now, so whether a date is shown depends on the
    // moment of the decision and not on when the text is made. A fitting time of 14:05:01 is shown
    // as 14:06, so that a user who waits for the time shown is not too early.
    return "Not started: with " + count_calls(budget.calls_last_hour) + " in the last hour"
        + reserved + ", this job's " + format_count(budget.calls_needed)
        + " could pass this key's limit of about " + format_count(calls_allowed_per_hour) + ". "
        + fitting + "; this job fits at " + format_time_fitting(budget.fits_at, budget.weighed_at)
        + ".";
}

std::string describe_waiting_for_budget(
    call_clock::time_point until, call_clock::time_point now, std::size_t saved, std::size_t number)
{
    // The time is rounded up to the minute, so the job may go on a little before the time shown
    // but is not announced too early.
    return "Waiting for the key's hourly budget: goes on at " + format_time_fitting(until, now)
        + " \u00b7 " + format_count(saved) + " of " + format_count(number) + " saved";
}

std::string describe_going_on_with_earlier_job(std::size_t photos_kept)
{
    return "Going on with the earlier job: " + format_count(photos_kept)
        + (photos_kept == 1 ? " photo" : " photos") + " already saved";
}

std::string describe_window_walked(long long first, long long last)
{
    // The windows are given in Unix time and shown as UTC dates, whatever the local zone. The
    // first window's start, 1072915200, reads 2004-01-01; local time west of Greenwich would make
    // it 2003-12-31.
    const auto format_date = [](long long seconds) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm parts {};
        gmtime_r(&time, &parts);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
        return std::string(text);
    };
    return "Searching photos uploaded from " + format_date(first) + " to " + format_date(last);
}

std::string describe_image_host_pause(call_clock::time_point until, call_clock::time_point now)
{
    // Rounded up to whole seconds rather than minutes, as these pauses may be short: 14:05:01.2 is
    // shown as 14:05:02. The day is compared after rounding, so a pause that ends past midnight
    // carries its date.
    const std::tm local = to_local_time(std::chrono::ceil<std::chrono::seconds>(until));
    const std::tm today = to_local_time(now);
    const bool same_day = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
    char text[32] = {};
    std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%H:%M:%S on %Y-%m-%d", &local);
    return std::string("Flickr's image server asked us to slow down: going on at ") + text;
}

std::string describe_limited_photo_put_off(const std::string& img_url)
{
    return "Flickr's image server turned away " + img_url
        + " (HTTP 429, too many requests): it is fetched again at the end of the job";
}

std::string describe_limited_photos_fetched_again(std::size_t photos)
{
    return "Fetching again " + format_count(photos) + (photos == 1 ? " photo" : " photos")
        + " that Flickr's image server turned away";
}

// Starts with a comma because it is a tail for another text and not a sentence of its own.
std::string describe_limited_again() { return ", and again when fetched at the end of the job"; }

std::string describe_number_refused() { return "Type a whole number of images from 1 to 10,000."; }

namespace {

// Flickr's refusals of a search's options, told in words meant for developers; empty for a code
// that is not about the options.
std::string describe_search_refusal(const flickr_refusal& refusal)
{
    // Code 3 is the answer to a search with no term and no tags.
    if (has_refusal_code(refusal, "3"))
        return "Type a search term or tags first: Flickr does not search without one.";
    // Code 1 is the search's answer to too many tags in a query that wants all of them. Flickr's
    // own message is quoted beside the advice.
    if (has_refusal_code(refusal, "1"))
        return "Flickr refused the search's tags (" + refusal.message + "): with \"All of them\" "
            + "it takes at most " + std::to_string(most_tags_in_all_query)
            + " tags, so remove some in Search options or choose \"Any of them\".";
    // Code 18 is Flickr's "Illogical arguments", its answer to dates it can't search between.
    if (has_refusal_code(refusal, "18"))
        return "Flickr refused the search's dates (" + refusal.message
            + "): check the Uploaded and Taken dates in Search options, or clear them.";
    // An empty text sends the caller on to its general wording, which names the call, the message
    // and the code.
    return {};
}

}

// What failed, for a job that stopped part way; a call's failure is named by the call.
static std::string describe_failure_cause(const std::exception& failure)
{
    // The texts of these two kinds are shown as they are, without the "The job stopped: " that
    // other failures get.
    if (dynamic_cast<const call_budget_exceeded*>(&failure)
        || dynamic_cast<const number_refused*>(&failure))
        return failure.what();
    // The pointer form of the cast gives null for another type instead of throwing, so a failure
    // that is not a call's gets the plain wording below.
    const auto* call = dynamic_cast<const service_error*>(&failure);
    if (!call)
        return std::string("The job stopped: ") + failure.what();
    // Flickr's code 100 is its answer to a key it doesn't know or no longer accepts, which is
    // also how a key turned off for calling too fast is answered.
    if (call->refusal && has_refusal_code(*call->refusal, "100"))
        return "Flickr refused the key, which may have been turned off: " + call->refusal->message
            + ". New keys need a Flickr Pro account; Get Flickr Key tells more";
    // This must come before the test for other statuses, which would catch 429 too and tell the
    // user that the service is down rather than that calls are being limited.
    if (call->unavailable_status == 429)
        return "Flickr is limiting calls from this key or network (HTTP 429 for "
            + name_call(call->method) + "); wait before the next job";
    if (call->unavailable_status != 0)
        return "Flickr's service is unavailable for now (HTTP "
            + std::to_string(call->unavailable_status) + " for " + name_call(call->method)
            + "); try later";
    // Code 105 is Flickr's way of saying the service is unavailable inside a reply, so it gets the
    // same advice as an HTTP status that says so.
    if (call->refusal && has_refusal_code(*call->refusal, "105"))
        return "Flickr's service is unavailable for now (code 105 for " + name_call(call->method)
            + "); try later";
    // The codes mean different things for different methods, so the words about tags and dates are
    // tried for the search alone. Code 1 from the search speaks of tags; code 1 from a photo's
    // details goes on to the general refusal.
    if (call->refusal && call->method == "flickr.photos.search")
        if (std::string refused = describe_search_refusal(*call->refusal); !refused.empty())
            return refused;
    // Every refusal with no wording of its own ends here, for example "Flickr refused a photo's
    // details: Photo not found (code 1)".
    if (call->refusal)
        return "Flickr refused " + name_call(call->method) + ": " + call->refusal->message
            + " (code " + call->refusal->code + ")";
    // With refusals and statuses dealt with, what is left is either a transfer that failed or, in
    // the last return, an answer that came but could not be read.
    if (call->transfer_failed)
        return "Could not reach Flickr for " + name_call(call->method) + ": " + call->cause;
    return "Flickr's answer to " + name_call(call->method) + " could not be read: " + call->cause;
}

namespace {

// What stopped the photo loop, told by the failure's kind.
std::string describe_stop_cause(const job_stopped& stopped)
{
    // A stored exception shows its type only when it is thrown again, and describe_failure_cause
    // needs that type for its casts. The cause must be set, since rethrowing a null exception_ptr
    // is undefined.
    try {
        std::rethrow_exception(stopped.cause);
    } catch (const std::exception& cause) {
        return describe_failure_cause(cause);
    } catch (...) {
        // Something thrown that is no std::exception has no text to read, so the stopped job's own
        // text is used.
        return describe_failure_cause(stopped);
    }
}

}

std::string describe_job_failure(const std::exception& failure)
{
    // Both casts give null for other failures. A stopped job is tested first, then credits that
    // could not be written, and the rest is worded by its cause alone.
    const auto* stopped = dynamic_cast<const job_stopped*>(&failure);
    const auto* not_written = dynamic_cast<const credits_not_written*>(&failure);
    std::string text;
    if (stopped) {
        // What stopped the job comes first, whatever the closing stage did after it.
        text = "Stopped at result " + std::to_string(stopped->position) + " of "
            + std::to_string(stopped->result_count) + ": " + describe_stop_cause(*stopped) + ". ";
        // An empty closing failure means the credits did reach the workbook. A job stopped at
        // result 4 of 10 with 3 saved then ends "The credits of the 3 images saved before it are
        // in the workbook."; otherwise both failures are told, as the photos are on disk without
        // their credits.
        if (!stopped->closing_failure.empty())
            text += "Saving the credits of the " + count_images(stopped->credits_kept)
                + " saved before it failed too: " + stopped->closing_failure;
        else
            text += "The credits of the " + count_images(stopped->credits_kept)
                + " saved before it are in the workbook.";
    } else if (not_written) {
        // The photo loop had ended: the job did not stop at a result. A folder that takes no
        // file is why, so it is said first.
        if (!not_written->folder_failure.empty())
            text = "Nothing can be written into " + not_written->base_path.string() + ": "
                + not_written->folder_failure + ". ";
        // Appended rather than assigned, so that the folder's failure, when there is one, stays in
        // front.
        text += "Saved " + std::to_string(not_written->saved) + " of "
            + count_images(not_written->result_count) + ", but " + not_written->what();
    } else {
        text = describe_failure_cause(failure);
    }
    // Flattened once at the end, so that line breaks from a cause, a folder's failure or a closing
    // failure are all covered.
    return flatten_lines(std::move(text));
}

static std::string describe_photo_failure_kind(photo_failure_kind kind)
{
    switch (kind) {
    case photo_failure_kind::transfer:
        return "transfer failure";
    case photo_failure_kind::unexpected:
        break;
    case photo_failure_kind::outside_licence_choice:
        return "outside the licence choice";
    }
    return "unexpected failure";
}

static std::string describe_photo_step(photo_step step)
{
    // A value that matches no step gives an empty text, leaving the log's stage blank.
    switch (step) {
    case photo_step::build_urls:
        return "build the image URLs";
    case photo_step::check_licence:
        return "check the licence";
    case photo_step::fetch:
        return "fetch";
    case photo_step::decode:
        return "decode";
    case photo_step::write:
        return "write";
    }
    return {};
}

// The first line first, as every line of the log begins; the failure's details follow on lines of
// their own.
std::string describe_logged_failure(const photo_failure& failure)
{
    // The kind picks the opening words, so that a photo skipped for its licence doesn't read as an
    // error. Kinds without words of their own are logged as unexpected.
    const char* named = failure.kind == photo_failure_kind::transfer ? "Error downloading image "
        : failure.kind == photo_failure_kind::outside_licence_choice
        ? "Skipped image "
        : "Unexpected error with image ";
    // The cause is given twice: in the first line, which can then be understood alone, and again
    // among the indented details. The four blanks set those details apart from the line that
    // begins the entry.
    return named + failure.shown_url + ": " + failure.cause
        + "\n    kind: " + describe_photo_failure_kind(failure.kind)
        + "\n    stage: " + describe_photo_step(failure.stage) + "\n    cause: " + failure.cause;
}

std::string describe_outside_licence_choice(long long license_id, bool from_details)
{
    // The lookup gives null for an id it doesn't know; the licence is then named by its number, so
    // that the log still shows what Flickr sent.
    const licence_facts* facts = find_licence_facts(license_id);
    // The ending tells a licence read from the photo's details from one given by the search, as
    // the two may differ.
    return "not under the licences chosen: "
        + (facts ? std::string(facts->short_name)
                 : "an unknown licence (id " + std::to_string(license_id) + ")")
        + (from_details ? ", as the photo's details give it" : "");
}

// The body decides whether a photo is saved, whatever its status; but a body that is no image
// is better understood beside a status such as 429, with which the host limits its callers.
std::string describe_image_status(long status)
{
    // No note is made for a success from 200 to 299, nor for 0, where there is no status to tell.
    if (status == 0 || (status >= 200 && status <= 299))
        return {};
    // Begins with a blank so that it can follow a failure's text directly. 503 gives " (the image
    // host answered HTTP 503)", and 429 adds "too many requests" before the bracket closes.
    return " (the image host answered HTTP " + std::to_string(status)
        + (status == 429 ? ", too many requests)" : ")");
}
