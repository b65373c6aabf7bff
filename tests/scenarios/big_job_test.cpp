// Jobs past one search page against the fake Flickr: pages that overlap, and windows past the cap.
#include "core/job/download_job.h"

#include "core/flickr/call_ledger.h"
#include "core/job/search_walk.h"

#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs whole download jobs against a fake Flickr that holds more photos than one search page, then
// checks the requests it received and the job's outcome. Each test fills the fake and sets the
// number asked for before run_job, whose outcome must exist before it is read. The first job fits
// in the key's hour; the other two need more calls than that, so their clock and their wait share
// one local time.
class big_job : public job_on_fake_flickr { };

TEST_F(big_job, pages_that_overlap_save_each_photo_once_with_the_names_in_order)
{
    const std::vector<nlohmann::json> records = fake.add_standard_photos(1300, jpeg);
    // The total is overstated: 1,300 photos × 1.2 gives the 1,560 that the job's record shows
    // below.
    fake.set_search_paging({ .overlap = 40, .total_factor = 1.2, .reachable = 4000 });
    request.per_page_text = "1200";
    const std::optional<job_outcome> outcome = run_job();
    ASSERT_TRUE(outcome) << standard_error;

    // Two pages of 500 can't hold 1,200 photos, so a third is needed.
    const std::vector<recorded_request> searches = requests_for("flickr.photos.search");
    ASSERT_EQ(searches.size(), 3u);
    for (std::size_t page = 0; page < searches.size(); ++page) {
        EXPECT_EQ(searches[page].params.at("page"), std::to_string(page + 1));
        // The size stays 500 even for page 3, which is needed only in part: another size would
        // move where that page starts.
        EXPECT_EQ(searches[page].params.at("per_page"), "500");
    }
    // No gap and no duplicate: the first 1,200 of the search, in its order, each fetched once.
    ASSERT_EQ(outcome->image_details.size(), 1200u);
    for (std::size_t index = 0; index < 1200; ++index) {
        const detail_row& row = outcome->image_details[index];
        // Names count from 1 over the photos kept, so a repeat that took a number would shift the
        // names after it.
        ASSERT_EQ(row.img_name, "cats_" + std::to_string(index + 1) + ".jpg");
        ASSERT_NE(row.img_url.find(records[index]["id"].get<std::string>()), std::string::npos)
            << row.img_url;
    }
    EXPECT_EQ(image_requests().size(), 1200u);
    // A repeat has to be dropped before its details are asked for, or it would use up calls for
    // nothing.
    EXPECT_EQ(requests_for("flickr.photos.getInfo").size(), 1200u);
    EXPECT_EQ(outcome->result_count, 1200u);

    finish_download_job(*outcome, {});
    const nlohmann::json record
        = nlohmann::json::parse(read_whole_file("downloaded_images/cats/cats_job.json"));
    EXPECT_EQ(record["term"], "cats");
    EXPECT_EQ(record["number"], 1200);
    EXPECT_EQ(record["ended"], "completed");
    ASSERT_EQ(record["pages"].size(), 3u);
    EXPECT_EQ(record["pages"][2]["page"], 3);
    EXPECT_EQ(record["pages"][0]["total"], 1560);
    EXPECT_EQ(record["counts"]["found"], 1200);
    EXPECT_EQ(record["counts"]["saved"], 1200);
    EXPECT_EQ(record["counts"]["skipped"], 0);
    EXPECT_EQ(record["counts"]["duplicates"], outcome->duplicates);
    // Without this, the check above could pass as 0 against 0, with no overlap met.
    EXPECT_GT(outcome->duplicates, 0u);
    EXPECT_EQ(record["choices"]["licences"], "Any licence");
}

// 4,004 calls at most: more than the key's hour holds. The job waits for its fourth page, with
// the test's clock moved to the time it gives, and then goes on.
TEST_F(big_job, a_job_past_the_keys_hour_waits_for_it_and_goes_on_within_it)
{
    fake.add_standard_photos(2000, jpeg);
    request.per_page_text = "2000";
    const call_clock::time_point started = call_clock::now();
    call_clock::time_point now = started;
    std::vector<call_clock::time_point> waits;
    std::size_t calls_before_wait = 0;
    job_settings settings = make_settings();
    // Both lambdas hold now by reference, so the time set by a wait is what the job reads next.
    // Between waits the clock stands still.
    settings.read_clock = [&now] { return now; };
    settings.wait_until = [&](call_clock::time_point until) {
        waits.push_back(until);
        // Overwritten at each wait, so the figure is the first wait's only because exactly one is
        // asserted below.
        calls_before_wait = requests_for("flickr.photos.search").size()
            + requests_for("flickr.photos.getInfo").size()
            + requests_for("flickr.people.getInfo").size();
        now = until;
    };
    const std::optional<job_outcome> outcome = run_job(settings);
    ASSERT_TRUE(outcome) << standard_error;

    EXPECT_EQ(outcome->image_details.size(), 2000u);
    ASSERT_EQ(waits.size(), 1u);
    // With the clock standing still, the calls before the wait share one time and leave the hour
    // together.
    EXPECT_LT(
        std::chrono::abs(waits[0] - (started + std::chrono::hours(1))), std::chrono::seconds(1));
    EXPECT_NE(standard_output.find("Waiting for the key's hourly budget: goes on at "),
        std::string::npos);
    EXPECT_NE(standard_output.find(" \u00b7 1,500 of 2,000 saved\n"), std::string::npos)
        << standard_output;
    ASSERT_EQ(messages.status_lines.size(), 1u);
    // Three pages and their photos before the wait, the fourth after it: each hour within 3,600.
    EXPECT_EQ(calls_before_wait, 3003u);
    const std::size_t calls = requests_for("flickr.photos.search").size()
        + requests_for("flickr.photos.getInfo").size()
        + requests_for("flickr.people.getInfo").size();
    EXPECT_EQ(calls, 4004u);
    call_ledger ledger = open_call_ledger("test-key");
    // Read at the moved clock, an hour on: only the last page's 1 + 2 × 500 = 1,001 calls still
    // count.
    const auto last_hour = read_recent_calls(ledger, now);
    ASSERT_TRUE(last_hour);
    EXPECT_EQ(last_hour->size(), calls - calls_before_wait);
}

// Past 4,000 the fake's pages repeat, as Flickr's do: only windows reach every photo.
TEST_F(big_job, a_query_past_the_cap_is_walked_in_windows_of_at_most_3000_each_photo_once)
{
    fake.add_standard_photos(4500, jpeg);
    fake.set_search_paging({ .overlap = 40, .total_factor = 1.0, .reachable = 4000 });
    request.per_page_text = "4500";
    call_clock::time_point now = call_clock::now();
    job_settings settings = make_settings();
    settings.read_clock = [&now] { return now; };
    // 4,500 photos at two calls each take over 9,000 calls, so the job must wait more than once.
    settings.wait_until = [&now](call_clock::time_point until) { now = until; };
    const std::optional<job_outcome> outcome = run_job(settings);
    ASSERT_TRUE(outcome) << standard_error;

    std::set<std::string> saved;
    for (const detail_row& row : outcome->image_details)
        saved.insert(row.img_url);
    EXPECT_EQ(saved.size(), 4500u);
    // The set above proves that no photo is missing; this count proves that none was fetched
    // twice.
    EXPECT_EQ(image_requests().size(), 4500u);
    std::size_t windows_paged = 0;
    for (const walked_page& page : outcome->pages_walked) {
        // A first page may have no window or too large a total; only paging further requires a
        // window within the limit.
        if (page.page > 1) {
            ASSERT_TRUE(page.window) << "paged past the cap";
            EXPECT_LE(page.total, most_results_per_window);
            ++windows_paged;
        }
    }
    // Keeps the loop from passing without having checked a single page.
    EXPECT_GT(windows_paged, 0u);
    ASSERT_FALSE(messages.status_lines.empty());
    EXPECT_TRUE(messages.status_lines[0].starts_with("Searching photos uploaded from "))
        << messages.status_lines[0];
}

}
