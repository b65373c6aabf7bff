#include "core/flickr/photo_urls.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string_view>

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

bool is_plain_name(const std::string& name)
{
    return !name.empty()
        && std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Flickr's ids, secrets and servers are letters and digits; anything else in them could lead the
// fetch to another path or photo on the image host, as "/../", "?" or "#" would.
void check_plain_names(const photo_record& record)
{
    const std::pair<const char*, const std::string*> members[]
        = { { "server", &record.server }, { "id", &record.id }, { "secret", &record.secret } };
    for (const auto& [name, value] : members)
        if (!is_plain_name(*value))
            throw std::runtime_error(std::string("search result member ") + name
                + " is not made of letters and digits alone");
}

std::string build_image_path(const photo_record& record)
{
    return "/" + record.server + "/" + record.id + "_" + record.secret + ".jpg";
}

}

std::string build_image_url(const photo_record& record, const endpoint_settings& endpoints)
{
    check_plain_names(record);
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
    std::optional<std::string> photo_record::*url;
};

const listed_size listed_sizes[] = {
    { image_size::px640, 640, "url_z", "z", &photo_record::url_z },
    { image_size::px800, 800, "url_c", "c", &photo_record::url_c },
    { image_size::px1024, 1024, "url_l", "b", &photo_record::url_l },
};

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
    return 500;
}

std::string list_url_extras(image_size size)
{
    std::string extras;
    for (const listed_size& listed : listed_sizes) {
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
        if (listed->size <= size && url && is_own_listed_url(*url, record, *listed, endpoints))
            return *url;
    }
    return build_image_url(record, endpoints);
}

std::string build_embed_url(const photo_record& record, const endpoint_settings& endpoints)
{
    return "https://" + endpoints.live_image_host + build_image_path(record);
}

std::optional<photo_record> read_image_url_record(std::string_view img_url)
{
    constexpr std::string_view scheme = "https://";
    if (!img_url.starts_with(scheme) || !img_url.ends_with(".jpg"))
        return std::nullopt;
    std::string_view path = img_url.substr(scheme.size());
    path.remove_suffix(std::string_view(".jpg").size());
    const std::size_t host_end = path.find('/');
    const std::size_t last_slash = path.rfind('/');
    if (host_end == std::string_view::npos || host_end == last_slash
        || path.find('/', host_end + 1) != last_slash)
        return std::nullopt;
    const std::string_view file = path.substr(last_slash + 1);
    const std::size_t underscore = file.find('_');
    if (underscore == std::string_view::npos)
        return std::nullopt;
    std::string_view secret = file.substr(underscore + 1);
    if (const std::size_t suffix = secret.find('_'); suffix != std::string_view::npos) {
        const std::string_view size = secret.substr(suffix + 1);
        if (size != "z" && size != "c" && size != "b")
            return std::nullopt;
        secret = secret.substr(0, suffix);
    }
    photo_record record;
    record.server = std::string(path.substr(host_end + 1, last_slash - host_end - 1));
    record.id = std::string(file.substr(0, underscore));
    record.secret = std::string(secret);
    if (!is_plain_name(record.server) || !is_plain_name(record.id) || !is_plain_name(record.secret))
        return std::nullopt;
    return record;
}

namespace {

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters a URL holds as they are, RFC 3986's unreserved and reserved ones, less the
// brackets: a plain-text credit stands its addresses in brackets, so one that closes its own
// bracket, or holds a blank, could end where a reader's eye or a program would not.
bool is_link_character(char c)
{
    return is_ascii_alphanumeric(c)
        || std::string_view("-._~!$&'*+,;=:@/?#").find(c) != std::string_view::npos;
}

// A percent sign starts an escape only when two hex digits follow it.
bool is_escape_at(std::string_view text, std::size_t at)
{
    return text[at] == '%' && at + 2 < text.size() && is_hex_digit(text[at + 1])
        && is_hex_digit(text[at + 2]);
}

std::string encode_byte(unsigned char byte)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    return { '%', digits[byte >> 4], digits[byte & 0x0F] };
}

// One segment of a path, such as an owner's id: everything but the unreserved characters and "@"
// encoded, so that it can't add a segment, a query or a fragment.
std::string encode_path_segment(std::string_view segment)
{
    std::string encoded;
    for (char c : segment) {
        bool kept = is_ascii_alphanumeric(c)
            || std::string_view("-._~@").find(c) != std::string_view::npos;
        encoded += kept ? std::string(1, c) : encode_byte(static_cast<unsigned char>(c));
    }
    return encoded;
}

}

std::string build_user_url(const std::string& owner, const endpoint_settings& endpoints)
{
    return "https://" + endpoints.web_host + "/people/" + encode_path_segment(owner) + "/";
}

bool is_flickr_web_link(std::string_view url)
{
    return url.starts_with("https://" + built_in_endpoints.web_host + "/");
}

bool is_well_formed_link(std::string_view url)
{
    for (std::size_t at = 0; at < url.size(); ++at)
        if (!is_link_character(url[at]) && !is_escape_at(url, at))
            return false;
    return !url.empty();
}

std::string encode_link_characters(std::string_view url)
{
    std::string encoded;
    encoded.reserve(url.size());
    for (std::size_t at = 0; at < url.size(); ++at)
        encoded += is_link_character(url[at]) || is_escape_at(url, at)
            ? std::string(1, url[at])
            : encode_byte(static_cast<unsigned char>(url[at]));
    return encoded;
}

std::string choose_photo_page_url(
    const std::string& flickr_url, const photo_record& record, const endpoint_settings& endpoints)
{
    // The page's address goes into the credits, the workbook and the snippet, and into the
    // user's own pages from there: it must lead to the photo's page and read as one address,
    // whatever the reply said. A javascript:, foreign or malformed one gives way to the page's
    // usual address.
    if (is_flickr_web_link(flickr_url) && is_well_formed_link(flickr_url))
        return flickr_url;
    return "https://" + endpoints.web_host + "/photos/" + encode_path_segment(record.owner) + "/"
        + encode_path_segment(record.id) + "/";
}

std::string build_embed_code(const std::string& flickr_url, const photo_record& record,
    const std::string& query, const std::string& embed_url, const endpoint_settings& endpoints)
{
    std::string escaped_query = escape_html_characters(query);
    std::string link = choose_photo_page_url(flickr_url, record, endpoints);
    return "<a data-flickr-embed=\"true\" href=\"" + escape_html_characters(link) + "\" title=\""
        + escaped_query + "\"><img src=\"" + escape_html_characters(embed_url)
        + "\" width=\"575\" height=\"381\" alt=\"" + escaped_query
        + "\"/></a><script async src=\"//" + endpoints.embed_script_host
        + "/assets/client-code.js\" charset=\"utf-8\"></script>";
}
