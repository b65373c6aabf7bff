// The URLs and the embed snippet built from a photo's search record and details.
#pragma once

#include "core/endpoint_settings.h"
#include "core/flickr_replies.h"

#include <string>
#include <string_view>

// The image size a job fetches, by the longest side: Flickr's 500-pixel size that the farm URL
// gives, or one of the larger sizes that use the same secret (_z, _c, _b).
enum class image_size { px500, px640, px800, px1024 };

std::string build_image_url(const photo_record& record, const endpoint_settings& endpoints);
std::string build_embed_url(const photo_record& record, const endpoint_settings& endpoints);
std::string build_user_url(const std::string& owner, const endpoint_settings& endpoints);
// The snippet links to the photo's page: flickr_url when it is a Flickr web link, and otherwise
// the page's address built from the record.
std::string build_embed_code(const std::string& flickr_url, const photo_record& record,
    const std::string& query, const std::string& embed_url, const endpoint_settings& endpoints);

// Whether the address is an https one on Flickr's own web host. The snippet and the credits link
// only to such a page, whatever a reply names: a reader's browser follows the link to Flickr
// itself, wherever the program's own transfers were sent.
bool is_flickr_web_link(std::string_view url);

// The text with &, <, >, " and ' written as character references, so that it can't leave an
// HTML attribute or element: the snippet and the credits page are pasted into web pages. This is
// the program's one HTML escaping. The snippet's values go through it as they are, so that each
// reads back as given; the credits page repairs its texts first (escape_html in core/credits.h).
std::string escape_html_characters(std::string_view text);
