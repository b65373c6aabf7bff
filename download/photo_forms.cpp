/*
 * Turns the photo service's JSON replies into plain records and builds the URLs, licence name and
 * embed snippet that go with them. The readers reach members through find_member and throw a
 * runtime_error when one is missing or has the wrong type, so a malformed reply never yields a
 * half-filled record. A few gaps are tolerated and get a fixed text instead: an empty tag list, an
 * absent real name and an unlisted licence number. No function changes state that outlives its
 * call.
 */
#include "download/photo_forms.h"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

using nlohmann::json;

namespace {

// Used for error texts only: photo, urls and url become "photo.urls.url".
std::string join_member_path(std::initializer_list<const char*> path)
{
    std::string joined;
    for (const char* name : path) {
        if (!joined.empty())
            joined += '.';
        joined += name;
    }
    return joined;
}

// Walks down one name at a time and returns a reference into the tree, which must outlive it. The
// error names the whole path, not the step that failed: a reply without "photo" is also reported
// as lacking "photo.urls.url".
const json& find_member(const json& tree, std::initializer_list<const char*> path)
{
    const json* node = &tree;
    for (const char* name : path) {
        if (!node->is_object() || !node->contains(name))
            throw std::runtime_error("reply lacks the member " + join_member_path(path));
        node = &(*node)[name];
    }
    return *node;
}

// The reference points into the tree as well, so copy the text if it has to outlast the reply.
const std::string& read_text(const json& tree, std::initializer_list<const char*> path)
{
    const json& member = find_member(tree, path);
    if (!member.is_string())
        throw std::runtime_error("reply member " + join_member_path(path) + " is not a text");
    return member.get_ref<const std::string&>();
}

const json& read_array(const json& tree, std::initializer_list<const char*> path)
{
    const json& member = find_member(tree, path);
    if (!member.is_array())
        throw std::runtime_error("reply member " + join_member_path(path) + " is not an array");
    return member;
}

// Accepts one whole number with blanks around it, so " +4\n" gives 4. "4.0", "4x", an empty text
// and a value too large for long long all throw.
long long parse_whole_number(std::string_view text)
{
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    // from_chars refuses a leading plus, so it is removed here. Before a minus it stays, which
    // keeps "+-5" from being read as -5.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character it can't use, so the end has to be compared
    // too; otherwise "4x" would pass as 4.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("licence \"" + std::string(text) + "\" is no whole number");
    return value;
}

// Takes the licence as an integer, a float without a fraction or a text: 4, 4.0 and "4" all give
// 4, while 4.5, null or a boolean throws.
long long read_license_id(const json& license)
{
    if (license.is_number_integer())
        return license.get<long long>();
    if (license.is_number_float()) {
        double value = license.get<double>();
        // Below 1e15 a double holds whole numbers exactly and the cast can't overflow. NaN fails
        // the first test and infinity the second, and both end in the throw below.
        if (std::trunc(value) == value && std::abs(value) < 1e15)
            return static_cast<long long>(value);
    }
    if (license.is_string())
        return parse_whole_number(license.get_ref<const std::string&>());
    throw std::runtime_error("licence " + license.dump() + " is no whole number");
}

// Expects an array, which read_array has checked for its caller. A tag without a text "_content"
// throws rather than being left out.
std::string join_photo_tags(const json& tags)
{
    if (tags.empty())
        return "no tags";
    std::string joined;
    for (const json& tag : tags) {
        if (!joined.empty())
            joined += ", ";
        joined += read_text(tag, { "_content" });
    }
    return joined;
}

// The snippet is pasted into web pages, so no value may leave its attribute.
std::string escape_html_attribute(std::string_view value)
{
    std::string escaped;
    escaped.reserve(value.size());
    // A single pass over the input never sees its own output, so an ampersand it has just written
    // is not escaped again. Bytes of multi-byte UTF-8 characters match no case and pass through
    // unchanged.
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

// Shared by the saved image's URL and the embedded one, which differ only in host. It begins with
// the slash, so callers append it straight to a host name.
std::string build_image_path(const photo_record& record)
{
    return "/" + record.server + "/" + record.id + "_" + record.secret + ".jpg";
}

}

// farm must be a JSON integer and the other four members texts; an id sent as a number is refused.
// What this throws is caught in save_photo, so one bad record skips one photo.
photo_record read_photo_record(const json& record)
{
    const json& farm = find_member(record, { "farm" });
    if (!farm.is_number_integer())
        throw std::runtime_error("search result member farm is not a whole number");
    return photo_record {
        .id = read_text(record, { "id" }),
        .owner = read_text(record, { "owner" }),
        .secret = read_text(record, { "secret" }),
        .server = read_text(record, { "server" }),
        .farm = farm.get<long long>(),
    };
}

// Adds the dot after the farm number itself, so farm_image_domain must not begin with one: farm 5
// gives a host of "farm5." and the domain.
std::string build_img_url(const photo_record& record, const endpoint_settings& endpoints)
{
    return "https://farm" + std::to_string(record.farm) + "." + endpoints.farm_image_domain
        + build_image_path(record);
}

std::string build_embed_url(const photo_record& record, const endpoint_settings& endpoints)
{
    return "https://" + endpoints.live_image_host + build_image_path(record);
}

std::string build_user_url(const std::string& owner, const endpoint_settings& endpoints)
{
    return "https://" + endpoints.web_host + "/people/" + owner + "/";
}

// The query serves as both title and alt text, so it is escaped once and used twice. The script
// address has no scheme and takes that of the page it is pasted into.
std::string build_embed_code(const std::string& flickr_url, const std::string& query,
    const std::string& embed_url, const endpoint_settings& endpoints)
{
    std::string escaped_query = escape_html_attribute(query);
    return "<a data-flickr-embed=\"true\" href=\"" + escape_html_attribute(flickr_url)
        + "\" title=\"" + escaped_query + "\"><img src=\"" + escape_html_attribute(embed_url)
        + "\" width=\"575\" height=\"381\" alt=\"" + escaped_query
        + "\"/></a><script async src=\"//" + endpoints.embed_script_host
        + "/assets/client-code.js\" charset=\"utf-8\"></script>";
}

// The licence number is the index into this list, so entries must keep their places: 4 gives
// "Attribution License", and inserting a name would shift those after it.
std::string get_license_name(long long license_id)
{
    static const std::array<const char*, 17> available_licenses {
        "All Rights Reserved",
        "Attribution-NonCommercial-ShareAlike License",
        "Attribution-NonCommercial License",
        "Attribution-NonCommercial-NoDerivs License",
        "Attribution License",
        "Attribution-ShareAlike License",
        "Attribution-NoDerivs License",
        "No known copyright restrictions",
        "United States Government Work",
        "Public Domain Dedication (CC0)",
        "Public Domain Mark",
        "Attribution 4.0 International",
        "Attribution-ShareAlike 4.0 International",
        "Attribution-NoDerivatives 4.0 International",
        "Attribution-NonCommercial 4.0 International",
        "Attribution-NonCommercial-ShareAlike 4.0 International",
        "Attribution-NonCommercial-NoDerivatives 4.0 International",
    };
    // The range runs from 0 to 16. The negative check must come before the cast to size_t, which
    // would turn -1 into a huge index.
    if (license_id < 0 || license_id >= static_cast<long long>(available_licenses.size()))
        return "Else Unknown";
    return available_licenses[static_cast<std::size_t>(license_id)];
}

photo_info read_photo_info(const json& reply)
{
    // Checked for emptiness because front() on an empty array is undefined; when there are several
    // URLs, the first is used. An empty tag array is fine, but a missing one throws.
    const json& urls = read_array(reply, { "photo", "urls", "url" });
    if (urls.empty())
        throw std::runtime_error("reply member photo.urls.url is empty");
    return photo_info {
        .license_id = read_license_id(find_member(reply, { "photo", "license" })),
        .flickr_url = read_text(urls.front(), { "_content" }),
        .title = read_text(reply, { "photo", "title", "_content" }),
        .description = read_text(reply, { "photo", "description", "_content" }),
        .photo_tags = join_photo_tags(read_array(reply, { "photo", "tags", "tag" })),
    };
}

person_info read_person_info(const json& reply)
{
    const json& person = find_member(reply, { "person" });
    // Only an absent realname gives "N/A"; one that is present without a text "_content" throws,
    // and an empty text stays empty.
    return person_info {
        .user_name = read_text(person, { "username", "_content" }),
        .full_name
        = person.contains("realname") ? read_text(person, { "realname", "_content" }) : "N/A",
    };
}
