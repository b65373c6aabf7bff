// The window's image size as a job against the fake carries it out: the extras its search sends,
// the URL it fetches for each photo, what the workbook says it fetched, and the pixel bound.
#include "core/job/download_job.h"

#include "core/platform/c_handles.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

class image_size_job : public job_on_fake_flickr {
protected:
    // The whole job at this size, closing stage included, from a fresh list of requests.
    json run_job_at(image_size size)
    {
        fake.clear_requests();
        request.size = size;
        captured_output output;
        EXPECT_TRUE(download_images(make_settings()));
        return read_workbook("downloaded_images/cats/cats_details.xlsx")["rows"];
    }

    std::optional<std::string> sent_extras()
    {
        const auto searches = requests_for("flickr.photos.search");
        EXPECT_EQ(searches.size(), 1u);
        if (searches.empty() || !searches[0].params.count("extras"))
            return std::nullopt;
        return searches[0].params.at("extras");
    }

    std::set<std::string> fetched_urls()
    {
        std::set<std::string> urls;
        for (const recorded_request& fetch : image_requests())
            urls.insert("https://" + fetch.host + fetch.path);
        return urls;
    }
};

// The workbook's columns of the raw image URL and of the snippet.
constexpr std::size_t raw_url_column = 8;
constexpr std::size_t snippet_column = 11;

// The pixel size a saved JPEG's header declares.
std::pair<int, int> read_saved_size(const std::string& name)
{
    const std::string jpeg = read_whole_file("downloaded_images/cats/" + name);
    const turbojpeg_handle handle(tjInitDecompress());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
        jpeg.size(), &width, &height, &subsampling, &colorspace);
    return { width, height };
}

std::string farm_url(const json& record)
{
    return "https://" + fake_flickr::farm_image_host(record) + fake_flickr::image_path(record);
}

std::string live_url(const json& record, char suffix)
{
    return "https://live.staticflickr.com" + fake_flickr::size_image_path(record, suffix);
}

// Four photos whose originals have every size, all but 1024 px, only 640 px, and none larger
// than 500 px: each size fetches each photo's largest listed size up to it, and the farm URL
// when none is listed, while the snippet stays the 500-pixel one on the live host.
TEST_F(image_size_job, each_size_asks_for_its_extras_and_fetches_the_largest_listed_size_up_to_it)
{
    auto records = fake.add_standard_photos(4, jpeg);
    fake.set_photo_size(records[1]["id"], 600, 900);
    fake.set_photo_size(records[2]["id"], 700, 466);
    fake.set_photo_size(records[3]["id"], 500, 375);
    struct size_case {
        image_size size;
        std::optional<std::string> extras;
        std::vector<std::string> fetched;
    };
    const size_case cases[] = {
        { image_size::px500, std::nullopt,
            { farm_url(records[0]), farm_url(records[1]), farm_url(records[2]),
                farm_url(records[3]) } },
        { image_size::px640, "url_z",
            { live_url(records[0], 'z'), live_url(records[1], 'z'), live_url(records[2], 'z'),
                farm_url(records[3]) } },
        { image_size::px800, "url_z,url_c",
            { live_url(records[0], 'c'), live_url(records[1], 'c'), live_url(records[2], 'z'),
                farm_url(records[3]) } },
        { image_size::px1024, "url_z,url_c,url_l",
            { live_url(records[0], 'b'), live_url(records[1], 'c'), live_url(records[2], 'z'),
                farm_url(records[3]) } },
    };
    std::vector<json> snippets_at_500;
    for (const size_case& sized : cases) {
        SCOPED_TRACE(static_cast<int>(sized.size));
        json rows = run_job_at(sized.size);
        EXPECT_EQ(sent_extras(), sized.extras);
        EXPECT_EQ(fetched_urls(), std::set(sized.fetched.begin(), sized.fetched.end()));
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t photo = 0; photo < 4; ++photo) {
            EXPECT_EQ(rows[photo + 1][raw_url_column], text_cell(sized.fetched[photo])) << photo;
            if (sized.size == image_size::px500)
                snippets_at_500.push_back(rows[photo + 1][snippet_column]);
            else
                EXPECT_EQ(rows[photo + 1][snippet_column], snippets_at_500.at(photo)) << photo;
        }
    }
    // The last job's photos are the sizes fetched, scaled from their originals.
    EXPECT_EQ(read_saved_size("cats_1.jpg"), std::pair(1024, 768));
    EXPECT_EQ(read_saved_size("cats_2.jpg"), std::pair(533, 800));
    EXPECT_NE(snippets_at_500.at(1).dump().find(
                  "https://live.staticflickr.com" + fake_flickr::image_path(records[1])),
        std::string::npos);
    EXPECT_EQ(log_text(), "");
}

// A reply can't send the job anywhere but the photo's own image on the live host: a listed URL
// on another host or with another path counts as not listed.
TEST_F(image_size_job, a_listed_url_off_the_live_host_or_with_a_strange_path_is_not_fetched)
{
    auto records = fake.add_standard_photos(2, jpeg);
    json falls_to_640 = records[0];
    falls_to_640["url_l"] = "https://example.org" + fake_flickr::size_image_path(records[0], 'b');
    falls_to_640["url_c"] = "https://live.staticflickr.com/65535/../../elsewhere/"
        + records[0]["id"].get<std::string>() + "_" + records[0]["secret"].get<std::string>()
        + "_c.jpg";
    falls_to_640["url_z"] = live_url(records[0], 'z');
    json falls_to_farm = records[1];
    falls_to_farm["url_l"] = live_url(records[1], 'b') + "?from=elsewhere";
    falls_to_farm["url_c"] = live_url(records[0], 'c');
    falls_to_farm["url_z"]
        = "http://live.staticflickr.com" + fake_flickr::size_image_path(records[1], 'z');
    fake.set_search_reply(fake_flickr::make_search_reply({ falls_to_640, falls_to_farm }));

    json rows = run_job_at(image_size::px1024);

    EXPECT_EQ(
        fetched_urls(), std::set<std::string>({ live_url(records[0], 'z'), farm_url(records[1]) }));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][raw_url_column], text_cell(live_url(records[0], 'z')));
    EXPECT_EQ(rows[2][raw_url_column], text_cell(farm_url(records[1])));
}

// The bound follows the chosen size: at 640 px it is 940 x 940 pixels, so a 900 x 900 image that
// the 500-pixel bound refuses is saved, and a 1000 x 1000 one is logged and skipped.
TEST_F(image_size_job, an_image_over_the_bound_of_its_size_is_logged_and_skipped)
{
    auto records = fake.add_standard_photos(2, jpeg);
    fake.set_image("live.staticflickr.com", fake_flickr::size_image_path(records[0], 'z'),
        make_image(make_noise_jpeg(1000, 1000)));
    fake.set_image("live.staticflickr.com", fake_flickr::size_image_path(records[1], 'z'),
        make_image(make_noise_jpeg(900, 900)));

    json rows = run_job_at(image_size::px640);

    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], text_cell("cats_2.jpg"));
    const std::string log = log_text();
    EXPECT_NE(log.find(live_url(records[0], 'z')), std::string::npos) << log;
    EXPECT_NE(log.find("1000x1000 pixels, more than 883600 (940x940)"), std::string::npos) << log;
    EXPECT_EQ(log.find(live_url(records[1], 'z')), std::string::npos) << log;
}

}
