// The licence choice in a whole job: what the search sends, which photos come back, and how the
// saved line and the credits page name the choice.
#include "core/job/download_job.h"

#include "core/disk/credits_page.h"
#include "core/job/user_messages.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct licence_search_case {
    licence_choice licences;
    // What the search sends as "license"; nullptr when it sends none.
    const char* license_parameter;
    // The licence ids a saved photo may have.
    std::set<long long> admitted;
    const char* choice_name;
};

class licence_search : public job_on_fake_flickr,
                       public ::testing::WithParamInterface<licence_search_case> { };

TEST_P(licence_search, the_search_sends_exactly_the_choices_ids_and_saves_only_such_photos)
{
    const licence_search_case& choice = GetParam();
    // Two photos of every licence, All Rights Reserved first, so that an unfiltered search
    // would save some that the groups leave out.
    std::vector<long long> every_licence;
    for (long long id = 0; id <= 16; ++id)
        every_licence.push_back(id);
    fake.add_photos_with_licences(34, jpeg, every_licence);
    request.licences = choice.licences;

    // The whole job with its closing stage, which writes the credits page.
    const auto outcome = download_images(make_settings());
    ASSERT_TRUE(outcome);

    const auto searches = requests_for("flickr.photos.search");
    ASSERT_EQ(searches.size(), 1u);
    std::map<std::string, std::string> expected { { "method", "flickr.photos.search" },
        { "api_key", "test-key" }, { "format", "json" }, { "nojsoncallback", "1" },
        { "text", "cats" }, { "per_page", "10" }, { "sort", "relevance" } };
    // With a licence named, each record names its own as well, which the job checks.
    if (choice.license_parameter) {
        expected["license"] = choice.license_parameter;
        expected["extras"] = "license";
    }
    EXPECT_EQ(searches[0].params, expected);

    // Every group holds at least 10 of the 34 photos, so the job still saves as many as asked.
    ASSERT_EQ(outcome->image_details.size(), 10u);
    for (const detail_row& row : outcome->image_details)
        EXPECT_TRUE(choice.admitted.count(row.license_id))
            << row.img_name << " has licence " << row.license_id;

    const std::string page = read_whole_file("downloaded_images/cats/cats_credits.html");
    EXPECT_NE(page.find(std::string("<p class=\"choices\">Licences: ") + choice.choice_name
                  + " \xC2\xB7 Size: 500 px</p>"),
        std::string::npos);
}

// Flickr ignores a misspelt "license", and a search may list every licence whatever it was
// asked: the job enforces the choice itself, from the record's licence, and fetches, asks about,
// saves and credits none of the others, telling the user how many it left out.
TEST_P(licence_search, a_search_that_ignores_the_filter_saves_and_credits_only_the_choices_photos)
{
    const licence_search_case& choice = GetParam();
    std::vector<long long> every_licence;
    for (long long id = 0; id <= 16; ++id)
        every_licence.push_back(id);
    const std::vector<nlohmann::json> records
        = fake.add_photos_with_licences(17, jpeg, every_licence);
    fake.ignore_licence_filter();
    request.licences = choice.licences;
    request.per_page_text = "17";

    const auto outcome = download_images(make_settings());
    ASSERT_TRUE(outcome);

    const std::size_t outside = 17 - choice.admitted.size();
    EXPECT_EQ(outcome->image_details.size(), choice.admitted.size());
    EXPECT_EQ(outcome->results_outside_choice, outside);
    EXPECT_EQ(image_requests().size(), choice.admitted.size());
    EXPECT_EQ(requests_for("flickr.photos.getInfo").size(), choice.admitted.size());
    EXPECT_EQ(requests_for("flickr.people.getInfo").size(), choice.admitted.size());
    const std::string page = read_whole_file("downloaded_images/cats/cats_credits.html");
    for (long long id = 0; id <= 16; ++id) {
        const std::string name = "cats_" + std::to_string(id + 1) + ".jpg";
        const bool admitted = choice.admitted.count(id) > 0;
        EXPECT_EQ(fs::exists("downloaded_images/cats/" + name), admitted) << name;
        EXPECT_EQ(page.find("<p class=\"file\">" + name + "</p>") != std::string::npos, admitted)
            << name;
    }
    for (const detail_row& row : outcome->image_details)
        EXPECT_TRUE(choice.admitted.count(row.license_id)) << row.img_name;

    const std::string log = log_text();
    EXPECT_EQ(log.find("not under the licences chosen: All Rights Reserved") != std::string::npos,
        outside > 0)
        << log;
    if (outside > 0) {
        EXPECT_NE(log.find("Skipped image https://" + fake_flickr::farm_image_host(records[0])
                      + fake_flickr::image_path(records[0]) + ": not under the licences chosen"),
            std::string::npos)
            << log;
        EXPECT_EQ(describe_skipped_line(*outcome),
            std::to_string(outside) + (outside == 1 ? " was" : " were")
                + " not under the licences chosen; see download_errors.log");
    } else {
        EXPECT_EQ(describe_skipped_line(*outcome), "");
    }
}

INSTANTIATE_TEST_SUITE_P(each_choice, licence_search,
    ::testing::Values(
        licence_search_case { licence_choice::any, nullptr,
            { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 }, "Any licence" },
        licence_search_case { licence_choice::creative_commons_or_public_domain,
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16",
            { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 },
            "Creative Commons or public domain" },
        licence_search_case { licence_choice::commercial_use, "4,5,6,7,8,9,10,11,12,13",
            { 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 }, "Commercial use allowed" },
        licence_search_case { licence_choice::commercial_use_and_changes, "4,5,7,8,9,10,11,12",
            { 4, 5, 7, 8, 9, 10, 11, 12 }, "Commercial use and changes allowed" }));

class licence_choice_job : public job_on_fake_flickr { };

// The record may name no licence, or another than the photo's details give: the details decide.
// The photo is then never given its final name, so that a file an earlier job left under it
// stays as it was, and it has no row.
TEST_F(licence_choice_job, a_photo_whose_details_give_a_licence_outside_the_choice_is_not_kept)
{
    std::vector<nlohmann::json> records = fake.add_photos_with_licences(4, jpeg, { 4, 2, 0, 9 });
    // The record of photo 2 says CC BY 2.0, its details CC BY-NC 2.0; photo 3's names none.
    records[1]["license"] = "4";
    fake.set_search_reply(fake_flickr::make_search_reply(records));
    request.licences = licence_choice::commercial_use;
    request.per_page_text = "4";
    fs::create_directories("downloaded_images/cats");
    std::ofstream("downloaded_images/cats/cats_2.jpg") << "an earlier job's photo";

    const auto outcome = download_images(make_settings());
    ASSERT_TRUE(outcome);

    ASSERT_EQ(outcome->image_details.size(), 2u);
    EXPECT_EQ(outcome->image_details[0].img_name, "cats_1.jpg");
    EXPECT_EQ(outcome->image_details[1].img_name, "cats_4.jpg");
    EXPECT_EQ(outcome->results_outside_choice, 2u);
    EXPECT_EQ(read_whole_file("downloaded_images/cats/cats_2.jpg"), "an earlier job's photo");
    EXPECT_EQ(list_files("downloaded_images/cats"),
        (std::vector<std::string> { "cats_1.jpg", "cats_2.jpg", "cats_4.jpg", "cats_credits.html",
            "cats_details.xlsx", "cats_job.json", "cats_photos.csv" }));
    const std::string log = log_text();
    for (const char* named : { "not under the licences chosen: CC BY-NC 2.0, as the photo's "
                               "details give it",
             "not under the licences chosen: All Rights Reserved, as the photo's details give it" })
        EXPECT_NE(log.find(named), std::string::npos) << log;
    EXPECT_EQ(describe_skipped_line(*outcome),
        "2 were not under the licences chosen; see download_errors.log");
    EXPECT_EQ(describe_saved_line(*outcome),
        "Saved 2 of 4 images with licences that allow commercial use in downloaded_images/cats");
}

// Those left out for their licence are no failures, and the two counts stay apart.
TEST(search_choices, the_skipped_line_and_the_box_count_failures_and_licences_apart)
{
    struct counts {
        std::size_t failed;
        std::size_t outside;
        const char* line;
        const char* box_tail;
    };
    const counts cases[] = {
        { 0, 0, "", "" },
        { 2, 0, "2 could not be downloaded; see download_errors.log",
            " 2 images could not be downloaded; see download_errors.log." },
        { 0, 1, "1 was not under the licences chosen; see download_errors.log",
            " 1 image was not under the licences chosen and not saved; see download_errors.log." },
        { 2, 3,
            "2 could not be downloaded and 3 were not under the licences chosen; see "
            "download_errors.log",
            " 2 images could not be downloaded; see download_errors.log. 3 images were not under "
            "the licences chosen and not saved; see download_errors.log." },
    };
    for (const counts& count : cases) {
        job_outcome job;
        job.request = { "cats", "10" };
        job.image_details.resize(5);
        job.result_count = 5 + count.failed + count.outside;
        job.results_outside_choice = count.outside;
        EXPECT_EQ(describe_skipped_line(job), count.line);
        EXPECT_EQ(describe_completion(job),
            std::string("Downloaded 5 images of cats and saved them into the downloaded_images "
                        "folder.")
                + count.box_tail);
    }
}

TEST(search_choices, the_saved_line_names_the_licences_asked_for_unless_any_was)
{
    const std::pair<licence_choice, const char*> cases[] = {
        { licence_choice::any, "Saved 48 of 50 images in downloaded_images/cats" },
        { licence_choice::creative_commons_or_public_domain,
            "Saved 48 of 50 images with Creative Commons or public-domain licences in "
            "downloaded_images/cats" },
        { licence_choice::commercial_use,
            "Saved 48 of 50 images with licences that allow commercial use in "
            "downloaded_images/cats" },
        { licence_choice::commercial_use_and_changes,
            "Saved 48 of 50 images with licences that allow commercial use and changes in "
            "downloaded_images/cats" },
    };
    for (auto [licences, line] : cases) {
        job_outcome job;
        job.request.licences = licences;
        job.result_count = 50;
        job.image_details.resize(48);
        job.base_path = "downloaded_images/cats";
        EXPECT_EQ(describe_saved_line(job), line);
    }
    job_outcome job;
    job.request.options = { .tags = "cat", .order = search_order::newest_taken };
    job.result_count = 2;
    job.image_details.resize(2);
    job.base_path = "downloaded_images/cats";
    EXPECT_EQ(describe_saved_line(job),
        "Saved 2 of 2 images in downloaded_images/cats (Tags: cat \xC2\xB7 Newest taken)");
}

TEST(search_choices, the_credits_page_line_names_both_choices)
{
    search_request request { "cats", "10" };
    EXPECT_EQ(describe_search_choices(request), "Licences: Any licence \xC2\xB7 Size: 500 px");
    request.licences = licence_choice::commercial_use;
    request.size = image_size::px1024;
    EXPECT_EQ(describe_search_choices(request),
        "Licences: Commercial use allowed \xC2\xB7 Size: 1024 px");
    request.options = { .uploaded = { {}, std::chrono::year(2024) / 6 / 30 }, .photos_only = true };
    EXPECT_EQ(describe_search_choices(request),
        "Licences: Commercial use allowed \xC2\xB7 Size: 1024 px \xC2\xB7 Uploaded until "
        "2024-06-30 \xC2\xB7 Photos only");
}

}
