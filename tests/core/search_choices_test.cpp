// The licence choice in a whole job: what the search sends, which photos come back, and how the
// saved line and the credits page name the choice.
#include "core/download_job.h"

#include "core/credits_page.h"
#include "core/user_messages.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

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
    if (choice.license_parameter)
        expected["license"] = choice.license_parameter;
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
}

TEST(search_choices, the_credits_page_line_names_both_choices)
{
    search_request request { "cats", "10" };
    EXPECT_EQ(describe_search_choices(request), "Licences: Any licence \xC2\xB7 Size: 500 px");
    request.licences = licence_choice::commercial_use;
    request.size = image_size::px1024;
    EXPECT_EQ(describe_search_choices(request),
        "Licences: Commercial use allowed \xC2\xB7 Size: 1024 px");
}

}
