// Credits from the search: the same workbook and page as the per-photo way for the same Flickr
// data, with each owner asked about once and a photo's getInfo only where its record falls short.
#include "core/job/download_job.h"

#include "support/job_on_fake_flickr.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct job_files {
    nlohmann::json workbook;
    // The page's photos and its summary, without the time and the nonce each page has its own.
    std::string entries;
    std::string summary;
};

std::string read_between(const std::string& text, const std::string& from, const std::string& to)
{
    const std::size_t start = text.find(from);
    const std::size_t end = text.find(to, start);
    EXPECT_NE(start, std::string::npos) << from;
    EXPECT_NE(end, std::string::npos) << to;
    return start == std::string::npos || end == std::string::npos ? ""
                                                                  : text.substr(start, end - start);
}

// The fake's standard photos, each of its own owner, with the extras the search gives: 1 call for
// the search and 1 an owner, rather than 1 + 2 a photo.
TEST_F(job_on_fake_flickr, credits_from_the_search_of_500_standard_photos_take_501_calls)
{
    fake.add_standard_photos(500, jpeg);
    request.per_page_text = "500";
    request.options.credits = credit_source::search;
    const auto outcome = run_job();
    ASSERT_TRUE(outcome) << standard_error;
    EXPECT_EQ(outcome->image_details.size(), 500u);
    EXPECT_EQ(requests_for("flickr.photos.search").size(), 1u);
    EXPECT_EQ(requests_for("flickr.photos.getInfo").size(), 0u);
    EXPECT_EQ(requests_for("flickr.people.getInfo").size(), 500u);
}

class search_credits : public job_on_fake_flickr {
protected:
    // 40 photos from 7 owners, the fourth owner with a path alias, every record with the extras
    // a row needs but the 13th, which lacks its description.
    void SetUp() override
    {
        job_on_fake_flickr::SetUp();
        std::vector<nlohmann::json> records = fake.add_standard_photos(40, jpeg);
        for (std::size_t index = 0; index < records.size(); ++index) {
            nlohmann::json& record = records[index];
            const std::string owner = records[index % 7]["owner"];
            const std::string alias = index % 7 == 3 ? "fourth-owner" : "";
            const std::string id = record["id"];
            nlohmann::json info = fake.photo_info(id);
            record["owner"] = owner;
            info["photo"]["owner"] = { { "nsid", owner }, { "path_alias", alias } };
            info["photo"]["urls"]["url"][0]["_content"] = "https://www.flickr.com/photos/"
                + (alias.empty() ? owner : alias) + "/" + id + "/";
            fake.set_photo_info(id, info);
            record["license"] = info["photo"]["license"];
            record["description"] = info["photo"]["description"];
            record["ownername"] = fake.person_info(owner)["person"]["username"]["_content"];
            record["pathalias"] = alias;
            record["tags"] = "cat kitten";
        }
        records[12].erase("description");
        fake.set_search_reply(fake_flickr::make_search_reply(records));
        request.per_page_text = "40";
    }

    job_files run_and_read(credit_source credits)
    {
        request.options.credits = credits;
        fake.clear_requests();
        fs::remove_all("downloaded_images");
        // The whole job with its closing stage, which writes the workbook and the page.
        const auto outcome = download_images(make_settings());
        EXPECT_TRUE(outcome);
        EXPECT_EQ(outcome ? outcome->image_details.size() : 0u, 40u);
        const std::string page = read_whole_file("downloaded_images/cats/cats_credits.html");
        return { read_workbook("downloaded_images/cats/cats_details.xlsx"),
            read_between(page, "<main>", "</main>"),
            read_between(page, "<ul class=\"summary\">", "</ul>") };
    }
};

TEST_F(search_credits, both_ways_give_the_same_credits_and_the_search_asks_each_owner_once)
{
    const job_files per_photo = run_and_read(credit_source::photo_details);
    EXPECT_EQ(requests_for("flickr.photos.getInfo").size(), 40u);
    EXPECT_EQ(requests_for("flickr.people.getInfo").size(), 40u);

    const job_files from_search = run_and_read(credit_source::search);
    EXPECT_EQ(requests_for("flickr.photos.search").size(), 1u);
    EXPECT_EQ(requests_for("flickr.people.getInfo").size(), 7u);
    const auto fallbacks = requests_for("flickr.photos.getInfo");
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0].params.at("photo_id"),
        fake.photo_info(std::to_string(51246100013LL))["photo"]["id"].get<std::string>());

    EXPECT_EQ(from_search.workbook, per_photo.workbook);
    EXPECT_EQ(from_search.entries, per_photo.entries);
    EXPECT_EQ(from_search.summary, per_photo.summary);
}

}
