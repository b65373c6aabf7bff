// The job file names every choice a job ran with, and the options that differ from their
// defaults as the window words them.
#include "core/job/job_record.h"

#include "core/job/user_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono;

// Writes the record as text and parses it again, so the checks see what a reader of the job file
// would. The choices are returned by value because the parsed object is a temporary that ends with
// the statement.
nlohmann::json read_choices(const search_request& request)
{
    job_outcome job;
    job.request = request;
    return nlohmann::json::parse(build_job_record(
        job, { .state = "completed", .failure = {} }, call_clock::now()))["choices"];
}

TEST(job_record, names_every_choice_and_the_options_off_their_defaults)
{
    const nlohmann::json defaults = read_choices({ .query = "cats", .per_page_text = "5" });
    EXPECT_EQ(defaults["licences"], "Any licence");
    // No tags give an empty list, not null or an empty text, whereas a date left open is null.
    EXPECT_EQ(defaults["tags"], nlohmann::json::array());
    EXPECT_EQ(defaults["order"], "relevance");
    EXPECT_EQ(
        defaults["credits"].get<std::string>(), name_credit_source(credit_source::photo_details));
    EXPECT_TRUE(defaults["uploaded"]["from"].is_null());
    EXPECT_EQ(defaults["options_changed"], "");

    search_request request { .query = "cats", .per_page_text = "5" };
    // One typed text becomes two entries in the record: the comma and the space after it go, and
    // the minus before dog stays.
    request.options.tags = "cat, -dog";
    request.options.tag_mode = tag_match::all;
    request.options.uploaded.from = year_month_day { year { 2024 }, month { 1 }, day { 1 } };
    request.options.order = search_order::newest_uploads;
    request.options.photos_only = true;
    request.options.credits = credit_source::search;
    const nlohmann::json chosen = read_choices(request);
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(chosen["tags"], (nlohmann::json { "cat", "-dog" }));
    EXPECT_EQ(chosen["tag_mode"], "all");
    EXPECT_EQ(chosen["uploaded"]["from"], "2024-01-01");
    EXPECT_TRUE(chosen["uploaded"]["to"].is_null());
    EXPECT_EQ(chosen["order"].get<std::string>(), name_search_order(search_order::newest_uploads));
    EXPECT_EQ(chosen["photos_only"], true);
    EXPECT_EQ(chosen["credits"].get<std::string>(), name_credit_source(credit_source::search));
    EXPECT_EQ(
        chosen["options_changed"].get<std::string>(), describe_search_options(request.options));
    // The check before this one compares two texts that both come from the code under test, so
    // this one pins a piece of the wording itself.
    EXPECT_NE(chosen["options_changed"].get<std::string>().find("Tags: cat, -dog (all)"),
        std::string::npos)
        << chosen["options_changed"];
}

// A job is gone on with only when its file is of the same term, number and every choice, and
// says it did not complete.
TEST(job_record, tells_an_unfinished_job_of_the_same_search_from_any_other)
{
    search_request request { .query = "cats", .per_page_text = "600" };
    request.options.tags = "cat";
    job_outcome job;
    job.request = request;
    job.count = photo_count { .photos = 600 };
    // The empty ending stands for a job still running, which is what a killed process leaves
    // behind.
    const std::string running = build_job_record(job, {}, call_clock::now());
    const std::string stopped = build_job_record(
        job, { .state = "stopped", .failure = "Service unavailable" }, call_clock::now());
    const std::string completed
        = build_job_record(job, { .state = "completed", .failure = {} }, call_clock::now());
    // A record that says nothing of an ending must count as unfinished too: silence is not taken
    // for completion.
    nlohmann::json without_ending = nlohmann::json::parse(running);
    without_ending.erase("ended");
    search_request other_tags = request;
    other_tags.options.tags = "cat, dog";
    search_request other_term = request;
    // Differs from the recorded term in one capital, so terms are compared with their case.
    other_term.query = "Cats";
    const struct {
        const char* name;
        std::string record;
        search_request request;
        std::size_t number;
        bool goes_on;
    } cases[] = {
        { "killed while running", running, request, 600, true },
        { "stopped by a failure", stopped, request, 600, true },
        { "no ending at all", without_ending.dump(), request, 600, true },
        { "completed", completed, request, 600, false },
        { "another number", stopped, request, 601, false },
        { "another option", stopped, other_tags, 600, false },
        { "another term", stopped, other_term, 600, false },
        { "no JSON", "{\"term\": \"cats\",", request, 600, false },
        { "no object", "[]", request, 600, false },
    };
    // In the case of 601 the request still says 600, so the count passed here is what tells it
    // apart. The cut-off text and the array must give false rather than throw, since an exception
    // would fail the test.
    for (const auto& each : cases)
        EXPECT_EQ(is_unfinished_same_job(
                      each.record, each.request, photo_count { .photos = each.number }),
            each.goes_on)
            << each.name;
}

}
