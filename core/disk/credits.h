// Ready-to-paste credits for a saved photo, worded for its licence.
#pragma once

#include "core/disk/details_workbook.h"
#include "core/flickr/licences.h"

#include <string>
#include <string_view>

struct licence_terms {
    // "CC BY 2.0", "CC0 1.0", "All Rights Reserved", …
    std::string short_name;
    // Empty for a licence without a page of its own (0 and unknown ids).
    std::string deed_url;
    reuse_terms terms = reuse_terms::not_reusable;
    bool commercial_use = false;
    bool changes_allowed = false;
};

// The licence's row of the licence table, or for an unknown id terms that allow nothing.
licence_terms find_licence_terms(long long license_id);

// The escaping of everything from Flickr on the page and in the credits: the text is repaired to
// valid UTF-8 without control characters, then escaped by escape_html_characters, so that it is
// safe both as element text and inside a quoted attribute.
std::string escape_html(std::string_view text);
// The escaped text linked to the address, or the text alone when there is no address.
std::string link_or_text(const std::string& url, const std::string& escaped_text);

// The owner's real name when given, otherwise the user name.
std::string choose_author(const detail_row& row);
// The link when it is a Flickr web link, percent-encoded where it is not well-formed
// (is_well_formed_link), of at most 256 bytes then, and nothing otherwise.
std::string choose_flickr_link(const std::string& url);

// The text without the characters that set a direction until they are ended (U+202A–202E and
// U+2066–2069), which would turn around whatever follows them in a plain text.
std::string drop_bidi_controls(std::string text);

// The credit as plain text, with every value from Flickr repaired and without its direction
// controls, but not escaped. The photo's page, when it is a Flickr link, and the licence's deed
// stand in brackets after the words the HTML credit links.
std::string build_credit_text(const detail_row& row);
// The same credit as HTML, with its title, author and licence linked, and each value from Flickr
// in a <bdi>, so that its direction can't reach the words around it.
std::string build_credit_html(const detail_row& row);

// Each credit as the page shows it: escaped as element text, with each value from Flickr in a
// <bdi>. Its text is exactly the credit's.
std::string show_credit_text(const detail_row& row);
std::string show_credit_html(const detail_row& row);
