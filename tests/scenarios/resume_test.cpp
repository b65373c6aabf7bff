// A job that goes on with the earlier job of the same search that did not complete, against the
// fake Flickr: what it keeps, what it fetches, and when it starts afresh instead.
#include "core/job/download_job.h"

#include "core/job/user_messages.h"
#include "support/job_on_fake_flickr.h"
#include "support/store_database.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class resumed_job : public job_on_fake_flickr {
protected:
    // The job as the test's request asks, stopped as the given photo's turn begins.
    void run_stopped_at(std::size_t position)
    {
        std::stop_source stop;
        job_settings settings = make_settings();
        settings.stop = stop.get_token();
        settings.reporter.show_downloading = [&stop, position](std::size_t at, std::size_t) {
            if (at == position)
                stop.request_stop();
        };
        captured_output output;
        const std::optional<job_outcome> job = download_images(settings);
        ASSERT_TRUE(job && job->stopped);
    }

    std::optional<job_outcome> run_whole_job(job_settings settings)
    {
        captured_output output;
        return download_images(settings);
    }

    // The requests that name one of these photos: its image, its getInfo.
    std::size_t count_requests_for(const std::set<std::string>& photo_ids)
    {
        std::size_t count = 0;
        for (const recorded_request& sent : fake.requests())
            for (const std::string& id : photo_ids)
                count += (sent.params.count("photo_id") && sent.params.at("photo_id") == id)
                    || sent.path.find("/" + id + "_") != std::string::npos;
        return count;
    }

    const fs::path folder = "downloaded_images/cats";
};

void replace_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The credits page but for the nonce its scripts are allowed by, drawn afresh each time.
std::string read_page_without_nonce(const fs::path& path)
{
    return std::regex_replace(read_whole_file(path), std::regex("nonce(-|=\")[0-9a-f]+"), "nonce");
}

// The manifest's rows but for the time each photo was saved, which differs run by run.
json drop_save_times(json csv)
{
    for (json& row : csv)
        row.erase(17);
    return csv;
}

std::set<std::string> list_ids(const std::vector<json>& records, std::size_t from, std::size_t to)
{
    std::set<std::string> ids;
    for (std::size_t index = from; index < to; ++index)
        ids.insert(records[index]["id"].get<std::string>());
    return ids;
}

// The workbook, page and manifest of a stopped job that is gone on with are those of the same
// job run at once, and the photos it saved cost neither a fetch nor a call again, nor any room in
// the key's hour.
TEST_F(resumed_job, a_stopped_job_goes_on_and_ends_as_if_it_had_run_at_once)
{
    const std::vector<json> records = fake.add_standard_photos(20, jpeg);
    request.per_page_text = "20";
    ASSERT_TRUE(run_whole_job(make_settings()));
    const json whole_rows = read_workbook(folder / "cats_details.xlsx")["rows"];
    const json whole_manifest = drop_save_times(read_csv_file(folder / "cats_photos.csv"));
    const std::string whole_page = read_page_without_nonce(folder / "cats_credits.html");
    fs::remove_all(folder);

    run_stopped_at(6);
    fake.clear_requests();
    std::vector<std::string> reserved;
    job_settings settings = make_settings();
    settings.reporter.show_status_line = [&](const std::string& line) {
        messages.status_lines.push_back(line);
        reserved = read_column_directly("SELECT calls FROM flickr_reservations");
    };
    const std::optional<job_outcome> job = run_whole_job(settings);

    ASSERT_TRUE(job);
    ASSERT_EQ(messages.status_lines,
        std::vector<std::string>({ "Going on with the earlier job: 5 photos already saved" }));
    // One search and two calls for each of the 15 photos left.
    EXPECT_EQ(reserved, std::vector<std::string>({ "31" }));
    EXPECT_EQ(count_requests_for(list_ids(records, 0, 5)), 0u);
    EXPECT_EQ(image_requests().size(), 15u);
    EXPECT_EQ(read_workbook(folder / "cats_details.xlsx")["rows"], whole_rows);
    EXPECT_EQ(drop_save_times(read_csv_file(folder / "cats_photos.csv")), whole_manifest);
    EXPECT_EQ(read_page_without_nonce(folder / "cats_credits.html"), whole_page);
    EXPECT_EQ(json::parse(read_whole_file(folder / "cats_job.json"))["ended"], "completed");
    EXPECT_EQ(describe_saved_line(*job), "Saved 20 of 20 images in downloaded_images/cats");
}

// A photo the earlier job saved whose file is gone, or no longer the one it hashed, is fetched
// again under its own name; the others stay untouched.
TEST_F(resumed_job, a_photo_whose_file_changed_or_went_is_fetched_again_under_its_name)
{
    const std::vector<json> records = fake.add_standard_photos(12, jpeg);
    request.per_page_text = "12";
    run_stopped_at(7);
    // One byte changed keeps the file's size: only its hash tells.
    std::string changed = read_whole_file(folder / "cats_2.jpg");
    changed[changed.size() / 2] ^= 1;
    replace_file(folder / "cats_2.jpg", changed);
    fs::remove(folder / "cats_5.jpg");
    fake.clear_requests();
    ASSERT_TRUE(run_whole_job(make_settings()));

    EXPECT_EQ(
        messages.status_lines.front(), "Going on with the earlier job: 4 photos already saved");
    EXPECT_EQ(count_requests_for(list_ids(records, 0, 1)), 0u);
    EXPECT_EQ(count_requests_for(list_ids(records, 1, 2)), 2u);
    EXPECT_EQ(count_requests_for(list_ids(records, 4, 5)), 2u);
    EXPECT_EQ(image_requests().size(), 2u + 6u);
    const json csv = read_csv_file(folder / "cats_photos.csv");
    ASSERT_EQ(csv.size(), 13u);
    for (std::size_t row = 1; row <= 12; ++row) {
        EXPECT_EQ(csv[row][0], records[row - 1]["id"]);
        EXPECT_EQ(csv[row][1], "cats_" + std::to_string(row) + ".jpg");
        EXPECT_EQ(read_whole_file(folder / csv[row][1].get<std::string>()), jpeg) << row;
    }
}

struct fresh_case {
    const char* name;
    // The earlier job runs whole when false, and is stopped at its sixth photo when true.
    bool earlier_stopped;
    const char* number;
    image_size size;
};

class fresh_rerun : public resumed_job, public ::testing::WithParamInterface<fresh_case> { };

// A completed job, or one of another number or choice, is not gone on with: every photo is
// fetched again and named from the first, as a first job would.
TEST_P(fresh_rerun, starts_afresh_and_replaces_the_photos_name_by_name)
{
    fake.add_standard_photos(20, jpeg);
    request.per_page_text = "10";
    if (GetParam().earlier_stopped)
        run_stopped_at(6);
    else
        ASSERT_TRUE(run_whole_job(make_settings()));
    request.per_page_text = GetParam().number;
    request.size = GetParam().size;
    fake.clear_requests();
    messages.status_lines.clear();
    ASSERT_TRUE(run_whole_job(make_settings()));

    EXPECT_TRUE(messages.status_lines.empty()) << messages.status_lines.front();
    const std::size_t number = std::stoul(GetParam().number);
    EXPECT_EQ(image_requests().size(), number);
    const json rows = read_workbook(folder / "cats_details.xlsx")["rows"];
    ASSERT_EQ(rows.size(), number + 1);
    EXPECT_EQ(rows[1][0], text_cell("cats_1.jpg"));
}

INSTANTIATE_TEST_SUITE_P(earlier, fresh_rerun,
    ::testing::Values(fresh_case { "completed", false, "10", image_size::px500 },
        fresh_case { "another_number", true, "8", image_size::px500 },
        fresh_case { "another_size", true, "10", image_size::px640 }),
    [](const auto& info) { return std::string(info.param.name); });

}
