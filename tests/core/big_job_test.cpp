// Jobs past one search page against the fake Flickr: pages that overlap, and windows past the cap.
#include "core/download_job.h"

#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class big_job : public job_on_fake_flickr { };

// The job wants 1,200 photos but a search page holds 500. Two pages give at most 1,000, so a third
// is needed even before the repeated photos are taken off.
TEST_F(big_job, pages_that_overlap_save_each_photo_once_with_the_names_in_order)
{
    const std::vector<nlohmann::json> records = fake.add_standard_photos(1300, jpeg);
    // The total is told too high: 1,300 × 1.2 = 1,560, more than the photos that exist, so the job
    // can't rely on it for how many it will get.
    fake.set_search_paging({ .overlap = 40, .total_factor = 1.2, .reachable = 4000 });
    request.per_page_text = "1200";
    const std::optional<job_outcome> outcome = run_job();
    ASSERT_TRUE(outcome) << standard_error;

    const std::vector<recorded_request> searches = requests_for("flickr.photos.search");
    ASSERT_EQ(searches.size(), 3u);
    for (std::size_t page = 0; page < searches.size(); ++page) {
        EXPECT_EQ(searches[page].params.at("page"), std::to_string(page + 1));
        EXPECT_EQ(searches[page].params.at("per_page"), "500");
    }
    // No gap and no duplicate: the first 1,200 of the search, in its order, each fetched once.
    ASSERT_EQ(outcome->image_details.size(), 1200u);
    // Names count from 1, so index 0 is cats_1.jpg. The id in the URL ties each name to the record
    // at the same place.
    for (std::size_t index = 0; index < 1200; ++index) {
        const detail_row& row = outcome->image_details[index];
        ASSERT_EQ(row.img_name, "cats_" + std::to_string(index + 1) + ".jpg");
        ASSERT_NE(row.img_url.find(records[index]["id"].get<std::string>()), std::string::npos)
            << row.img_url;
    }
    // Equal counts here mean that a photo met again on the next page costs neither a second
    // download nor a second getInfo.
    EXPECT_EQ(image_requests().size(), 1200u);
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
    // Without this check the test could pass with no overlap at all, as 0 would equal 0 on the
    // line above.
    EXPECT_GT(outcome->duplicates, 0u);
    EXPECT_EQ(record["choices"]["licences"], "Any licence");
}

}
