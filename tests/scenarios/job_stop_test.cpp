// A job asked to stop part way: it starts nothing more, ends its transfers at once, and leaves a
// folder, a workbook and a credits page that hold exactly the photos it saved, with every call
// it made in the ledger.
#include "core/job/download_job.h"

#include "core/job/user_messages.h"
#include "support/job_on_fake_flickr.h"
#include "support/store_database.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class job_stop : public job_on_fake_flickr { };

std::set<std::string> list_photos(const fs::path& folder)
{
    std::set<std::string> photos;
    for (const std::string& name : list_files(folder))
        if (name.ends_with(".jpg") || name.starts_with("."))
            photos.insert(name);
    return photos;
}

std::size_t count_api_requests(const fake_flickr& fake)
{
    std::size_t count = 0;
    for (const recorded_request& request : fake.requests())
        count += request.host == "api.flickr.com" ? 1 : 0;
    return count;
}

// The folder, the workbook and the page agree on the photos saved, and the ledger holds at
// least every call the fake saw: a call the job started before the stop and dropped may never
// have reached it, but none that reached it goes uncounted.
void expect_saved_exactly(const job_outcome& job, const fake_flickr& fake)
{
    const fs::path folder = "downloaded_images/cats";
    std::set<std::string> credited;
    for (const detail_row& row : job.image_details)
        credited.insert(row.img_name);
    EXPECT_EQ(list_photos(folder), credited) << "a photo without its credits, or a partial file";
    const nlohmann::json rows = read_workbook(folder / "cats_details.xlsx")["rows"];
    ASSERT_EQ(rows.size(), credited.size() + 1);
    const std::string page = read_whole_file(folder / "cats_credits.html");
    for (std::size_t position = 1; position <= 20; ++position) {
        const std::string name = "cats_" + std::to_string(position) + ".jpg";
        EXPECT_EQ(page.find(name) != std::string::npos, credited.contains(name)) << name;
    }
    // The manifest lists the photos saved, a header above them, and the job file says how it ended.
    const std::string manifest = read_whole_file(folder / "cats_photos.csv");
    EXPECT_EQ(static_cast<std::size_t>(std::count(manifest.begin(), manifest.end(), '\n')),
        credited.size() + 1);
    EXPECT_EQ(nlohmann::json::parse(read_whole_file(folder / "cats_job.json"))["ended"], "stopped");
    const auto noted = std::stoull(read_column_directly("SELECT COUNT(*) FROM flickr_calls").at(0));
    EXPECT_GE(noted, count_api_requests(fake));
    EXPECT_LE(noted, count_api_requests(fake) + 16) << "calls noted that never went out";
}

// The stop asked for as the sixth photo's turn begins, on the job's own thread, so that the
// point is the same every run.
TEST_F(job_stop, a_stop_at_a_photos_turn_keeps_exactly_the_photos_saved_before_it)
{
    fake.add_standard_photos(20, jpeg);
    fake.set_reply_delay(5ms);
    request.per_page_text = "20";
    std::stop_source stop;
    job_settings settings = make_settings();
    settings.stop = stop.get_token();
    settings.reporter.show_downloading = [&](std::size_t position, std::size_t) {
        if (position == 6)
            stop.request_stop();
    };
    captured_output output;
    const std::optional<job_outcome> job = download_images(settings);

    ASSERT_TRUE(job);
    EXPECT_TRUE(job->stopped);
    EXPECT_TRUE(job->credits_written);
    EXPECT_EQ(job->image_details.size(), 5u);
    expect_saved_exactly(*job, fake);
    EXPECT_EQ(describe_stopped_line(*job),
        "Stopped at your request: saved 5 of 20 images in downloaded_images/cats");
}

// From another thread while replies take 3 s: the job ends well before the replies in flight
// would have come, and leaves no more than it saved.
TEST_F(job_stop, a_stop_from_another_thread_ends_the_transfers_in_flight_at_once)
{
    fake.add_standard_photos(20, jpeg);
    request.per_page_text = "20";
    std::stop_source stop;
    job_settings settings = make_settings();
    settings.transport.stall_time = 10s;
    settings.stop = stop.get_token();
    bool first_photo_shown = false;
    settings.reporter.show_downloading = [&](std::size_t position, std::size_t) {
        // Once the search has answered, every later reply is slow.
        if (position == 1 && !first_photo_shown)
            fake.set_reply_delay(3s);
        first_photo_shown = true;
    };
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(600ms);
        stop.request_stop();
    });
    captured_output output;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<job_outcome> job = download_images(settings);
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(job);
    EXPECT_TRUE(first_photo_shown);
    EXPECT_TRUE(job->stopped);
    EXPECT_LT(took, 2s) << "the job waited for the transfers in flight";
    expect_saved_exactly(*job, fake);
}

// The third photo is placed at its turn while its getInfo reply is held: at the stop it has no
// row, so it must not stay in the folder.
TEST_F(job_stop, a_photo_placed_before_its_details_came_goes_at_the_stop)
{
    const auto records = fake.add_standard_photos(6, jpeg);
    fake.hold_replies("photo_id", records[2]["id"], 3s);
    request.per_page_text = "6";
    std::stop_source stop;
    job_settings settings = make_settings();
    settings.transport.stall_time = 10s;
    settings.stop = stop.get_token();
    std::jthread stopper;
    settings.reporter.show_downloading = [&](std::size_t position, std::size_t) {
        if (position == 3)
            stopper = std::jthread([&stop] {
                std::this_thread::sleep_for(500ms);
                stop.request_stop();
            });
    };
    captured_output output;
    const std::optional<job_outcome> job = download_images(settings);

    ASSERT_TRUE(job);
    EXPECT_EQ(job->image_details.size(), 2u);
    expect_saved_exactly(*job, fake);
}

// Before the photo loop nothing is fetched, and an earlier job's folder is left as it was.
TEST_F(job_stop, a_stop_during_the_search_leaves_the_folder_untouched)
{
    fake.add_standard_photos(3, jpeg);
    fake.set_reply_delay(300ms);
    std::stop_source stop;
    job_settings settings = make_settings();
    settings.stop = stop.get_token();
    settings.reporter.show_searching = [&stop](const std::string&) { stop.request_stop(); };
    captured_output output;
    const std::optional<job_outcome> job = download_images(settings);

    ASSERT_TRUE(job);
    EXPECT_TRUE(job->stopped);
    EXPECT_FALSE(job->credits_written);
    EXPECT_FALSE(fs::exists("downloaded_images/cats"));
    EXPECT_TRUE(image_requests().empty());
    EXPECT_EQ(describe_stopped_line(*job), "Stopped at your request before any image was saved");
}

// The job without its closing stage, as the benchmark runs it, ends as stopped too, rather than
// raising the stop at its caller, and writes no workbook.
TEST_F(job_stop, a_stop_ends_the_job_without_its_closing_stage_as_stopped)
{
    fake.add_standard_photos(10, jpeg);
    std::stop_source stop;
    job_settings settings = make_settings();
    settings.stop = stop.get_token();
    settings.reporter.show_downloading = [&stop](std::size_t position, std::size_t) {
        if (position == 4)
            stop.request_stop();
    };
    const std::optional<job_outcome> job = run_job(settings);

    ASSERT_TRUE(job);
    EXPECT_TRUE(job->stopped);
    EXPECT_EQ(job->image_details.size(), 3u);
    EXPECT_FALSE(fs::exists("downloaded_images/cats/cats_details.xlsx"));
}

}
