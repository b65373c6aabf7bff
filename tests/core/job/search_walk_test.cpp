#include "core/job/search_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr long long job_start = 1767225600; // 2026-01-01 00:00 UTC

// Flickr's search as crawlers find it: only the first 4,000 results of a query can be reached
// and later pages repeat earlier ones; each page after the first starts a little before the
// previous one ended, so that pages overlap, and the last results of a query are on the page
// after its `pages`; and the total is off by a tenth.
struct flickr_like_search {
    // Upload times, one photo each, in relevance order; photo i is "p<i>".
    std::vector<long long> uploads;
    double total_off_by = 1.1;
    // How far the query's plain pages reach; its windows reach every photo in them.
    std::size_t reachable_cap = 4000;
    std::vector<page_query> asked {};

    search_page operator()(const page_query& query)
    {
        asked.push_back(query);
        std::vector<std::size_t> found;
        for (std::size_t photo = 0; photo < uploads.size(); ++photo)
            if (!query.window
                || (uploads[photo] >= query.window->first && uploads[photo] <= query.window->last))
                found.push_back(photo);
        search_page page;
        page.total = static_cast<std::size_t>(static_cast<double>(found.size()) * total_off_by);
        page.pages = (page.total + query.per_page - 1) / query.per_page;
        page.page = std::max<std::size_t>(query.page, 1);
        const std::size_t reachable
            = query.window ? found.size() : std::min<std::size_t>(found.size(), reachable_cap);
        std::size_t start = (page.page - 1) * query.per_page;
        start = start >= 20 ? start - 20 : start;
        if (start >= reachable)
            start = reachable == 0 ? 0 : start % reachable;
        for (std::size_t index = start; index < std::min(reachable, start + query.per_page);
             ++index)
            page.photos.push_back({ { "id", "p" + std::to_string(found[index]) } });
        return page;
    }
};

std::vector<long long> spread_uploads(std::size_t photos, long long first, long long last)
{
    std::vector<long long> uploads;
    for (std::size_t photo = 0; photo < photos; ++photo)
        uploads.push_back(first
            + static_cast<long long>(photo) * (last - first) / static_cast<long long>(photos));
    // Relevance has nothing to do with the upload time.
    std::reverse(uploads.begin() + static_cast<long>(photos / 3), uploads.end());
    return uploads;
}

std::vector<std::string> walk_all(search_walk& walk, flickr_like_search& search)
{
    std::vector<std::string> ids;
    const page_fetcher fetch = [&search](const page_query& query) { return search(query); };
    while (const std::optional<nlohmann::json> record = take_next_photo(walk, fetch))
        ids.push_back(record->at("id").get<std::string>());
    return ids;
}

std::size_t count_distinct(const std::vector<std::string>& ids)
{
    return std::set<std::string>(ids.begin(), ids.end()).size();
}

}

TEST(search_walk_test, a_job_of_up_to_500_asks_one_page_as_many_as_typed_and_drops_the_rest)
{
    flickr_like_search search {
        .uploads = spread_uploads(800, 1300000000, job_start), .total_off_by = 1.1, .asked = {}
    };
    // A reply may list more than asked for; the walk hands out no more than the number.
    search_walk walk = start_search_walk(photo_count { .photos = 40 }, job_start);
    std::vector<page_query> asked;
    const page_fetcher too_many = [&search, &asked](const page_query& query) {
        asked.push_back(query);
        page_query more = query;
        more.per_page = 45;
        return search(more);
    };
    std::vector<std::string> ids;
    while (const auto record = take_next_photo(walk, too_many))
        ids.push_back(record->at("id").get<std::string>());
    EXPECT_EQ(ids.size(), 40u);
    EXPECT_EQ(walk.results_ignored, 5u);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].per_page, 40u);
    EXPECT_EQ(asked[0].page, 0u);
    EXPECT_FALSE(asked[0].window);
}

TEST(search_walk_test, pages_that_overlap_give_every_photo_once_in_the_order_found)
{
    flickr_like_search search {
        .uploads = spread_uploads(1300, 1300000000, job_start), .total_off_by = 1.1, .asked = {}
    };
    search_walk walk = start_search_walk(photo_count { .photos = 1200 }, job_start);
    const std::vector<std::string> ids = walk_all(walk, search);

    ASSERT_EQ(ids.size(), 1200u);
    EXPECT_EQ(count_distinct(ids), 1200u);
    // The first 1,200 of the query, with no gap: the overlaps were skipped, not the photos
    // after them.
    for (std::size_t index = 0; index < ids.size(); ++index)
        ASSERT_EQ(ids[index], "p" + std::to_string(index)) << index;
    EXPECT_EQ(search.asked.size(), 3u);
    EXPECT_GT(walk.duplicates, 0u);
    for (std::size_t page = 0; page < search.asked.size(); ++page) {
        EXPECT_EQ(search.asked[page].page, page + 1);
        EXPECT_EQ(search.asked[page].per_page, 500u);
        EXPECT_FALSE(search.asked[page].window);
    }
}

TEST(search_walk_test, a_query_past_the_cap_is_walked_in_windows_newest_first_each_photo_once)
{
    flickr_like_search search {
        .uploads = spread_uploads(9000, 1300000000, job_start), .total_off_by = 1.1, .asked = {}
    };
    search_walk walk = start_search_walk(photo_count { .photos = 10000 }, job_start);
    const std::vector<std::string> ids = walk_all(walk, search);

    EXPECT_EQ(ids.size(), 9000u);
    EXPECT_EQ(count_distinct(ids), 9000u);
    long long newest_before = job_start + 1;
    for (const walked_page& page : walk.pages_walked) {
        if (!page.window)
            continue;
        // A window is paged only once its total is within the cap; larger ones are split.
        if (page.page > 1) {
            EXPECT_LE(page.total, most_results_per_window);
        }
        if (page.page == 1 && page.total <= most_results_per_window) {
            EXPECT_LT(page.window->last, newest_before);
            newest_before = page.window->first;
        }
    }
    EXPECT_EQ(walk.pages_walked.front().window, std::nullopt);
    EXPECT_EQ(walk.pages_walked.back().window->first, first_upload_time);
}

TEST(search_walk_test, pages_that_repeat_past_the_cap_turn_the_walk_to_windows)
{
    // A query whose plain pages repeat from the fifth on, while its total of 2,500 lists five.
    flickr_like_search search { .uploads = spread_uploads(5000, 1300000000, job_start),
        .total_off_by = 0.5,
        .reachable_cap = 2000,
        .asked = {} };
    search_walk walk = start_search_walk(photo_count { .photos = 2400 }, job_start);
    const std::vector<std::string> ids = walk_all(walk, search);

    EXPECT_EQ(ids.size(), 2400u);
    EXPECT_EQ(count_distinct(ids), 2400u);
    EXPECT_TRUE(std::any_of(walk.pages_walked.begin(), walk.pages_walked.end(),
        [](const walked_page& page) { return page.window.has_value(); }));
}

// With a total that is right or low, the pages that the reply counts stop short of the query's
// last results, which the overlaps pushed onto the page after them.
TEST(search_walk_test, a_query_is_asked_one_page_past_its_pages_for_the_results_overlaps_pushed_on)
{
    for (const double total_off_by : { 1.0, 0.9 }) {
        SCOPED_TRACE(total_off_by);
        flickr_like_search search { .uploads = spread_uploads(1000, 1300000000, job_start),
            .total_off_by = total_off_by,
            .asked = {} };
        search_walk walk = start_search_walk(photo_count { .photos = 2000 }, job_start);
        const std::vector<std::string> ids = walk_all(walk, search);
        EXPECT_EQ(count_distinct(ids), 1000u);
        EXPECT_EQ(ids.size(), 1000u);
        EXPECT_EQ(search.asked.size(), 3u);
    }
}

TEST(search_walk_test, a_walk_ends_when_the_query_has_no_more_or_a_page_brings_nothing_new)
{
    flickr_like_search short_query {
        .uploads = spread_uploads(700, 1300000000, job_start), .total_off_by = 1.1, .asked = {}
    };
    search_walk walk = start_search_walk(photo_count { .photos = 2000 }, job_start);
    EXPECT_EQ(walk_all(walk, short_query).size(), 700u);

    // Every page the same: the second brings nothing new, and the walk ends there.
    search_walk stuck = start_search_walk(photo_count { .photos = 2000 }, job_start);
    std::size_t asked = 0;
    const page_fetcher same_page = [&asked](const page_query&) {
        ++asked;
        search_page page { .page = 1, .pages = 4, .total = 1800 };
        for (int photo = 0; photo < 500; ++photo)
            page.photos.push_back({ { "id", std::to_string(photo) } });
        return page;
    };
    std::size_t handed = 0;
    while (take_next_photo(stuck, same_page))
        ++handed;
    EXPECT_EQ(handed, 500u);
    // The second page repeats the first while more are listed: the windows are tried, and each
    // brings the same page again.
    EXPECT_LT(asked, 10u);
}
