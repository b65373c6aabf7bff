// The image host's 429s against the fake Flickr: a photo turned away is fetched again at the end
// of the job, and three within a minute pause the host's fetches for its Retry-After.
#include "core/job/download_job.h"

#include "core/flickr/image_host_limits.h"
#include "core/job/user_messages.h"
#include "support/job_on_fake_flickr.h"
#include "support/store_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::size_t count_requests_with(
    const fake_flickr& served, const std::string& parameter, const std::string& value);

class image_host_pause : public job_on_fake_flickr {
protected:
    // The job runs on a clock of the test's that moves only when the job waits, to the time it
    // waits for, so that a pause takes no real time.
    job_settings make_clocked_settings()
    {
        job_settings settings = make_settings();
        settings.read_clock = [this] { return now; };
        settings.wait_until = [this](call_clock::time_point until) {
            waits.push_back(until);
            now = std::max(now, until);
        };
        return settings;
    }

    // Every photo of the search saved once, its row in the place of its name, and asked about
    // with getInfo as often as given: once, or never with credits from the search.
    static void expect_every_photo_saved_in_order(const job_outcome& job,
        const std::vector<nlohmann::json>& records, const fake_flickr& served,
        std::size_t info_calls = 1)
    {
        ASSERT_EQ(job.image_details.size(), records.size());
        ASSERT_EQ(job.saved_files.size(), records.size());
        for (std::size_t index = 0; index < records.size(); ++index) {
            const std::string id = records[index]["id"].get<std::string>();
            EXPECT_EQ(
                job.image_details[index].img_name, "cats_" + std::to_string(index + 1) + ".jpg");
            EXPECT_EQ(job.saved_files[index].photo_id, id) << index;
            EXPECT_TRUE(std::filesystem::exists(
                "downloaded_images/cats/cats_" + std::to_string(index + 1) + ".jpg"));
            EXPECT_EQ(count_requests_with(served, "photo_id", id), info_calls) << id;
        }
    }

    call_clock::time_point now = std::chrono::floor<std::chrono::seconds>(call_clock::now());
    std::vector<call_clock::time_point> waits;
};

std::size_t count_requests_with(
    const fake_flickr& served, const std::string& parameter, const std::string& value)
{
    std::size_t count = 0;
    for (const recorded_request& sent : served.requests())
        count += sent.params.count(parameter) && sent.params.at(parameter) == value ? 1 : 0;
    return count;
}

std::size_t count_image_requests(const fake_flickr& served, const nlohmann::json* record = nullptr)
{
    std::size_t count = 0;
    for (const recorded_request& sent : served.requests())
        count += sent.host != "api.flickr.com"
                && (!record
                    || sent.path.find("/" + (*record)["id"].get<std::string>() + "_")
                        != std::string::npos)
            ? 1
            : 0;
    return count;
}

std::string format_http_date(call_clock::time_point when)
{
    const std::time_t seconds = call_clock::to_time_t(when);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[40] = {};
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

TEST_F(image_host_pause, three_429s_within_a_minute_pause_the_host_and_the_photos_follow_at_the_end)
{
    const call_clock::time_point start = now;
    const struct {
        const char* name;
        std::optional<std::string> retry_after;
        std::chrono::seconds pause;
    } cases[] = {
        { "seconds", "30", 30s },
        { "an HTTP date", format_http_date(start + 45s), 45s },
        { "none", std::nullopt, 60s },
    };
    std::size_t calls_sent = 0;
    for (const auto& [name, retry_after, pause] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all("downloaded_images");
        waits.clear();
        now = start;
        fake_flickr own_fake;
        const std::vector<nlohmann::json> records = own_fake.add_standard_photos(30, jpeg);
        own_fake.set_image_burst(
            { .after = 2, .count = 3, .reply = make_limited_image(retry_after) });
        request.per_page_text = "30";
        job_settings settings = make_clocked_settings();
        settings.transport = fake_transport(own_fake);
        const std::size_t logged_before = log_text().size();

        const std::optional<job_outcome> job = run_job(settings);
        ASSERT_TRUE(job) << standard_error;

        ASSERT_EQ(waits.size(), 1u) << "the host's fetches did not pause once";
        EXPECT_EQ(waits[0], start + pause);
        EXPECT_NE(std::find(messages.status_lines.begin(), messages.status_lines.end(),
                      describe_image_host_pause(start + pause, start)),
            messages.status_lines.end());
        expect_every_photo_saved_in_order(*job, records, own_fake);
        EXPECT_EQ(count_image_requests(own_fake), records.size() + 3);
        // A photo saved at its second try is missing from nowhere, so the log names none.
        EXPECT_EQ(log_text().size(), logged_before) << log_text().substr(logged_before);
        EXPECT_NE(standard_output.find(describe_limited_photos_fetched_again(3)), std::string::npos)
            << standard_output;
        // Every call that went out, in this job and the ones before, is in the key's ledger.
        calls_sent += own_fake.requests().size() - count_image_requests(own_fake);
        EXPECT_EQ(read_column_directly("SELECT COUNT(*) FROM flickr_calls").at(0),
            std::to_string(calls_sent));
    }
}

// The first image request goes alone, so that the photo turned away is the first, and its row is
// the workbook's first although it was saved last. With credits from the search its details are
// in hand from its record, and its second try asks nothing again.
TEST_F(image_host_pause, a_lone_429_pauses_nothing_and_its_photo_is_fetched_again_at_the_end)
{
    const std::pair<credit_source, std::size_t> cases[]
        = { { credit_source::photo_details, 1 }, { credit_source::search, 0 } };
    for (const auto& [credits, info_calls] : cases) {
        SCOPED_TRACE(info_calls);
        std::filesystem::remove_all("downloaded_images");
        waits.clear();
        fake_flickr own_fake;
        const std::vector<nlohmann::json> records = own_fake.add_standard_photos(8, jpeg);
        own_fake.set_image_burst({ .after = 0, .count = 1, .reply = make_limited_image("120") });
        request.per_page_text = "8";
        request.options.credits = credits;
        job_settings settings = make_clocked_settings();
        settings.transport = fake_transport(own_fake);
        const std::size_t logged_before = log_text().size();

        const std::optional<job_outcome> job = run_job(settings);
        ASSERT_TRUE(job) << standard_error;

        EXPECT_TRUE(waits.empty());
        EXPECT_EQ(count_image_requests(own_fake, &records[0]), 2u);
        expect_every_photo_saved_in_order(*job, records, own_fake, info_calls);
        EXPECT_EQ(job->results_handled, records.size());
        EXPECT_EQ(log_text().size(), logged_before) << log_text().substr(logged_before);
        const std::string put_off = describe_limited_photo_put_off(job->image_details[0].img_url);
        EXPECT_NE(standard_output.find(put_off), std::string::npos) << standard_output;
    }
}

TEST_F(image_host_pause, a_photo_turned_away_again_at_the_end_is_logged_once_and_not_saved)
{
    const std::vector<nlohmann::json> records = fake.add_standard_photos(5, jpeg);
    fake.set_image(fake_flickr::farm_image_host(records[2]), fake_flickr::image_path(records[2]),
        make_limited_image("5"));
    request.per_page_text = "5";
    const std::size_t logged_before = log_text().size();

    const std::optional<job_outcome> job = run_job(make_clocked_settings());
    ASSERT_TRUE(job) << standard_error;

    EXPECT_EQ(count_image_requests(fake, &records[2]), 2u);
    ASSERT_EQ(job->image_details.size(), 4u);
    EXPECT_EQ(job->image_details[2].img_name, "cats_4.jpg");
    EXPECT_FALSE(std::filesystem::exists("downloaded_images/cats/cats_3.jpg"));
    EXPECT_EQ(job->results_handled, 5u);
    const std::string logged = log_text().substr(logged_before);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4) << "not one record:\n" << logged;
    EXPECT_NE(logged.find(fake_flickr::image_path(records[2])), std::string::npos) << logged;
    EXPECT_NE(logged.find("too many requests)" + describe_limited_again()), std::string::npos)
        << logged;
}

// On the real clock with a pause of 30 s: the stop is asked for from another thread once the
// pause has begun, and the job ends at once, with the photos it put off logged.
TEST_F(image_host_pause, a_stop_while_the_host_is_paused_ends_the_job_at_once)
{
    const std::vector<nlohmann::json> records = fake.add_standard_photos(60, jpeg);
    fake.set_image_burst({ .after = 2, .count = 3, .reply = make_limited_image("30") });
    request.per_page_text = "60";
    std::stop_source stop;
    job_settings settings = make_settings();
    settings.stop = stop.get_token();
    std::jthread stopper;
    settings.reporter.show_status_line = [&](const std::string& line) {
        if (line.starts_with("Flickr's image server asked us to slow down"))
            stopper = std::jthread([&stop] {
                std::this_thread::sleep_for(300ms);
                stop.request_stop();
            });
    };
    const std::size_t logged_before = log_text().size();
    const auto started = std::chrono::steady_clock::now();
    const std::optional<job_outcome> job = run_job(settings);
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(job) << standard_error;
    EXPECT_TRUE(job->stopped);
    EXPECT_LT(took, 5s) << "the pause did not look at the stop";
    // The three photos put off are in the log; every other photo whose turn passed was saved.
    const std::string logged = log_text().substr(logged_before);
    std::size_t put_off = 0;
    for (const nlohmann::json& record : records)
        put_off += logged.find(fake_flickr::image_path(record)) != std::string::npos ? 1 : 0;
    EXPECT_EQ(put_off, 3u) << logged;
    EXPECT_EQ(job->image_details.size() + put_off, job->results_handled);
}

}
