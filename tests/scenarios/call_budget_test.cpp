// Jobs against the fake Flickr as the key's hourly budget and Flickr's limits see them.
#include "core/flickr/call_ledger.h"
#include "core/disk/credentials_store.h"
#include "core/job/download_job.h"
#include "core/job/user_messages.h"
#include "core/disk/error_log.h"
#include "core/flickr/flickr_client.h"
#include "support/fake_flickr.h"
#include "support/store_database.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class call_budget_test : public ::testing::Test {
protected:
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

    std::optional<std::string> run_job(const std::string& per_page_text, const fake_flickr& on)
    {
        return run_job(make_settings(per_page_text, on));
    }

    job_settings make_settings(const std::string& per_page_text, const fake_flickr& on)
    {
        request.per_page_text = per_page_text;
        return {
            .read_search_request = [this] { return request; },
            .endpoints = built_in_endpoints,
            .transport = fake_transport(on),
            .reporter = messages.record(),
            // A job that waits for the key's hour is ended there, unless a test moves a clock.
            .wait_until =
                [this](call_clock::time_point until) {
                    waited_until.push_back(until);
                    throw std::runtime_error("ended while waiting");
                },
        };
    }

    std::optional<std::string> run_job(const job_settings& settings)
    {
        captured_output output;
        std::optional<std::string> failure;
        try {
            download_images(settings);
        } catch (const std::exception& ended) {
            failure = describe_job_failure(ended);
        }
        standard_output = output.standard_output();
        return failure;
    }

    // Calls made with the test key, as another job of this key would have left them.
    void note_earlier_calls(std::size_t count, call_clock::time_point when)
    {
        call_ledger ledger = open_call_ledger("test-key", [when] { return when; });
        for (std::size_t index = 0; index < count; ++index)
            note_call(ledger, when);
        write_pending_calls(ledger, when);
        ASSERT_TRUE(ledger.failure.empty()) << ledger.failure;
    }

    std::size_t count_rest_requests()
    {
        std::size_t count = 0;
        for (const recorded_request& sent : fake.requests())
            count += sent.host == "api.flickr.com";
        return count;
    }

    std::size_t count_calls_last_hour(call_clock::time_point now = call_clock::now())
    {
        call_ledger ledger = open_call_ledger("test-key");
        return read_recent_calls(ledger, now)
            .value_or(std::vector<call_clock::time_point>(999999))
            .size();
    }

    scoped_working_directory directory;
    fake_flickr fake;
    search_request request { "cats", "10" };
    recorded_messages messages;
    std::string standard_output;
    std::string jpeg = make_noise_jpeg(40, 30);
    std::vector<call_clock::time_point> waited_until;
};

constexpr const char* waiting_line = "Waiting for the key's hourly budget: goes on at ";

TEST_F(call_budget_test, a_job_that_could_pass_the_hourly_limit_waits_before_any_call)
{
    fake.add_standard_photos(100, jpeg);
    const call_clock::time_point earlier = call_clock::now() - std::chrono::minutes(10);
    note_earlier_calls(2700, earlier);

    ASSERT_TRUE(run_job("500"));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists("downloaded_images"));
    // Its first page of 1,001 calls fits once the 2,700 have aged out.
    ASSERT_EQ(waited_until.size(), 1u);
    EXPECT_LT(std::chrono::abs(waited_until[0] - (earlier + std::chrono::hours(1))),
        std::chrono::seconds(1));
    EXPECT_NE(standard_output.find(waiting_line), std::string::npos) << standard_output;
    EXPECT_NE(standard_output.find(" \u00b7 0 of 500 saved\n"), std::string::npos)
        << standard_output;
    EXPECT_EQ(count_calls_last_hour(), 2700u);

    // 1 + 2 × 100 calls fit beside the 2,700.
    EXPECT_EQ(run_job("100"), std::nullopt);
    EXPECT_EQ(fs::exists("downloaded_images/cats/cats_100.jpg"), true);
    EXPECT_EQ(count_calls_last_hour(), 2901u);
    ASSERT_EQ(messages.call_budgets.size(), 2u);
    EXPECT_EQ(messages.call_budgets[0], 2700u);
    EXPECT_EQ(messages.call_budgets[1], 2901u);
}

// A mistyped number once went to Flickr as per_page and the job reported success.
TEST_F(call_budget_test, a_number_outside_1_to_10000_is_refused_before_any_call)
{
    fake.add_standard_photos(3, jpeg);
    for (const char* typed : { "abc", "0", "-5", "1e3", "10001", "", " " }) {
        const std::optional<std::string> refused = run_job(typed);
        ASSERT_TRUE(refused) << '"' << typed << '"';
        EXPECT_EQ(*refused, "Type a whole number of images from 1 to 10,000.");
        EXPECT_NE(standard_output.find(*refused), std::string::npos) << standard_output;
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists("downloaded_images"));

    EXPECT_EQ(run_job(" 2 "), std::nullopt);
    ASSERT_EQ(fake.requests().size(), 7u);
    EXPECT_EQ(fake.requests()[0].params.at("per_page"), "2");
    EXPECT_EQ(fake.requests()[0].params.count("page"), 0u);
}

TEST_F(call_budget_test, every_call_is_counted_however_the_job_ends)
{
    auto records = fake.add_standard_photos(3, jpeg);
    EXPECT_EQ(run_job("3"), std::nullopt);
    EXPECT_EQ(count_calls_last_hour(), 7u);

    // Stopped at result 2: its getInfo went out, and perhaps calls for result 3 as well.
    fake.clear_requests();
    fake.set_photo_info(records[1]["id"],
        json::parse(
            R"json({"stat":"fail","code":1,"message":"Photo not found (invalid ID)"})json"));
    ASSERT_TRUE(run_job("3"));
    EXPECT_GE(count_rest_requests(), 3u);
    // A call dropped before it reached the fake is counted too: the count errs on the safe side.
    EXPECT_GE(count_calls_last_hour(), 7 + count_rest_requests());
    EXPECT_LE(count_calls_last_hour(), 7 + 7u);
    // No job holds a reservation once it has ended, however it ended.
    EXPECT_EQ(read_column_directly("SELECT COUNT(*) FROM flickr_reservations").at(0), "0");

    fake.set_accepted_api_key("another-key");
    const std::size_t before = count_calls_last_hour();
    ASSERT_TRUE(run_job("3"));
    EXPECT_EQ(count_calls_last_hour(), before + 1);
    EXPECT_EQ(messages.call_budgets.back(), before + 1);
}

// libcurl sends a request again on a new connection when a reused one dies before any reply, and
// Flickr counts each time it arrives.
TEST_F(call_budget_test, a_call_that_libcurl_sends_again_is_counted_each_time)
{
    fake.add_standard_photos(20, jpeg);
    // libcurl gives up on a call after 5 such deaths, so 4 connections die.
    fake.drop_second_requests(4);
    // One transfer at a time, so that each call sent again finds no other connection to reuse and
    // opens a new one, whose first request is answered.
    job_settings settings = make_settings("20", fake);
    settings.transport.transfers_in_flight = 1;

    EXPECT_EQ(run_job(settings), std::nullopt);
    EXPECT_TRUE(fs::exists("downloaded_images/cats/cats_20.jpg"));
    const std::size_t arrived = count_rest_requests();
    EXPECT_EQ(arrived, 41u + 4u);
    EXPECT_EQ(count_calls_last_hour(), arrived);
    EXPECT_EQ(messages.call_budgets.back(), arrived);
}

TEST_F(call_budget_test, a_ledger_that_cant_be_read_leaves_the_job_running_with_its_budget_unknown)
{
    fake.add_standard_photos(2, jpeg);
    execute_directly("CREATE TABLE flickr_calls (x)");

    EXPECT_EQ(run_job("2"), std::nullopt);
    EXPECT_TRUE(fs::exists("downloaded_images/cats/cats_2.jpg"));
    ASSERT_EQ(messages.call_budgets.size(), 1u);
    EXPECT_EQ(messages.call_budgets[0], std::nullopt);
    EXPECT_EQ(messages.calls_unwritten[0], 5u);
    EXPECT_NE(standard_output.find("This job's calls could not be reserved in db/license.db"),
        std::string::npos)
        << standard_output;
    EXPECT_NE(standard_output.find("The key's hourly budget is not guarded: 5 calls could not be "
                                   "written to db/license.db ("),
        std::string::npos)
        << standard_output;
    const std::pair<call_count, const char*> lines[] = {
        { { .calls_last_hour = std::nullopt, .calls_unwritten = 0 },
            "Calls made with this key in the last hour: unknown, as they could not be counted" },
        { { .calls_last_hour = std::nullopt, .calls_unwritten = 5 },
            "Hourly budget not guarded: 5 calls could not be written to db/license.db" },
        { { .calls_last_hour = 3505, .calls_unwritten = 1 },
            "Hourly budget not guarded: 1 call could not be written to db/license.db" },
        { { .calls_last_hour = 1, .calls_unwritten = 0 },
            "This key has made 1 call to Flickr in the last hour, of about 3,600" },
        { { .calls_last_hour = 3000, .calls_unwritten = 0 },
            "This key has made 3,000 calls to Flickr in the last hour, of about 3,600" },
    };
    for (const auto& [count, line] : lines)
        EXPECT_EQ(describe_call_budget(count), line);
}

TEST_F(call_budget_test, a_read_only_store_still_counts_this_processs_calls_in_its_next_budget)
{
    fake.add_standard_photos(250, jpeg);
    note_earlier_calls(3000, call_clock::now() - std::chrono::minutes(10));
    refuse_ledger_writes();

    EXPECT_EQ(run_job("250"), std::nullopt);
    EXPECT_EQ(messages.calls_unwritten.back(), 501u);
    EXPECT_EQ(messages.call_budgets.back(), 3501u);
    const std::size_t sent = count_rest_requests();
    EXPECT_EQ(sent, 501u);

    // The file still says 3,000; this process knows better and holds the second job back.
    ASSERT_TRUE(run_job("250"));
    EXPECT_NE(standard_output.find(waiting_line), std::string::npos) << standard_output;
    EXPECT_EQ(count_rest_requests(), sent);

    // Once the file takes writes again, the next job's start writes the calls it could not.
    allow_ledger_writes();
    EXPECT_EQ(run_job("2"), std::nullopt);
    EXPECT_EQ(count_calls_last_hour(), 3506u);
    EXPECT_EQ(messages.calls_unwritten.back(), 0u);
}

TEST_F(call_budget_test, a_batch_that_waits_out_another_processs_lock_is_written_at_the_jobs_end)
{
    fake.add_standard_photos(150, jpeg);
    // Another process takes the write lock once the search has gone out, and holds it until the
    // first batch has waited for it and given up, however long a loaded machine makes that wait:
    // the job sends its 101st call only after the 100th has tried to write the batch. A minute
    // bounds the hold should the test fail on the way.
    std::unique_ptr<FILE, int (*)(FILE*)> holder(nullptr, pclose);
    bool lock_taken = false;
    job_settings settings = make_settings("150", fake);
    settings.between_transfers = [&] {
        if (!lock_taken) {
            lock_taken = true;
            holder.reset(::popen("exec python3 -c 'import os, sqlite3, sys, time\n"
                                 "c = sqlite3.connect(\"db/license.db\", isolation_level=None)\n"
                                 "c.execute(\"BEGIN IMMEDIATE\")\n"
                                 "print(\"locked\", flush=True)\n"
                                 "end = time.monotonic() + 60\n"
                                 "while not os.path.exists(\"release-the-lock\") "
                                 "and time.monotonic() < end:\n"
                                 "    time.sleep(0.05)\n"
                                 "c.execute(\"COMMIT\")'",
                "r"));
            char line[16] = {};
            ASSERT_TRUE(holder && std::fgets(line, sizeof line, holder.get()));
            ASSERT_STREQ(line, "locked\n");
        } else if (holder && count_rest_requests() > calls_per_batch) {
            std::ofstream("release-the-lock").close();
            // Waits for the holder to commit and end, so that the lock is free from here on.
            holder.reset();
        }
    };
    EXPECT_EQ(run_job(settings), std::nullopt);
    ASSERT_TRUE(lock_taken);
    // Let go already, unless the job ended before its first batch.
    std::ofstream("release-the-lock").close();
    holder.reset();
    fs::remove("release-the-lock");
    EXPECT_EQ(count_rest_requests(), 301u);
    EXPECT_EQ(count_calls_last_hour(), 301u);
    EXPECT_EQ(messages.calls_unwritten.back(), 0u);
    EXPECT_EQ(read_column_directly("SELECT COUNT(*) FROM flickr_reservations").at(0), "0");
}

TEST_F(call_budget_test, a_clock_put_right_after_running_ahead_holds_the_key_for_an_hour_at_most)
{
    fake.add_standard_photos(500, jpeg);
    const call_clock::time_point now = call_clock::now();
    // Jobs that ran with the clock ten hours ahead noted their calls by it.
    job_settings ahead = make_settings("100", fake);
    ahead.read_clock = [now] { return now + std::chrono::hours(10); };
    EXPECT_EQ(run_job(ahead), std::nullopt);
    EXPECT_EQ(count_calls_last_hour(now + std::chrono::hours(10)), 201u);
    note_earlier_calls(2500, now + std::chrono::hours(10));

    job_settings put_right = make_settings("500", fake);
    put_right.read_clock = [now] { return now; };
    ASSERT_TRUE(run_job(put_right));
    EXPECT_NE(standard_output.find(waiting_line), std::string::npos) << standard_output;
    ASSERT_EQ(waited_until.size(), 1u);
    EXPECT_LT(
        std::chrono::abs(waited_until[0] - (now + std::chrono::hours(1))), std::chrono::seconds(1));
    put_right.read_clock = [now] { return now + std::chrono::minutes(61); };
    EXPECT_EQ(run_job(put_right), std::nullopt);

    // A job that fits only on another day is told the date as well.
    call_budget tomorrow = weigh_call_budget(std::vector(3600, now), 3, now);
    tomorrow.fits_at = now + std::chrono::hours(25);
    EXPECT_TRUE(std::regex_search(describe_budget_refusal(tomorrow),
        std::regex(
            "this job fits at [0-2][0-9]:[0-5][0-9] on 20[0-9]{2}-[01][0-9]-[0-3][0-9]\\.$")))
        << describe_budget_refusal(tomorrow);
}

TEST_F(call_budget_test, a_job_run_a_day_ahead_leaves_the_calls_made_before_it_counted)
{
    fake.add_standard_photos(100, jpeg);
    const call_clock::time_point now = call_clock::now();
    note_earlier_calls(1001, now);
    job_settings ahead = make_settings("100", fake);
    ahead.read_clock = [now] { return now + std::chrono::hours(25); };
    EXPECT_EQ(run_job(ahead), std::nullopt);

    // The clock put back: the 1,001 calls and the 201 made ahead are all of the last hour.
    job_settings put_back = make_settings("2", fake);
    put_back.read_clock = [now] { return now + std::chrono::minutes(1); };
    EXPECT_EQ(run_job(put_back), std::nullopt);
    EXPECT_EQ(messages.call_budgets.back(), 1001u + 201u + 5u);
}

TEST_F(call_budget_test, a_job_is_refused_while_another_program_holds_the_ledger_locked)
{
    fake.add_standard_photos(2, jpeg);
    note_earlier_calls(1, call_clock::now());
    // Held until the job has given up, however long a loaded machine makes the 5 s the
    // reservation waits for the lock; a minute bounds it should the test fail on the way.
    std::unique_ptr<FILE, int (*)(FILE*)> holder(
        ::popen("exec python3 -c 'import os, sqlite3, sys, time\n"
                "c = sqlite3.connect(\"db/license.db\", isolation_level=None)\n"
                "c.execute(\"BEGIN IMMEDIATE\")\n"
                "print(\"locked\", flush=True)\n"
                "end = time.monotonic() + 60\n"
                "while not os.path.exists(\"release-the-lock\") and time.monotonic() < end:\n"
                "    time.sleep(0.05)\n"
                "c.execute(\"COMMIT\")'",
            "r"),
        pclose);
    char line[16] = {};
    ASSERT_TRUE(holder && std::fgets(line, sizeof line, holder.get()));
    ASSERT_STREQ(line, "locked\n");

    const std::optional<std::string> refused = run_job("2");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, describe_busy_ledger());
    EXPECT_NE(standard_output.find(describe_busy_ledger()), std::string::npos) << standard_output;
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists("downloaded_images"));

    std::ofstream("release-the-lock").close();
    holder.reset();
    fs::remove("release-the-lock");
    EXPECT_EQ(run_job("2"), std::nullopt);
    EXPECT_EQ(count_calls_last_hour(), 1u + 5u);
}

// As the key store's own table is: SQLite's work on the ledger is cut off after 5 s.
TEST_F(call_budget_test, a_view_in_place_of_the_ledgers_table_cant_hang_the_job)
{
    fake.add_standard_photos(2, jpeg);
    execute_directly(
        "CREATE VIEW flickr_calls AS WITH RECURSIVE forever(key_hash, called_at_ms) AS "
        "(SELECT 'x', 0 UNION ALL SELECT key_hash, called_at_ms FROM forever) "
        "SELECT key_hash, called_at_ms FROM forever");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_job("2"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(fs::exists("downloaded_images/cats/cats_2.jpg"));
    EXPECT_EQ(messages.call_budgets.back(), std::nullopt);
    EXPECT_NE(standard_output.find("This job's calls could not be reserved"), std::string::npos)
        << standard_output;
}

TEST_F(call_budget_test, a_reply_with_more_results_than_the_number_is_handled_only_up_to_it)
{
    std::vector<json> records = fake.add_standard_photos(40, jpeg);
    fake.set_search_reply(fake_flickr::make_search_reply(records));

    EXPECT_EQ(run_job("2"), std::nullopt);
    EXPECT_EQ(count_rest_requests(), 5u);
    EXPECT_TRUE(fs::exists("downloaded_images/cats/cats_2.jpg"));
    EXPECT_FALSE(fs::exists("downloaded_images/cats/cats_3.jpg"));
    EXPECT_NE(standard_output.find(
                  "Flickr sent 38 results more than the number asked for; they were ignored"),
        std::string::npos)
        << standard_output;
}

// Each of Flickr's limits and refusals ends the job as a failure of the call that met it, as read
// from the reply; user_messages_test holds the words each is told in.
TEST_F(call_budget_test, flickrs_limits_and_refusals_end_the_job_as_the_call_that_met_them)
{
    const char* too_many = "<html><body>You have sent too many requests in a given amount of "
                           "time.</body></html>";
    struct limit_case {
        const char* name;
        std::function<void(fake_flickr&)> prepare;
        const char* method;
        long unavailable_status;
        // Flickr's code, or none.
        const char* refusal_code;
    };
    const limit_case cases[] = {
        { "429 on getInfo",
            [too_many](fake_flickr& fake) {
                fake.set_method_failure("flickr.photos.getInfo", 429, "text/html", too_many);
            },
            "flickr.photos.getInfo", 429, "" },
        { "429 on people.getInfo",
            [too_many](fake_flickr& fake) {
                fake.set_method_failure("flickr.people.getInfo", 429, "text/html", too_many);
            },
            "flickr.people.getInfo", 429, "" },
        { "code 100 on the search",
            [](fake_flickr& fake) {
                fake.set_search_reply(json::parse(
                    R"json({"stat":"fail","code":100,"message":"Invalid API Key (Key has expired)"})json"));
            },
            "flickr.photos.search", 0, "100" },
        { "code 105 on the search",
            [](fake_flickr& fake) {
                fake.set_search_reply(json::parse(
                    R"json({"stat":"fail","code":105,"message":"Service currently unavailable"})json"));
            },
            "flickr.photos.search", 0, "105" },
        { "503 on the search",
            [](fake_flickr& fake) {
                fake.set_method_failure("flickr.photos.search", 503, "text/html", "<html/>");
            },
            "flickr.photos.search", 503, "" },
    };
    for (const limit_case& limit : cases) {
        SCOPED_TRACE(limit.name);
        fake_flickr own_fake;
        own_fake.add_standard_photos(2, jpeg);
        limit.prepare(own_fake);
        try {
            captured_output output;
            download_images(make_settings("2", own_fake));
            ADD_FAILURE() << "the job did not fail";
        } catch (const service_error& failure) {
            EXPECT_EQ(failure.method, limit.method);
            EXPECT_EQ(failure.unavailable_status, limit.unavailable_status);
            EXPECT_EQ(failure.refusal ? failure.refusal->code : "", limit.refusal_code);
        }
    }
}

// Whatever its body, even one that decodes, a 429 is the host limiting its callers, never the
// photo; and a photo that can't be saved costs no call.
TEST_F(call_budget_test, an_image_answered_with_429_is_logged_with_its_status_and_skipped)
{
    const std::pair<const char*, fake_image> answers[] = {
        { "an HTML page", make_image("<html>Too Many Requests</html>", 429, "text/html") },
        { "a JPEG", make_image(jpeg, 429) },
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        fs::remove_all("downloaded_images");
        fake_flickr own_fake;
        auto records = own_fake.add_standard_photos(2, jpeg);
        own_fake.set_image(
            fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]), answer);
        const std::size_t logged_before = read_whole_file("download_errors.log").size();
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
        for (const recorded_request& sent : own_fake.requests())
            for (const auto& [parameter, member] :
                { std::pair { "photo_id", "id" }, std::pair { "user_id", "owner" } })
                EXPECT_FALSE(sent.params.count(parameter)
                    && sent.params.at(parameter) == records[0][member].get<std::string>())
                    << sent.params.at("method");
    }
}
}
