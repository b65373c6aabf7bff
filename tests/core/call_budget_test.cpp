// Jobs against the fake Flickr as the key's hourly budget and Flickr's limits see them.
#include "core/call_ledger.h"
#include "core/credentials_store.h"
#include "core/download_job.h"
#include "core/user_messages.h"
#include "core/error_log.h"
#include "core/flickr_client.h"
#include "support/fake_flickr.h"
#include "support/store_database.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the fake, the request and the recorded
// messages start afresh. Calls are counted through a ledger opened with the same key that SetUp
// stores; a different key here would make the counts miss the job's calls.
class call_budget_test : public ::testing::Test {
protected:
    // Runs after the members are built, so the scoped working directory is already in place when
    // the log is opened.
    void SetUp() override
    {
        open_error_log();
        replace_api_credentials("test-key", "test-secret");
    }

    // Runs a whole job; the failure that ended it, or nothing.
    std::optional<std::string> run_job(const std::string& per_page_text)
    {
        return run_job(per_page_text, fake);
    }

    // An exception is turned into its message by describe_job_failure, and nullopt means that
    // nothing was thrown. The value download_images returns is dropped, so tests that need more
    // look at the files, the ledger or the recorded messages.
    std::optional<std::string> run_job(const std::string& per_page_text, const fake_flickr& on)
    {
        request.per_page_text = per_page_text;
        captured_output output;
        std::optional<std::string> failure;
        try {
            download_images({
                .read_search_request = [this] { return request; },
                .endpoints = built_in_endpoints,
                .transport = fake_transport(on),
                .reporter = messages.record(),
            });
        } catch (const std::exception& ended) {
            failure = describe_job_failure(ended);
        }
        // Copied on both paths, after success and after a failure, because the capture ends with
        // this function while the tests read the text later.
        standard_output = output.standard_output();
        return failure;
    }

    // Calls made with the test key, as another job of this key would have left them.
    void note_earlier_calls(std::size_t count, call_clock::time_point when)
    {
        // All the calls get the same time, so they enter and leave the last hour together.
        call_ledger ledger = open_call_ledger("test-key");
        for (std::size_t index = 0; index < count; ++index)
            note_call(ledger, when);
        // Written out before the helper returns, so that the job, which opens the ledger for
        // itself, finds them.
        write_pending_calls(ledger, when);
        ASSERT_TRUE(ledger.failure.empty()) << ledger.failure;
    }

    std::size_t count_rest_requests()
    {
        // Image downloads go to other hosts and use none of the hourly budget, so they are left
        // out. The comparison adds 1 or 0.
        std::size_t count = 0;
        for (const recorded_request& sent : fake.requests())
            count += sent.host == "api.flickr.com";
        return count;
    }

    std::size_t count_calls_last_hour()
    {
        // A ledger that can't be read gives 999,999 entries instead of none, so that it fails the
        // equality checks and can't pass for an empty one.
        call_ledger ledger = open_call_ledger("test-key");
        return read_recent_calls(ledger, call_clock::now())
            .value_or(std::vector<call_clock::time_point>(999999))
            .size();
    }

    // Declared first, so it is built before the other members and destroyed after them.
    scoped_working_directory directory;
    fake_flickr fake;
    search_request request { "cats", "10" };
    recorded_messages messages;
    std::string standard_output;
    std::string jpeg = make_noise_jpeg(40, 30);
};

// One search and two calls a photo make 1 + 2 × 500 = 1,001, and 2,700 + 1,001 = 3,701 passes
// 3,600. What is left, 3,600 − 2,700 − 1 = 899 calls, is enough for 449 photos at two calls each.
TEST_F(call_budget_test, a_job_that_could_pass_the_hourly_limit_never_starts)
{
    fake.add_standard_photos(100, jpeg);
    note_earlier_calls(2700, call_clock::now() - std::chrono::minutes(10));

    const std::optional<std::string> refused = run_job("500");
    ASSERT_TRUE(refused);
    // The refusal comes before any effect: no request is sent, no folder is made, and the ledger
    // below still holds 2,700.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists("downloaded_images"));
    EXPECT_NE(refused->find("Not started: with 2,700 calls in the last hour, this job's 1,001 "
                            "could pass this key's limit of about 3,600. Up to 449 photos fit "
                            "now; this job fits at "),
        std::string::npos)
        << *refused;
    EXPECT_NE(standard_output.find(*refused), std::string::npos) << standard_output;
    EXPECT_EQ(count_calls_last_hour(), 2700u);

    // 1 + 2 × 100 calls fit beside the 2,700.
    EXPECT_EQ(run_job("100"), std::nullopt);
    EXPECT_EQ(fs::exists("downloaded_images/cats/cats_100.jpg"), true);
    EXPECT_EQ(count_calls_last_hour(), 2901u);
    // One budget is told for each job, the refused one included, and the second already has the
    // 201 new calls in it.
    ASSERT_EQ(messages.call_budgets.size(), 2u);
    EXPECT_EQ(messages.call_budgets[0], 2700u);
    EXPECT_EQ(messages.call_budgets[1], 2901u);
}

// A whole job for three photos costs 1 + 2 × 3 = 7 calls. The stopped and the refused job are then
// measured against that number.
TEST_F(call_budget_test, every_call_is_counted_however_the_job_ends)
{
    auto records = fake.add_standard_photos(3, jpeg);
    EXPECT_EQ(run_job("3"), std::nullopt);
    EXPECT_EQ(count_calls_last_hour(), 7u);

    // Stopped at result 2: its getInfo went out, and perhaps calls for result 3 as well.
    fake.clear_requests();
    // Records count from 0, so index 1 is result 2.
    fake.set_photo_info(records[1]["id"],
        json::parse(
            R"json({"stat":"fail","code":1,"message":"Photo not found (invalid ID)"})json"));
    ASSERT_TRUE(run_job("3"));
    // The search and the getInfo of results 1 and 2 alone make three.
    EXPECT_GE(count_rest_requests(), 3u);
    // A call dropped before it reached the fake is counted too: the count errs on the safe side.
    EXPECT_GE(count_calls_last_hour(), 7 + count_rest_requests());
    // Even if the calls for result 3 had all gone out, the second job could add no more than the 7
    // of a whole one.
    EXPECT_LE(count_calls_last_hour(), 7 + 7u);

    // The fake now refuses the stored key, so the job ends at its search. That one refused call
    // still counts.
    fake.set_accepted_api_key("another-key");
    const std::size_t before = count_calls_last_hour();
    ASSERT_TRUE(run_job("3"));
    EXPECT_EQ(count_calls_last_hour(), before + 1);
    EXPECT_EQ(messages.call_budgets.back(), before + 1);
}

// A table with the ledger's name but a single column x is made before the job runs, so the ledger
// can't work with it. Counting is an aid: its failure is told, but the photos are still saved.
TEST_F(call_budget_test, a_ledger_that_cant_be_read_leaves_the_job_running_with_its_budget_unknown)
{
    fake.add_standard_photos(2, jpeg);
    execute_directly("CREATE TABLE flickr_calls (x)");

    EXPECT_EQ(run_job("2"), std::nullopt);
    EXPECT_TRUE(fs::exists("downloaded_images/cats/cats_2.jpg"));
    ASSERT_EQ(messages.call_budgets.size(), 1u);
    // The budget is empty and not 0, since 0 would say that the whole hour's budget is free.
    EXPECT_EQ(messages.call_budgets[0], std::nullopt);
    EXPECT_NE(standard_output.find("The calls made with this key could not be counted: "),
        std::string::npos)
        << standard_output;
    EXPECT_EQ(describe_call_budget(std::nullopt),
        "Calls made with this key in the last hour: unknown, as they could not be counted");
}

TEST_F(call_budget_test, flickrs_limits_and_refusals_are_told_plainly)
{
    const char* too_many = "<html><body>You have sent too many requests in a given amount of "
                           "time.</body></html>";
    // The text in shown is compared whole, so a change of wording in the messages has to be made
    // here too.
    struct limit_case {
        const char* name;
        std::function<void(fake_flickr&)> prepare;
        const char* shown;
    };
    // The first two cases let the search succeed and fail on a photo's or an owner's details; the
    // other three fail on the search itself. The message names the call that failed, and code 105
    // and HTTP 503 share one sentence apart from that bracket.
    const limit_case cases[] = {
        { "429 on getInfo",
            [too_many](fake_flickr& fake) {
                fake.set_method_failure("flickr.photos.getInfo", 429, "text/html", too_many);
            },
            "Flickr is limiting calls from this key or network (HTTP 429 for a photo's "
            "details); wait before the next job" },
        { "429 on people.getInfo",
            [too_many](fake_flickr& fake) {
                fake.set_method_failure("flickr.people.getInfo", 429, "text/html", too_many);
            },
            "Flickr is limiting calls from this key or network (HTTP 429 for an owner's "
            "details); wait before the next job" },
        { "code 100 on the search",
            [](fake_flickr& fake) {
                fake.set_search_reply(json::parse(
                    R"json({"stat":"fail","code":100,"message":"Invalid API Key (Key has expired)"})json"));
            },
            "Flickr refused the key, which may have been turned off: Invalid API Key (Key has "
            "expired). New keys need a Flickr Pro account; Get Flickr Key tells more" },
        { "code 105 on the search",
            [](fake_flickr& fake) {
                fake.set_search_reply(json::parse(
                    R"json({"stat":"fail","code":105,"message":"Service currently unavailable"})json"));
            },
            "Flickr's service is unavailable for now (code 105 for the search); try later" },
        { "503 on the search",
            [](fake_flickr& fake) {
                fake.set_method_failure("flickr.photos.search", 503, "text/html", "<html/>");
            },
            "Flickr's service is unavailable for now (HTTP 503 for the search); try later" },
    };
    for (const limit_case& limit : cases) {
        SCOPED_TRACE(limit.name);
        // A fake for each case keeps one case's failure out of the next. The ledger is shared, but
        // five small jobs stay far below the hourly limit.
        fake_flickr own_fake;
        own_fake.add_standard_photos(2, jpeg);
        limit.prepare(own_fake);
        // An empty optional equals no text, so a job that wrongly succeeds fails here as well.
        EXPECT_EQ(run_job("2", own_fake), limit.shown);
    }
}

// Whatever its body, even one that decodes, a 429 is the host limiting its callers, never the
// photo; and a photo that can't be saved costs no call.
TEST_F(call_budget_test, an_image_answered_with_429_is_logged_with_its_status_and_skipped)
{
    // The second body is a real JPEG, so the status alone can be the reason to skip it.
    const std::pair<const char*, fake_image> answers[] = {
        { "an HTML page", make_image("<html>Too Many Requests</html>", 429, "text/html") },
        { "a JPEG", make_image(jpeg, 429) },
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        // Otherwise cats_2.jpg from the first round would satisfy the check in the second.
        fs::remove_all("downloaded_images");
        fake_flickr own_fake;
        auto records = own_fake.add_standard_photos(2, jpeg);
        own_fake.set_image(
            fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]), answer);
        // The log grows from round to round, so the search below starts where this round's part
        // begins.
        const std::size_t logged_before = read_whole_file("download_errors.log").size();
        // Unlike a 429 on a details call, a 429 on an image doesn't end the job.
        EXPECT_EQ(run_job("2", own_fake), std::nullopt);
        EXPECT_FALSE(fs::exists("downloaded_images/cats/cats_1.jpg"));
        EXPECT_TRUE(fs::exists("downloaded_images/cats/cats_2.jpg"));
        const std::string log = read_whole_file("download_errors.log").substr(logged_before);
        EXPECT_NE(log.find("Unexpected error with image https://"
                      + fake_flickr::farm_image_host(records[0])),
            std::string::npos)
            << log;
        EXPECT_NE(
            log.find("(the image host answered HTTP 429, too many requests)"), std::string::npos)
            << log;
        // No request may carry the skipped photo's id or its owner, which shows that neither of
        // its two details calls was made. The parameter's presence is tested first because at()
        // throws for a missing key.
        for (const recorded_request& sent : own_fake.requests())
            for (const auto& [parameter, member] :
                { std::pair { "photo_id", "id" }, std::pair { "user_id", "owner" } })
                EXPECT_FALSE(sent.params.count(parameter)
                    && sent.params.at(parameter) == records[0][member].get<std::string>())
                    << sent.params.at("method");
    }
}
}
