/*
 * Writes the job file as JSON and later tells from such a text whether a new job may go on with
 * the one it describes. list_choices serves both sides: build_job_record stores its result, and
 * is_unfinished_same_job compares the stored value with a fresh one. A key added, renamed or
 * worded differently there therefore keeps files written before the change from matching.
 */
#include "core/job/job_record.h"

#include "core/disk/durable_files.h"
#include "core/disk/photo_manifest.h"
#include "core/job/user_messages.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

json list_pages(const std::vector<walked_page>& pages)
{
    // An explicit array, so that a job that walked no page lists [] and not null.
    json listed = json::array();
    for (const walked_page& page : pages) {
        json entry { { "page", page.page }, { "total", page.total }, { "photos", page.photos },
            { "new_photos", page.new_photos } };
        // The key is present in either case, null for a page asked for without a window.
        entry["window"] = page.window ? json { { "min_upload_date", page.window->first },
            { "max_upload_date", page.window->last } }
                                      : json();
        listed.push_back(std::move(entry));
    }
    return listed;
}

json list_date_range(const date_range& range)
{
    // An open end is written as null, so both keys are there even for a range with no dates.
    return { { "from", range.from ? json(format_iso_date(*range.from)) : json() },
        { "to", range.to ? json(format_iso_date(*range.to)) : json() } };
}

// Every choice the job ran with, by the names the remembered choices are stored under, and the
// options that differ from their defaults as the window's line words them (empty for none).
json list_choices(const search_request& request)
{
    const search_options& options = request.options;
    return { { "licences", describe_licence_choice(request.licences) },
        { "size", describe_image_size(request.size) }, { "tags", split_tags(options.tags) },
        { "tag_mode", name_tag_match(options.tag_mode) },
        { "uploaded", list_date_range(options.uploaded) },
        { "taken", list_date_range(options.taken) }, { "order", name_search_order(options.order) },
        { "photos_only", options.photos_only }, { "credits", name_credit_source(options.credits) },
        { "options_changed", describe_search_options(options) } };
}

}

std::filesystem::path build_job_record_path(
    const std::filesystem::path& base_path, const std::string& term_on_disk)
{
    return base_path / (term_on_disk + "_job.json");
}

std::string build_job_record(
    const job_outcome& job, const job_ending& ending, call_clock::time_point now)
{
    const std::size_t saved = job.image_details.size();
    // The end time stays null while the state is "running". Skipped is handled less saved, so 10
    // and 8 give 2; the comparison before it keeps the unsigned subtraction from wrapping round
    // when more are saved than handled. The json type sorts its keys, so the file lists them
    // alphabetically and not in this order.
    json record { { "program", "vantrelle" }, { "version", VANTRELLE_VERSION },
        { "term", job.request.query }, { "number", job.count.photos },
        { "choices", list_choices(job.request) }, { "pages", list_pages(job.pages_walked) },
        { "started_at", format_utc_time(job.started_at) },
        { "ended_at", ending.state == "running" ? json() : json(format_utc_time(now)) },
        { "ended", ending.state },
        { "counts",
            { { "found", job.result_count }, { "duplicates", job.duplicates }, { "saved", saved },
                { "skipped", job.results_handled > saved ? job.results_handled - saved : 0 } } } };
    if (!ending.failure.empty())
        record["failure"] = ending.failure;
    return record.dump(2) + "\n";
}

void write_job_record(const job_outcome& job, const job_ending& ending, call_clock::time_point now)
{
    // The text is complete before write_file_durably is entered, so an exception from dump, as for
    // a string that isn't valid UTF-8, leaves the file on disk as it was.
    write_file_durably(
        build_job_record_path(job.base_path, job.term_on_disk), build_job_record(job, ending, now));
}

bool is_unfinished_same_job(
    std::string_view record_text, const search_request& request, photo_count count)
{
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so returns false below.
    const json record = json::parse(record_text, nullptr, false);
    if (!record.is_object())
        return false;
    // A missing key reads as null, which equals no term, so a JSON object of another kind doesn't
    // match.
    const auto member = [&record](const char* name) {
        const auto found = record.find(name);
        return found == record.end() ? json() : *found;
    };
    // Only "completed" rules out a matching job, so one left at "running" by a killed program
    // counts as unfinished. Version, pages, times and counts are not compared.
    return member("term") == json(request.query) && member("number") == json(count.photos)
        && member("choices") == list_choices(request) && member("ended") != json("completed");
}
