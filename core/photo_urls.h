// The URLs and the embed snippet built from a photo's search record and details.
#pragma once

#include "core/endpoint_settings.h"
#include "core/flickr_replies.h"

#include <string>
#include <string_view>

std::string build_image_url(const photo_record& record, const endpoint_settings& endpoints);
std::string build_embed_url(const photo_record& record, const endpoint_settings& endpoints);
std::string build_user_url(const std::string& owner, const endpoint_settings& endpoints);
// The snippet links to the photo's page: flickr_url when it is an https URL on the web host, and
// otherwise the page's address built from the record.
std::string build_embed_code(const std::string& flickr_url, const photo_record& record,
    const std::string& query, const std::string& embed_url, const endpoint_settings& endpoints);

// The text with &, <, >, " and ' written as character references, so that it can't leave an
// HTML attribute or element: the snippet and the credits page are pasted into web pages.
std::string escape_html_characters(std::string_view text);
