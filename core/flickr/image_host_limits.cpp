/*
 * Decides when fetches from an image host must pause because it limits them, and for how long.
 * note_limited_reply collects such replies for each server and starts a pause once enough fall
 * within the window; find_host_pause reads the same map to tell whether a URL's server is paused.
 * Both take their key from find_image_server, so hosts that share a server share one pause.
 * read_retry_after turns a host's Retry-After, in seconds or as a date, into a bounded pause. The
 * current time is passed in throughout, and the only state kept is the caller's image_host_limits.
 */
#include "core/flickr/image_host_limits.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <vector>

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of digits as a number, or nothing past the bound, which no caller needs to tell apart.
std::optional<long long> read_digits(std::string_view text, long long bound)
{
    if (!is_digits(text))
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        // Stopping here also prevents overflow, since value is at most the bound before each
        // multiplication. With a bound of 99, "1234" goes 1, 12, 123 and returns 99.
        if (value > bound)
            return bound;
    }
    return value;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The date's words and numbers: commas, blanks and RFC 850's dashes only separate them.
std::vector<std::string_view> split_date(std::string_view text)
{
    // The tokens are views into the text, which must outlive them.
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    // Runs one step past the last character so that the final token is closed as well.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != ' ' && text[at] != ',' && text[at] != '-')
            continue;
        // Separators in a row, such as a comma and a blank, produce no empty token. "Sun,
        // 06-Nov-94 08:49:37 GMT" gives six tokens: Sun, 06, Nov, 94, the time and GMT.
        if (at > start)
            tokens.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return tokens;
}

std::optional<unsigned> read_month(std::string_view name)
{
    static constexpr std::array<std::string_view, 12> months
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    for (unsigned index = 0; index < months.size(); ++index)
        if (name == months[index])
            return index + 1;
    return std::nullopt;
}

bool is_weekday(std::string_view name)
{
    static constexpr std::array<std::string_view, 7> days
        = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static constexpr std::array<std::string_view, 7> long_days
        = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };
    // Only the name is checked; whether it fits the date is not.
    return std::find(days.begin(), days.end(), name) != days.end()
        || std::find(long_days.begin(), long_days.end(), name) != long_days.end();
}

// "08:49:37" as seconds into the day.
std::optional<long long> read_time_of_day(std::string_view text)
{
    // The fixed length and colon places make sure that each substr below takes exactly two
    // characters.
    if (text.size() != 8 || text[2] != ':' || text[5] != ':')
        return std::nullopt;
    const auto hours = read_digits(text.substr(0, 2), 99);
    const auto minutes = read_digits(text.substr(3, 2), 99);
    const auto seconds = read_digits(text.substr(6, 2), 99);
    // 60 seconds is a leap second, which the clock reads as the next minute's first.
    if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 60)
        return std::nullopt;
    // For 08:49:37 that is 28800 + 2940 + 37 = 31777.
    return *hours * 3600 + *minutes * 60 + *seconds;
}

// Views into the header's text, in the order in which find_date_parts fills them.
struct date_parts {
    std::string_view day;
    std::string_view month;
    std::string_view year;
    std::string_view time;
};

// IMF-fixdate and RFC 850 give day, month, year, time and GMT; asctime gives month, day, time
// and year, in GMT without saying so.
std::optional<date_parts> find_date_parts(const std::vector<std::string_view>& tokens)
{
    // The count of tokens tells the forms apart: six with a closing GMT, or the five of "Sun Nov 6
    // 08:49:37 1994", where the day is token 2 and the year token 4.
    if (tokens.size() == 6 && tokens[5] == "GMT")
        return date_parts { tokens[1], tokens[2], tokens[3], tokens[4] };
    if (tokens.size() == 5)
        return date_parts { tokens[2], tokens[1], tokens[4], tokens[3] };
    return std::nullopt;
}

}

std::optional<call_clock::time_point> read_http_date(std::string_view text)
{
    const std::vector<std::string_view> tokens = split_date(trim_blanks(text));
    if (tokens.empty() || !is_weekday(tokens[0]))
        return std::nullopt;
    const std::optional<date_parts> parts = find_date_parts(tokens);
    // The year's length is checked on the text, because its value can't tell "94" from "0094".
    if (!parts || parts->day.size() > 2 || (parts->year.size() != 4 && parts->year.size() != 2))
        return std::nullopt;
    const auto day = read_digits(parts->day, 99);
    const auto month = read_month(parts->month);
    auto year = read_digits(parts->year, 9999);
    const auto time_of_day = read_time_of_day(parts->time);
    if (!day || !month || !year || !time_of_day)
        return std::nullopt;
    // RFC 850's two-digit years, read as 1970 to 2069.
    if (parts->year.size() == 2)
        *year += *year < 70 ? 2000 : 1900;
    const std::chrono::year_month_day date { std::chrono::year(static_cast<int>(*year)),
        std::chrono::month(*month), std::chrono::day(static_cast<unsigned>(*day)) };
    // The day was only bounded to two digits, so this is what refuses 31 February or day 0.
    if (!date.ok())
        return std::nullopt;
    // sys_days is midnight in UTC, which matches a date given in GMT.
    return call_clock::time_point(std::chrono::sys_days(date)) + std::chrono::seconds(*time_of_day);
}

std::chrono::seconds read_retry_after(
    const std::optional<std::string>& header, call_clock::time_point now)
{
    // Stays in force when the header is missing or reads neither as seconds nor as a date.
    std::chrono::seconds pause = default_host_pause;
    if (header) {
        const std::string_view text = trim_blanks(*header);
        // A number past the longest pause comes back as that pause. A date becomes its distance
        // from now, capped before the conversion and rounded up to whole seconds so that the pause
        // doesn't end early.
        if (const auto seconds = read_digits(text, longest_host_pause.count()))
            pause = std::chrono::seconds(*seconds);
        else if (const auto date = read_http_date(text))
            pause = std::chrono::ceil<std::chrono::seconds>(
                std::min<call_clock::duration>(*date - now, longest_host_pause));
    }
    // A date in the past gives a negative distance, and "0" gives none; both are raised to the
    // shortest pause here.
    return std::clamp(pause, shortest_host_pause, longest_host_pause);
}

// The host of a URL, in lower case.
static std::string read_url_host(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    // The path is cut off first, so that an @ or a colon in a path or query isn't taken for user
    // information or a port.
    url = url.substr(0, url.find_first_of("/?#"));
    // Past the user information, if any, and before the port.
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos)
        url.remove_prefix(at + 1);
    url = url.substr(0, url.find(':'));
    std::string host(url);
    std::transform(host.begin(), host.end(), host.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

std::string find_image_server(std::string_view url)
{
    const std::string host = read_url_host(url);
    // A numeric address is kept whole, since its last two numbers don't name a server. An empty
    // host returns here too.
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        return host;
    const std::size_t last_dot = host.rfind('.');
    // Excluding 0 matters: last_dot - 1 would wrap round, and the search below would cover the
    // whole name.
    if (last_dot == std::string::npos || last_dot == 0)
        return host;
    // Keeps the last two labels: in "a.b.c" the dots are at 3 and 1, which leaves "b.c". A name
    // with a single dot is returned as it is.
    const std::size_t dot_before = host.rfind('.', last_dot - 1);
    return dot_before == std::string::npos ? host : host.substr(dot_before + 1);
}

std::optional<call_clock::time_point> note_limited_reply(image_host_limits& limits,
    std::string_view url, call_clock::time_point now, std::chrono::seconds pause)
{
    // Creates the server's entry on its first limited reply.
    host_limit& host = limits.hosts[find_image_server(url)];
    // Replies to fetches that were out when the pause began tell nothing new.
    if (host.paused_until && now < *host.paused_until)
        return std::nullopt;
    host.limited_at.push_back(now);
    // Drops replies that have left the window, oldest first, which relies on now not going
    // backwards between calls. The entry just added stops the loop before the queue is empty,
    // provided the window is longer than zero.
    while (host.limited_at.front() + limited_replies_window <= now)
        host.limited_at.pop_front();
    if (host.limited_at.size() < limited_replies_before_pause)
        return std::nullopt;
    // The replies that led to this pause are spent: after it, a full set is needed again to start
    // another.
    host.limited_at.clear();
    host.paused_until = now + pause;
    // A time is returned only by the call that starts a pause, so the caller can tell a new pause
    // from one that is running.
    return host.paused_until;
}

std::optional<call_clock::time_point> find_host_pause(
    const image_host_limits& limits, std::string_view url, call_clock::time_point now)
{
    // Asked before every image fetch: a job no host has limited pays for no host name.
    if (limits.hosts.empty())
        return std::nullopt;
    const auto found = limits.hosts.find(find_image_server(url));
    // A pause is over at the very moment it ends, the same boundary as in note_limited_reply.
    // Ended pauses stay in the map and are ignored here.
    if (found == limits.hosts.end() || !found->second.paused_until
        || *found->second.paused_until <= now)
        return std::nullopt;
    return found->second.paused_until;
}
