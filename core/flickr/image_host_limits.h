// When an image host that answers 429 again and again is left alone for a while: its Retry-After
// read, and the limited replies counted per host on the job's clock.
#pragma once

#include "core/flickr/call_ledger.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Three limited replies from one host within a minute pause its fetches: a lone 429 is a photo
// skipped and tried again at the end, a run of them means the host wants fewer requests.
constexpr std::size_t limited_replies_before_pause = 3;
constexpr std::chrono::seconds limited_replies_window { 60 };
// The pause when Retry-After is absent or can't be read, and the bounds of any pause: a date in
// the past still leaves the host a moment, and a pause of hours would look like a job that hung.
constexpr std::chrono::seconds default_host_pause { 60 };
constexpr std::chrono::seconds shortest_host_pause { 1 };
constexpr std::chrono::seconds longest_host_pause { 600 };

// How long a host asks to be left alone, from its Retry-After as the reply gave it: delay
// seconds, or an HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms, all in GMT).
// Absent or unreadable gives default_host_pause; the result is kept within the bounds above.
std::chrono::seconds read_retry_after(
    const std::optional<std::string>& header, call_clock::time_point now);

// An HTTP date as a time point, or nothing when the text is not one.
std::optional<call_clock::time_point> read_http_date(std::string_view text);

// The image server a URL is on, which the limits are counted by: its host's last two labels, as
// "staticflickr.com" for live.staticflickr.com and every farm host, since they are one service
// behind one network of caches, and a job whose photos spread over the farms would otherwise see
// each farm's share of a burst alone. A numeric address stays whole.
std::string find_image_server(std::string_view url);

struct host_limit {
    // The limited replies of the last minute, oldest first, since the last pause.
    std::deque<call_clock::time_point> limited_at;
    std::optional<call_clock::time_point> paused_until;
};

struct image_host_limits {
    // By image server.
    std::map<std::string, host_limit> hosts;
};

// Counts a 429 from the URL's image server. When it is the third within a minute and the server
// is not already paused, it is paused for pause and the time it goes on is returned.
std::optional<call_clock::time_point> note_limited_reply(image_host_limits& limits,
    std::string_view url, call_clock::time_point now, std::chrono::seconds pause);

// The time the URL's image server goes on at, while it is paused.
std::optional<call_clock::time_point> find_host_pause(
    const image_host_limits& limits, std::string_view url, call_clock::time_point now);
