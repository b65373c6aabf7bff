/*
 * Checks how a Retry-After header becomes a pause, how an HTTP date is read, and how limited
 * replies from image hosts add up to a pause of one server. The first three tests are tables or
 * single calls with no state between cases. The last drives one limits object through a timeline,
 * so each of its calls depends on the replies noted before it. The tests pass every time in as an
 * argument, which keeps the results independent of the real clock.
 */
#include "core/flickr/image_host_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Sun, 06 Nov 1994 08:49:37 GMT: a date whose three written forms are easy to check by eye.
const call_clock::time_point example_date = call_clock::time_point(784111777s);

TEST(image_host_limits_test, reads_retry_after_as_seconds_or_a_date_within_its_bounds)
{
    // The three spellings of the example date lie 90 s ahead of this moment, and 08:49:38 lies 91
    // s ahead.
    const call_clock::time_point now = example_date - 90s;
    const struct {
        const char* name;
        // nullopt stands for a reply without the header, an empty string for a header with no
        // value; both end in the default pause.
        std::optional<std::string> header;
        // What can't be read gives the default pause, while a readable value out of range is moved
        // to the nearer bound: "0" and a past date give the shortest, a number too large for any
        // integer type the longest.
        std::chrono::seconds pause;
    } cases[] = {
        { "seconds", "120", 120s },
        { "seconds with blanks", " 30\t", 30s },
        { "an IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 90s },
        { "an RFC 850 date", "Sunday, 06-Nov-94 08:49:37 GMT", 90s },
        { "an asctime date", "Sun Nov  6 08:49:37 1994", 90s },
        { "a date a fraction past a second", "Sun, 06 Nov 1994 08:49:38 GMT", 91s },
        { "absent", std::nullopt, default_host_pause },
        { "empty", "", default_host_pause },
        { "a word", "soon", default_host_pause },
        { "negative", "-5", default_host_pause },
        { "a fraction", "12.5", default_host_pause },
        { "a date that does not exist", "Tue, 31 Feb 1995 08:49:37 GMT", default_host_pause },
        { "a date with no zone", "Sun, 06 Nov 1994 08:49:37", default_host_pause },
        { "an hour out of range", "Sun, 06 Nov 1994 24:49:37 GMT", default_host_pause },
        { "no pause asked", "0", shortest_host_pause },
        { "a date past", "Sat, 05 Nov 1994 08:49:37 GMT", shortest_host_pause },
        { "huge seconds", "99999999999999999999999", longest_host_pause },
        { "a date years ahead", "Fri, 01 Jan 2100 00:00:00 GMT", longest_host_pause },
    };
    for (const auto& [name, header, pause] : cases)
        EXPECT_EQ(read_retry_after(header, now), pause) << name;
}

TEST(image_host_limits_test, reads_an_http_date_as_the_time_it_names)
{
    EXPECT_EQ(read_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), example_date);
    EXPECT_EQ(read_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), call_clock::time_point(0s));
    // The two-digit year 27 is read as 2027, while the 94 in the table above is read as 1994.
    EXPECT_EQ(
        read_http_date("Monday, 04-Jan-27 05:12:00 GMT"), call_clock::time_point(1799039520s));
}

// The live host and every farm host are one image server, so that a burst spread over them is
// counted whole.
TEST(image_host_limits_test, counts_the_live_and_farm_hosts_as_one_image_server)
{
    // Case, user, port, path and query drop out, and a longer host name shrinks to its last two
    // labels. A single label stays as it is, and so does an IP address, which would otherwise
    // become "0.2".
    const std::pair<const char*, const char*> cases[] = {
        { "https://Live.StaticFlickr.com/65535/1_a.jpg", "staticflickr.com" },
        { "https://farm5.staticflickr.com:443/1_a.jpg?x=1", "staticflickr.com" },
        { "https://user@images.example.org/a.jpg", "example.org" },
        { "https://localhost/a.jpg", "localhost" },
        { "https://127.0.0.2:8443/a.jpg", "127.0.0.2" },
    };
    for (const auto& [url, server] : cases)
        EXPECT_EQ(find_image_server(url), server) << url;
}

TEST(image_host_limits_test, the_third_429_of_a_server_within_a_minute_pauses_that_server_alone)
{
    const std::string live = "https://live.staticflickr.com/1/1_a.jpg";
    const std::string farm = "https://farm7.staticflickr.com/2/2_b.jpg";
    const std::string other = "https://images.example.org/1/1_a.jpg";
    const call_clock::time_point start = example_date;
    image_host_limits limits;

    // Two in a minute, then one more past that minute: never three within one.
    EXPECT_EQ(note_limited_reply(limits, live, start, 30s), std::nullopt);
    // At 61 s the first reply is too old to count, so only those at 40 s and 61 s remain.
    EXPECT_EQ(note_limited_reply(limits, live, start + 40s, 30s), std::nullopt);
    EXPECT_EQ(note_limited_reply(limits, live, start + 61s, 30s), std::nullopt);
    // Were this server counted together with the live one, 40, 61 and 62 s would make three and
    // start a pause here.
    EXPECT_EQ(note_limited_reply(limits, other, start + 62s, 30s), std::nullopt);
    EXPECT_EQ(find_host_pause(limits, live, start + 62s), std::nullopt);

    // The third within a minute of the two before it, from a farm host of the same server.
    EXPECT_EQ(note_limited_reply(limits, farm, start + 70s, 30s), start + 100s);
    // The pause runs from the third reply, 70 s + 30 s, and is found through the live host
    // although a farm host set it off.
    EXPECT_EQ(find_host_pause(limits, live, start + 99s), start + 100s);
    EXPECT_EQ(find_host_pause(limits, other, start + 99s), std::nullopt);

    // Fetches that were out when the pause began neither lengthen it nor count towards the next.
    EXPECT_EQ(note_limited_reply(limits, live, start + 80s, 30s), std::nullopt);
    EXPECT_EQ(note_limited_reply(limits, live, start + 90s, 30s), std::nullopt);
    // The end is exclusive: at exactly 100 s the server is free again.
    EXPECT_EQ(find_host_pause(limits, live, start + 100s), std::nullopt);
    // The count starts afresh after a pause. Had the replies at 80 s and 90 s been kept, this one
    // would be the third within a minute.
    EXPECT_EQ(note_limited_reply(limits, live, start + 101s, 30s), std::nullopt);
    EXPECT_EQ(note_limited_reply(limits, live, start + 102s, 30s), std::nullopt);
    // The length comes from the reply that completes the three: 103 s + 5 s, not the 30 s of the
    // two before it.
    EXPECT_EQ(note_limited_reply(limits, live, start + 103s, 5s), start + 108s);
}

}
