// The search's options on their own: the whole parameter map each set of options sends, the
// checks the dialog refuses options by, and the line that names them.
#include "core/flickr/search_options.h"

#include "core/job/user_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using std::chrono::year_month_day;

// Handed to the option checks as the current day, so the future-date cases hold whenever the tests
// run.
constexpr year_month_day today { std::chrono::year(2026), std::chrono::January, 15d };

// Does not check the date: year_month_day can hold a day that is not on the calendar, so callers
// pass real ones.
year_month_day day_of(int year, unsigned month, unsigned day)
{
    return { std::chrono::year(year), std::chrono::month(month), std::chrono::day(day) };
}

// The expected list is complete, so a parameter sent needlessly fails a case just as a missing one
// does.
struct parameters_case {
    const char* name;
    search_request request;
    method_parameters expected;
};

// Query and page size are fixed, so the cases differ only in options, licence choice and image
// size.
search_request make_request(search_options options, licence_choice licences = licence_choice::any,
    image_size size = image_size::px500)
{
    return { .query = "cats",
        .per_page_text = "10",
        .licences = licences,
        .size = size,
        .options = std::move(options) };
}

TEST(search_options, each_set_of_options_sends_exactly_its_parameters)
{
    // What a search with default options sends. Cases whose options come to nothing expect this
    // same list.
    const method_parameters today_s
        = { { "text", "cats" }, { "per_page", "10" }, { "sort", "relevance" } };
    // Some parameters depend on others. tag_mode goes out only with at least one tag, even when
    // "all" was chosen. A licence choice adds "license" to the extras so that each photo's licence
    // comes back. With credits from the search, 800 px asks for url_z as well as url_c, since the
    // smaller size is the fallback, and 500 px asks for neither. The open start ends at 86399, the
    // last second of 1 January 1970.
    const parameters_case cases[] = {
        // Every option at its default sends the search exactly as it went before options.
        { "defaults", make_request({}), today_s },
        { "a tag list is trimmed, empty tags dropped, and exclusions kept",
            make_request({ .tags = " cat, -dog ,,kitten " }),
            { { "text", "cats" }, { "per_page", "10" }, { "sort", "relevance" },
                { "tags", "cat,-dog,kitten" }, { "tag_mode", "any" } } },
        { "only blanks and commas send no tags",
            make_request({ .tags = " , ,", .tag_mode = tag_match::all }), today_s },
        // Upload dates are Unix times from the first second of the from day to the last of the
        // to day; taken dates are MySQL datetimes over the same whole days.
        { "all the dates",
            make_request({ .uploaded = { day_of(2024, 1, 1), day_of(2025, 12, 31) },
                .taken = { day_of(2023, 2, 28), day_of(2023, 3, 1) } }),
            { { "text", "cats" }, { "per_page", "10" }, { "sort", "relevance" },
                { "min_upload_date", "1704067200" }, { "max_upload_date", "1767225599" },
                { "min_taken_date", "2023-02-28 00:00:00" },
                { "max_taken_date", "2023-03-01 23:59:59" } } },
        { "an open start", make_request({ .uploaded = { {}, day_of(1970, 1, 1) } }),
            { { "text", "cats" }, { "per_page", "10" }, { "sort", "relevance" },
                { "max_upload_date", "86399" } } },
        { "order and photos only",
            make_request({ .order = search_order::most_interesting, .photos_only = true }),
            { { "text", "cats" }, { "per_page", "10" }, { "sort", "interestingness-desc" },
                { "content_type", "1" }, { "media", "photos" } } },
        // Credits from the search ask for every member a row needs, and the size's URL after.
        { "credits from the search",
            make_request(
                { .credits = credit_source::search }, licence_choice::any, image_size::px800),
            { { "text", "cats" }, { "per_page", "10" }, { "sort", "relevance" },
                { "extras", "description,license,owner_name,path_alias,tags,url_z,url_c" } } },
        { "credits from the search with a licence choice",
            make_request({ .tags = "cat",
                             .tag_mode = tag_match::all,
                             .order = search_order::newest_uploads,
                             .credits = credit_source::search },
                licence_choice::commercial_use_and_changes),
            { { "text", "cats" }, { "per_page", "10" }, { "sort", "date-posted-desc" },
                { "license", "4,5,7,8,9,10,11,12" }, { "tags", "cat" }, { "tag_mode", "all" },
                { "extras", "description,license,owner_name,path_alias,tags" } } },
        { "a licence choice alone", make_request({}, licence_choice::commercial_use_and_changes),
            { { "text", "cats" }, { "per_page", "10" }, { "sort", "relevance" },
                { "license", "4,5,7,8,9,10,11,12" }, { "extras", "license" } } },
    };
    for (const parameters_case& each : cases)
        EXPECT_EQ(build_search_parameters(each.request), each.expected) << each.name;
}

TEST(search_options, the_orders_send_flickrs_sorts)
{
    const std::pair<search_order, const char*> orders[] = {
        { search_order::relevance, "relevance" },
        { search_order::newest_uploads, "date-posted-desc" },
        { search_order::oldest_uploads, "date-posted-asc" },
        { search_order::newest_taken, "date-taken-desc" },
        { search_order::most_interesting, "interestingness-desc" },
    };
    // Index 2 is the sort: text and per_page come before it, and the optional parameters follow
    // it.
    for (const auto& [order, sort] : orders)
        EXPECT_EQ(build_search_parameters(make_request({ .order = order }))[2].second, sort);
}

// The checks give the first problem as a value, or nullopt when the options can be sent. Each case
// holds at most one problem, so the order of the checks doesn't matter here.
TEST(search_options, options_flickr_would_refuse_or_find_nothing_for_are_told)
{
    std::string twenty_one;
    // Builds "t0,t1,...,t20,": 21 tags and a closing comma, which adds no tag.
    for (int tag = 0; tag < 21; ++tag)
        twenty_one += "t" + std::to_string(tag) + ",";
    struct problem_case {
        const char* name;
        search_options options;
        std::optional<option_problem> problem;
    };
    // The limit of 20 tags holds only when all must match. Cutting after the first comma drops t0
    // and leaves exactly 20, and the extra commas show that empty tags aren't counted. For dates
    // the current day is still allowed, also as both ends of a range, and an open end is not
    // compared with the other.
    const problem_case cases[] = {
        { "defaults", {}, std::nullopt },
        { "21 tags, all of them", { .tags = twenty_one, .tag_mode = tag_match::all },
            option_problem::too_many_tags_for_all },
        { "21 tags, any of them", { .tags = twenty_one }, std::nullopt },
        { "20 tags and empty ones",
            { .tags = twenty_one.substr(twenty_one.find(',') + 1) + ",,",
                .tag_mode = tag_match::all },
            std::nullopt },
        { "uploaded up to today", { .uploaded = { today, today } }, std::nullopt },
        { "uploaded from tomorrow", { .uploaded = { day_of(2026, 1, 16), {} } },
            option_problem::uploaded_in_future },
        { "uploaded backwards", { .uploaded = { day_of(2025, 2, 1), day_of(2025, 1, 31) } },
            option_problem::uploaded_from_after_to },
        { "taken until tomorrow", { .taken = { {}, day_of(2026, 1, 16) } },
            option_problem::taken_in_future },
        { "taken backwards", { .taken = { day_of(2025, 2, 1), day_of(2025, 1, 31) } },
            option_problem::taken_from_after_to },
    };
    for (const problem_case& each : cases)
        EXPECT_EQ(find_option_problem(each.options, today), each.problem) << each.name;
}

// The form is four, two and two digits with hyphens, and the day must exist.
TEST(search_options, only_a_strict_iso_date_on_the_calendar_is_read)
{
    // 2024 is a leap year; the same day in 2023 is refused below.
    EXPECT_EQ(parse_iso_date("2024-02-29"), day_of(2024, 2, 29));
    // Blanks are not trimmed, and "+024-01-01" has the right length but a sign where a digit
    // belongs.
    for (const char* typed : { "2023-02-29", "2024-13-01", "2024-1-01", "2024/01/01", " 2024-01-01",
             "2024-01-0a", "+024-01-01", "" })
        EXPECT_EQ(parse_iso_date(typed), std::nullopt) << typed;
    // The year is padded to four digits, which keeps the written form one that the parser's
    // pattern takes.
    EXPECT_EQ(format_iso_date(day_of(987, 3, 4)), "0987-03-04");
}

// The line is built from parts joined by a middle dot, written here as its UTF-8 bytes C2 B7. With
// no part to name it is empty, not a label without content.
TEST(search_options, the_line_names_only_the_options_off_their_defaults)
{
    EXPECT_EQ(describe_search_options({}), "");
    // The parts keep a fixed order whatever was set: tags, dates, order, then credits. The tag
    // list gets a blank after each comma, and "(all)" follows it because matching any tag is the
    // default.
    EXPECT_EQ(describe_search_options({ .tags = "cat,kitten",
                  .tag_mode = tag_match::all,
                  .uploaded = { day_of(2024, 1, 1), day_of(2025, 12, 31) },
                  .order = search_order::newest_uploads,
                  .credits = credit_source::search }),
        "Tags: cat, kitten (all) \xC2\xB7 Uploaded 2024-01-01 to 2025-12-31 \xC2\xB7 Newest "
        "uploads \xC2\xB7 Fewer calls");
    // Matching any tag adds no note, and a range without a start reads "until" in place of "to".
    EXPECT_EQ(describe_search_options(
                  { .tags = "cat", .taken = { {}, day_of(2020, 5, 6) }, .photos_only = true }),
        "Tags: cat \xC2\xB7 Taken until 2020-05-06 \xC2\xB7 Photos only");
    // "All of them" with no tags changes nothing the search sends, so it is not named.
    EXPECT_EQ(describe_search_options({ .tag_mode = tag_match::all }), "");
}

}
