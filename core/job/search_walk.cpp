#include "core/job/search_walk.h"

#include <utility>

namespace {

// An id as Flickr gives it, a string; a record without one can't be told from another and is
// handed out as it is, for the photo loop to log.
std::optional<std::string> read_record_id(const nlohmann::json& record)
{
    if (!record.is_object())
        return std::nullopt;
    const auto found = record.find("id");
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::size_t count_new_photos(const search_walk& walk, const search_page& page)
{
    std::unordered_set<std::string> on_page;
    std::size_t fresh = 0;
    for (const nlohmann::json& record : page.photos) {
        const std::optional<std::string> id = read_record_id(record);
        if (!id || (!walk.seen.contains(*id) && on_page.insert(*id).second))
            ++fresh;
    }
    return fresh;
}

// Notes the page's ids among those of its query, a new query starting afresh.
void note_query_ids(search_walk& walk)
{
    if (walk.query.page <= 1)
        walk.seen_in_query.clear();
    walk.page_repeats = walk.query.page > 1;
    for (const nlohmann::json& record : walk.current.photos)
        if (const std::optional<std::string> id = read_record_id(record))
            walk.page_repeats = !walk.seen_in_query.insert(*id).second && walk.page_repeats;
}

void fetch_page(search_walk& walk, const page_fetcher& fetch)
{
    walk.current = fetch(walk.query);
    walk.next_in_page = 0;
    note_query_ids(walk);
    walk.pages_walked.push_back({ .page = walk.query.page,
        .window = walk.query.window,
        .total = walk.current.total,
        .photos = walk.current.photos.size(),
        .new_photos = count_new_photos(walk, walk.current) });
}

// Newest first: the newer half goes on top.
void split_window(search_walk& walk, const upload_window& window)
{
    const long long middle = window.first + (window.last - window.first) / 2;
    walk.windows_left.push_back({ .first = window.first, .last = middle });
    walk.windows_left.push_back({ .first = middle + 1, .last = window.last });
}

// Asks for the first page of the newest window left, splitting every window whose total is past
// the cap until one is within it; false once no window is left.
bool open_next_window(search_walk& walk, const page_fetcher& fetch)
{
    while (!walk.windows_left.empty()) {
        const upload_window window = walk.windows_left.back();
        walk.windows_left.pop_back();
        walk.query.page = 1;
        walk.query.window = window;
        fetch_page(walk, fetch);
        if (walk.current.total <= most_results_per_window || window.first >= window.last)
            return true;
        split_window(walk, window);
    }
    return false;
}

void start_windows(search_walk& walk, const page_fetcher& fetch)
{
    walk.walking_windows = true;
    walk.windows_left = { { .first = first_upload_time, .last = walk.now } };
    walk.done = !open_next_window(walk, fetch);
}

// Whether the plain pages can't reach what the job asks for: the query's total is past the cap
// and the number asked for with it, or a later page brought nothing new: past the cap, pages
// repeat earlier ones.
bool needs_windows(const search_walk& walk)
{
    if (walk.walking_windows)
        return false;
    if (walk.query.page == 1 && walk.current.total > most_results_per_window
        && walk.count.photos > most_results_per_window)
        return true;
    return walk.page_repeats;
}

// Moves on to the next page, or the next window once a window's pages are done; done once
// neither is left. A query's pages are done once a page past the reply's `pages` has been asked
// for: where pages overlap, the last results of a query whose total is right or low are on the
// page after them, and a page past the results brings nothing new, which ends the walk anyway.
void fetch_next_page(search_walk& walk, const page_fetcher& fetch)
{
    const bool pages_done = walk.query.page > walk.current.pages || walk.page_repeats;
    if (!pages_done) {
        ++walk.query.page;
        fetch_page(walk, fetch);
    } else if (walk.walking_windows) {
        walk.done = !open_next_window(walk, fetch);
    } else {
        walk.done = true;
    }
    if (!walk.done && needs_windows(walk))
        start_windows(walk, fetch);
}

}

void fetch_first_page(search_walk& walk, const page_fetcher& fetch)
{
    walk.query.per_page = walk.paged ? most_results_per_page : walk.count.photos;
    walk.query.page = walk.paged ? 1 : 0;
    fetch_page(walk, fetch);
    if (!walk.paged) {
        const std::size_t listed = walk.current.photos.size();
        // The key's budget was weighed for the number asked, so the rest are never handled.
        if (listed > walk.count.photos) {
            walk.results_ignored = listed - walk.count.photos;
            walk.current.photos.erase(
                walk.current.photos.begin() + static_cast<std::ptrdiff_t>(walk.count.photos),
                walk.current.photos.end());
        }
    } else if (needs_windows(walk)) {
        start_windows(walk, fetch);
    }
    walk.expected = walk.paged ? walk.count.photos : walk.current.photos.size();
}

search_walk start_search_walk(photo_count count, long long now)
{
    search_walk walk;
    walk.count = count;
    walk.now = now;
    walk.paged = count.photos > most_results_per_page;
    return walk;
}

std::optional<nlohmann::json> take_next_photo(search_walk& walk, const page_fetcher& fetch)
{
    if (walk.pages_walked.empty())
        fetch_first_page(walk, fetch);
    while (!walk.done && walk.handed_out < walk.count.photos) {
        if (walk.next_in_page >= walk.current.photos.size()) {
            if (!walk.paged) {
                walk.done = true;
                break;
            }
            fetch_next_page(walk, fetch);
            continue;
        }
        nlohmann::json& record = walk.current.photos[walk.next_in_page++];
        const std::optional<std::string> id = read_record_id(record);
        // A one-page job hands out its page as the reply gave it.
        if (walk.paged && id && !walk.seen.insert(*id).second) {
            ++walk.duplicates;
            continue;
        }
        if (id && walk.saved_before.contains(*id))
            continue;
        ++walk.handed_out;
        return std::exchange(record, nullptr);
    }
    walk.done = true;
    // The last page's photos are let go as soon as the walk ends.
    walk.current.photos = nlohmann::json::array();
    return std::nullopt;
}

void skip_photos_saved_before(search_walk& walk, std::unordered_set<std::string> photo_ids)
{
    walk.handed_out = photo_ids.size();
    walk.saved_before = std::move(photo_ids);
}

bool needs_next_page(const search_walk& walk)
{
    return walk.paged && !walk.done && !walk.pages_walked.empty()
        && walk.next_in_page >= walk.current.photos.size();
}
