/*
 * Turns a search request into the name and value pairs of a Flickr search call, and converts its
 * options to and from text. build_search_parameters gathers the pairs, leaving out those whose
 * option is unset. It does not check the options itself: find_option_problem does that separately,
 * so a caller that wants bad ranges or too many tags refused has to ask it first. The name and
 * read functions at the end share one table per option, which keeps writing and reading in step.
 */
#include "core/flickr/search_options.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// One row of a table searched in both directions, by value to write and by name to read. Values
// and names must both be unique within a table, since the first match wins.
template <typename value_type> struct stored_name {
    value_type value;
    std::string_view name;
};

// The names are kept in db/license.db: a new value takes a new name, and no name changes.
constexpr std::array<stored_name<tag_match>, 2> tag_match_names { {
    { tag_match::any, "any" },
    { tag_match::all, "all" },
} };

constexpr std::array<stored_name<search_order>, 5> search_order_names { {
    { search_order::relevance, "relevance" },
    { search_order::newest_uploads, "newest-uploads" },
    { search_order::oldest_uploads, "oldest-uploads" },
    { search_order::newest_taken, "newest-taken" },
    { search_order::most_interesting, "most-interesting" },
} };

constexpr std::array<stored_name<credit_source>, 2> credit_source_names { {
    { credit_source::photo_details, "photo-details" },
    { credit_source::search, "search" },
} };

constexpr std::array<stored_name<licence_choice>, 4> licence_choice_names { {
    { licence_choice::any, "any" },
    { licence_choice::creative_commons_or_public_domain, "creative-commons-or-public-domain" },
    { licence_choice::commercial_use, "commercial-use" },
    { licence_choice::commercial_use_and_changes, "commercial-use-and-changes" },
} };

constexpr std::array<stored_name<image_size>, 4> image_size_names { {
    { image_size::px500, "500" },
    { image_size::px640, "640" },
    { image_size::px800, "800" },
    { image_size::px1024, "1024" },
} };

// A value without a row gets the first row's name, so a new enum value needs its row here, or it
// would be written as "relevance" or "500" and read back as that.
template <typename value_type, std::size_t count>
std::string_view find_name(
    const std::array<stored_name<value_type>, count>& names, value_type value)
{
    for (const auto& entry : names)
        if (entry.value == value)
            return entry.name;
    return names.front().name;
}

// The match is exact, case included: "all" is found, "All" is not, and the caller has to settle
// what an unknown name means.
template <typename value_type, std::size_t count>
std::optional<value_type> find_value(
    const std::array<stored_name<value_type>, count>& names, std::string_view name)
{
    for (const auto& entry : names)
        if (entry.name == name)
            return entry.value;
    return std::nullopt;
}

// The result is a view into the given text, so it lives no longer than that text does. Blanks
// inside stay: " red cat " becomes "red cat".
std::string_view trim_blanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    // Without this return, an all-blank text would reach substr with npos as its start, which
    // throws.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The digits are checked first because from_chars alone would take a leading minus and stop
// without error at a later letter. An empty text passes the loop but is refused by from_chars, as
// is a number too large for an int.
bool read_digits(std::string_view text, int& value)
{
    for (char digit : text)
        if (digit < '0' || digit > '9')
            return false;
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
}

// These are the words Flickr's API takes, kept apart from the stored names so that either set can
// stay as it is.
std::string_view name_flickr_sort(search_order order)
{
    switch (order) {
    case search_order::newest_uploads:
        return "date-posted-desc";
    case search_order::oldest_uploads:
        return "date-posted-asc";
    case search_order::newest_taken:
        return "date-taken-desc";
    case search_order::most_interesting:
        return "interestingness-desc";
    case search_order::relevance:
        break;
    }
    return "relevance";
}

// Upload dates go as Unix times, from the first second of the from date to the last of the to
// date, in UTC, so that a range of one day holds that whole day.
std::string first_second(year_month_day date)
{
    // Dividing by one second turns the days into a plain count: 1970-01-02 gives 86400.
    return std::to_string(sys_days(date).time_since_epoch() / std::chrono::seconds(1));
}

std::string last_second(year_month_day date)
{
    // Takes the start of the next day less one second, so 1970-01-01 gives 86399.
    return std::to_string(
        (sys_days(date) + std::chrono::days(1)).time_since_epoch() / std::chrono::seconds(1) - 1);
}

// Each bound is sent on its own, so a range open at one end sends only the other.
void add_date_parameters(method_parameters& parameters, const search_options& options)
{
    if (options.uploaded.from)
        parameters.emplace_back("min_upload_date", first_second(*options.uploaded.from));
    if (options.uploaded.to)
        parameters.emplace_back("max_upload_date", last_second(*options.uploaded.to));
    // Taken dates go as MySQL datetimes, which Flickr compares with the camera's own clock.
    if (options.taken.from)
        parameters.emplace_back(
            "min_taken_date", format_iso_date(*options.taken.from) + " 00:00:00");
    if (options.taken.to)
        parameters.emplace_back("max_taken_date", format_iso_date(*options.taken.to) + " 23:59:59");
}

// The parts are joined by a comma only when both are there: details credits with a licence choice
// at 1024 px give "license,url_z,url_c,url_l".
std::string list_extras(const search_request& request)
{
    // With a licence named, each record also names its licence, so that a result the search
    // should not have sent is told before it costs a fetch or a call.
    std::string extras;
    if (request.options.credits == credit_source::search)
        extras = credit_extras;
    else if (request.licences != licence_choice::any)
        extras = "license";
    // Asking for the larger sizes' URLs costs no call: the search's records list them.
    if (std::string sizes = list_url_extras(request.size); !sizes.empty())
        extras += (extras.empty() ? "" : ",") + sizes;
    return extras;
}

// A future date is reported before a reversed range when both apply. Today itself passes, as does
// a range whose two ends are the same day, and a missing end is not checked.
std::optional<option_problem> find_range_problem(const date_range& range, year_month_day today,
    option_problem in_future, option_problem from_after_to)
{
    if ((range.from && sys_days(*range.from) > sys_days(today))
        || (range.to && sys_days(*range.to) > sys_days(today)))
        return in_future;
    if (range.from && range.to && sys_days(*range.from) > sys_days(*range.to))
        return from_after_to;
    return std::nullopt;
}

}

// Entries that are blank after trimming are dropped and repeated ones kept: "sea, ,red cat," gives
// "sea" and "red cat".
std::vector<std::string> split_tags(std::string_view tags)
{
    std::vector<std::string> split;
    while (!tags.empty()) {
        const auto comma = tags.find(',');
        const std::string_view tag = trim_blanks(tags.substr(0, comma));
        if (!tag.empty())
            split.emplace_back(tag);
        // The case without a comma must end the loop by hand: npos + 1 wraps to 0, and the same
        // text would be read for ever.
        tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
    }
    return split;
}

std::optional<option_problem> find_option_problem(
    const search_options& options, std::chrono::year_month_day today)
{
    // Counted after splitting, so stray commas don't use up the limit, though a repeated tag does.
    if (options.tag_mode == tag_match::all
        && split_tags(options.tags).size() > most_tags_in_all_query)
        return option_problem::too_many_tags_for_all;
    if (auto problem = find_range_problem(options.uploaded, today,
            option_problem::uploaded_in_future, option_problem::uploaded_from_after_to))
        return problem;
    return find_range_problem(
        options.taken, today, option_problem::taken_in_future, option_problem::taken_from_after_to);
}

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text)
{
    int year = 0;
    int month = 0;
    int day = 0;
    // The length is tested first, since the indexing and the substr calls after it rely on ten
    // characters. "2024-2-9" fails here for want of its zeros.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-'
        || !read_digits(text.substr(0, 4), year) || !read_digits(text.substr(5, 2), month)
        || !read_digits(text.substr(8, 2), day))
        return std::nullopt;
    const year_month_day date { std::chrono::year(year),
        std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day)) };
    // Digits in the right places may still name no day: 2023-02-29 is refused here.
    if (!date.ok())
        return std::nullopt;
    return date;
}

std::string format_iso_date(std::chrono::year_month_day date)
{
    // A four-digit year fills ten characters and the closing null, and gives a text that
    // parse_iso_date reads back to the same date.
    char text[16] = {};
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

method_parameters build_search_parameters(const search_request& request)
{
    const search_options& options = request.options;
    method_parameters parameters { { "text", request.query }, { "per_page", request.per_page_text },
        { "sort", std::string(name_flickr_sort(options.order)) } };
    // Without a licence named, Flickr's search returns every licence, as the default asks.
    if (request.licences != licence_choice::any)
        parameters.emplace_back("license", list_licence_ids(request.licences));
    // The tags are split and joined again so that blank entries never reach Flickr; when none is
    // left, neither tag parameter is sent.
    if (const auto tags = split_tags(options.tags); !tags.empty()) {
        std::string list;
        for (const std::string& tag : tags)
            list += (list.empty() ? "" : ",") + tag;
        parameters.emplace_back("tags", std::move(list));
        // The stored name doubles as the value sent to Flickr, so changing it would alter the
        // search as well as the saved settings.
        parameters.emplace_back("tag_mode", std::string(name_tag_match(options.tag_mode)));
    }
    add_date_parameters(parameters, options);
    if (options.photos_only) {
        parameters.emplace_back("content_type", "1");
        parameters.emplace_back("media", "photos");
    }
    if (std::string extras = list_extras(request); !extras.empty())
        parameters.emplace_back("extras", std::move(extras));
    return parameters;
}

std::string_view name_tag_match(tag_match mode) { return find_name(tag_match_names, mode); }
std::optional<tag_match> read_tag_match(std::string_view name)
{
    return find_value(tag_match_names, name);
}

// Each name function and the read function after it undo one another: newest_taken is written as
// "newest-taken" and read back as newest_taken.
std::string_view name_search_order(search_order order)
{
    return find_name(search_order_names, order);
}
std::optional<search_order> read_search_order(std::string_view name)
{
    return find_value(search_order_names, name);
}

std::string_view name_credit_source(credit_source source)
{
    return find_name(credit_source_names, source);
}
std::optional<credit_source> read_credit_source(std::string_view name)
{
    return find_value(credit_source_names, name);
}

std::string_view name_licence_choice(licence_choice choice)
{
    return find_name(licence_choice_names, choice);
}
std::optional<licence_choice> read_licence_choice(std::string_view name)
{
    return find_value(licence_choice_names, name);
}

std::string_view name_image_size(image_size size) { return find_name(image_size_names, size); }
// Only the four listed texts are read, not numbers in general, so "0640" or "900" gives nothing.
std::optional<image_size> read_image_size(std::string_view name)
{
    return find_value(image_size_names, name);
}
