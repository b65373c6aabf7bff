// The walk through a search's pages, and past Flickr's cap through upload-date windows, that
// hands the job its photos one at a time, each photo id once.
#pragma once

#include "core/flickr/flickr_client.h"
#include "core/job/job_types.h"
#include "core/flickr/photo_count.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// Flickr's search reaches only about the first 4,000 results of a query; a window whose total is
// at most this many is walked page by page, and a larger one is split in halves.
constexpr std::size_t most_results_per_window = 3000;
// Flickr's first uploads were in February 2004: the windows start at 2004-01-01 00:00 UTC.
constexpr long long first_upload_time = 1072915200;

// Asks Flickr for one page of the search.
using page_fetcher = std::function<search_page(const page_query& query)>;

struct search_walk {
    photo_count count;
    // The end of the last window: the time the job started.
    long long now = 0;
    // Up to 500 photos a job asks for one page, as many as asked, with no page named; more are
    // walked in pages of 500.
    bool paged = false;
    bool walking_windows = false;
    bool done = false;
    // The page in hand and the next of its photos to look at.
    search_page current;
    std::size_t next_in_page = 0;
    page_query query;
    // The windows still to walk, the newest last.
    std::vector<upload_window> windows_left;
    std::unordered_set<std::string> seen;
    // The photos an earlier job of the same search saved, which stay: counted among those handed
    // out from the start, and never handed out again.
    std::unordered_set<std::string> saved_before;
    // The ids the pages of the query or window being walked have listed, and whether its last
    // page listed none beyond them: past the cap, pages repeat.
    std::unordered_set<std::string> seen_in_query;
    bool page_repeats = false;
    // How many photos "Downloading n of N" counts to: the one page's photos, or the number asked.
    std::size_t expected = 0;
    std::size_t handed_out = 0;
    std::size_t duplicates = 0;
    // What one-page jobs' replies sent past the number asked for, never handed out.
    std::size_t results_ignored = 0;
    std::vector<walked_page> pages_walked;
};

// A walk for this many photos, its windows ending at now (Unix time). Asks for nothing yet.
search_walk start_search_walk(photo_count count, long long now);

// Goes on from an earlier job that saved these photos: they count towards the number, and the
// walk hands out only photos beside them.
void skip_photos_saved_before(search_walk& walk, std::unordered_set<std::string> photo_ids);

// Asks for the walk's first page, and its first window when the plain pages can't reach the
// number. Called before anything else is in flight, so that a failed search leaves no folder.
void fetch_first_page(search_walk& walk, const page_fetcher& fetch);

// The next photo record that no earlier page brought, asking for pages as it needs them;
// nothing once the count is handed out or the query has no more.
std::optional<nlohmann::json> take_next_photo(search_walk& walk, const page_fetcher& fetch);

// Whether the next photo needs a further page: the walk has begun, is not done, and its page in
// hand is used up.
bool needs_next_page(const search_walk& walk);
