// The URLs and the embed snippet built from a photo's search record and details.
#pragma once

#include "core/transport/endpoint_settings.h"
#include "core/flickr/flickr_replies.h"

#include <optional>
#include <string>
#include <string_view>

// The image size a job fetches, by the longest side: Flickr's 500-pixel size that the farm URL
// gives, or one of the larger sizes that use the same secret (_z, _c, _b).
enum class image_size { px500, px640, px800, px1024 };

// The 500-pixel farm URL. A record whose server, id or secret is not made of letters and digits
// alone raises: such a member could lead the fetch to another path or photo.
std::string build_image_url(const photo_record& record, const endpoint_settings& endpoints);
// The size's longest side in pixels: 500, 640, 800 or 1024.
int find_longest_side(image_size size);
// The extras a search sends so that its records list the size's URL and those of the sizes below
// it down to 640 px, such as "url_z,url_c,url_l" for 1024 px; empty for 500 px, whose URL the
// record gives without any.
std::string list_url_extras(image_size size);
// The URL fetched for the size: the one the record lists for it, or else the largest one it
// lists below it, and the 500-pixel farm URL when it lists none. A listed URL counts only when it
// is this photo's own image of that size on the live host,
// https://<live_image_host>/<server>/<id>_<secret>_<suffix>.jpg, with server, id and secret of
// letters and digits alone: a reply can't send the job to another host, path or photo. A record
// whose members are not so raises, as build_image_url does.
std::string choose_image_url(
    const photo_record& record, image_size size, const endpoint_settings& endpoints);
std::string build_embed_url(const photo_record& record, const endpoint_settings& endpoints);
// The server, id and secret that an image URL built by build_image_url or chosen by
// choose_image_url holds, "https://<host>/<server>/<id>_<secret>.jpg" or with a size's suffix
// before ".jpg", the other members left empty; nothing for a URL of another shape.
std::optional<photo_record> read_image_url_record(std::string_view img_url);
// The owner's page, the owner percent-encoded as one segment of its path.
std::string build_user_url(const std::string& owner, const endpoint_settings& endpoints);
// The photo's page as every credit, link and cell names it: flickr_url when it is a well-formed
// Flickr web link, and otherwise the page's address built from the record's owner and id, each
// percent-encoded as one segment of its path.
std::string choose_photo_page_url(
    const std::string& flickr_url, const photo_record& record, const endpoint_settings& endpoints);
// The snippet links to the photo's page, as choose_photo_page_url names it.
std::string build_embed_code(const std::string& flickr_url, const photo_record& record,
    const std::string& query, const std::string& embed_url, const endpoint_settings& endpoints);

// Whether the address is an https one on Flickr's own web host. The snippet and the credits link
// only to such a page, whatever a reply names: a reader's browser follows the link to Flickr
// itself, wherever the program's own transfers were sent.
bool is_flickr_web_link(std::string_view url);
// Whether the address holds only characters a URL holds as they are (ASCII letters and digits,
// and -._~!$&'*+,;=:@/?#) and escapes of a percent sign and two hex digits: no blank, bracket,
// quote, control or other byte, so that it can't end, or go on, where its reader would not see.
bool is_well_formed_link(std::string_view url);
// The address with every byte that a well-formed one can't hold percent-encoded, a percent sign
// that starts no escape included; a well-formed address comes back as it was.
std::string encode_link_characters(std::string_view url);

// The text with &, <, >, " and ' written as character references, so that it can't leave an
// HTML attribute or element: the snippet and the credits page are pasted into web pages. This is
// the program's one HTML escaping. The snippet's values go through it as they are, so that each
// reads back as given; the credits page repairs its texts first (escape_html in
// core/disk/credits.h).
std::string escape_html_characters(std::string_view text);
