#include "core/photo_urls.h"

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
    std::string escaped_query = escape_html_characters(query);
    std::string link = build_photo_page_link(flickr_url, record, endpoints);
    return "<a data-flickr-embed=\"true\" href=\"" + escape_html_characters(link) + "\" title=\""
        + escaped_query + "\"><img src=\"" + escape_html_characters(embed_url)
        + "\" width=\"575\" height=\"381\" alt=\"" + escaped_query
        + "\"/></a><script async src=\"//" + endpoints.embed_script_host
        + "/assets/client-code.js\" charset=\"utf-8\"></script>";
}
