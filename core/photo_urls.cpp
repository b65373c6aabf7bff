/*
 * Builds a photo's addresses from its search record and wraps them in an HTML snippet. One table,
 * listed_sizes, drives both halves of the size choice: list_url_extras names the extras that a
 * search asks for, and choose_image_url later looks for the URLs that came back. Each listed URL
 * is compared with the one rebuilt from the record, and the farm URL stands in when none matches.
 * Values are joined raw and escaped only when the snippet is put together.
 */
#include "core/photo_urls.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

// Reads the input once and never its own output, so the & of an added reference isn't escaped
// again: a<b becomes a&lt;b.
std::string escape_html_characters(std::string_view value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

namespace {

std::string build_image_path(const photo_record& record)
{
    return "/" + record.server + "/" + record.id + "_" + record.secret + ".jpg";
}

}

std::string build_image_url(const photo_record& record, const endpoint_settings& endpoints)
{
    return "https://farm" + std::to_string(record.farm) + "." + endpoints.farm_image_domain
        + build_image_path(record);
}

namespace {

// The sizes larger than 500 px that a search lists when asked: each by the extra that asks for
// it, the suffix of its file name and the record's member that holds it.
struct listed_size {
    image_size size;
    int longest_side;
    const char* extra;
    const char* suffix;
    // A pointer to member, so that one constant table can read the field from whichever record is
    // at hand.
    std::optional<std::string> photo_record::*url;
};

// The rows must stay in ascending order: list_url_extras stops at the first size too large, and
// choose_image_url walks backwards to meet the largest first.
const listed_size listed_sizes[] = {
    { image_size::px640, 640, "url_z", "z", &photo_record::url_z },
    { image_size::px800, 800, "url_c", "c", &photo_record::url_c },
    { image_size::px1024, 1024, "url_l", "b", &photo_record::url_l },
};

bool is_plain_name(const std::string& name)
{
    // The unsigned char matters: isalnum is undefined for the negative values that a plain char
    // may hold.
    return !name.empty()
        && std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool is_own_listed_url(const std::string& url, const photo_record& record,
    const listed_size& listed, const endpoint_settings& endpoints)
{
    if (!is_plain_name(record.server) || !is_plain_name(record.id) || !is_plain_name(record.secret))
        return false;
    return url
        == "https://" + endpoints.live_image_host + "/" + record.server + "/" + record.id + "_"
        + record.secret + "_" + listed.suffix + ".jpg";
}

}

int find_longest_side(image_size size)
{
    for (const listed_size& listed : listed_sizes)
        if (listed.size == size)
            return listed.longest_side;
    // Only px500 has no row in the table.
    return 500;
}

std::string list_url_extras(image_size size)
{
    std::string extras;
    for (const listed_size& listed : listed_sizes) {
        // For px800 the loop adds url_z and url_c, then stops at px1024.
        if (listed.size > size)
            break;
        if (!extras.empty())
            extras += ',';
        extras += listed.extra;
    }
    return extras;
}

std::string choose_image_url(
    const photo_record& record, image_size size, const endpoint_settings& endpoints)
{
    for (auto listed = std::rbegin(listed_sizes); listed != std::rend(listed_sizes); ++listed) {
        const std::optional<std::string>& url = record.*(listed->url);
        // The record may hold sizes above the one asked for, so the size is tested too. With
        // px1024 asked for and only a matching url_z listed, the two larger rows fail and the
        // 640-pixel URL is returned.
        if (listed->size <= size && url && is_own_listed_url(*url, record, *listed, endpoints))
            return *url;
    }
    return build_image_url(record, endpoints);
}

std::string build_embed_url(const photo_record& record, const endpoint_settings& endpoints)
{
    return "https://" + endpoints.live_image_host + build_image_path(record);
}

std::string build_user_url(const std::string& owner, const endpoint_settings& endpoints)
{
    return "https://" + endpoints.web_host + "/people/" + owner + "/";
}

bool is_flickr_web_link(std::string_view url)
{
    // The closing slash ends the host name, so a longer host that merely begins with Flickr's
    // doesn't match.
    return url.starts_with("https://" + built_in_endpoints.web_host + "/");
}

namespace {

std::string build_photo_page_link(
    const std::string& flickr_url, const photo_record& record, const endpoint_settings& endpoints)
{
    // The snippet goes into the user's own pages, so its link must lead to the photo's page and
    // nowhere else, whatever the reply said; a javascript: or foreign link gives way to the
    // page's usual address.
    if (is_flickr_web_link(flickr_url))
        return flickr_url;
    return "https://" + endpoints.web_host + "/photos/" + record.owner + "/" + record.id + "/";
}

}

std::string build_embed_code(const std::string& flickr_url, const photo_record& record,
    const std::string& query, const std::string& embed_url, const endpoint_settings& endpoints)
{
    // Escaped once for two attributes, title and alt.
    std::string escaped_query = escape_html_characters(query);
    std::string link = build_photo_page_link(flickr_url, record, endpoints);
    return "<a data-flickr-embed=\"true\" href=\"" + escape_html_characters(link) + "\" title=\""
        + escaped_query + "\"><img src=\"" + escape_html_characters(embed_url)
        + "\" width=\"575\" height=\"381\" alt=\"" + escaped_query
        + "\"/></a><script async src=\"//" + endpoints.embed_script_host
        + "/assets/client-code.js\" charset=\"utf-8\"></script>";
}
