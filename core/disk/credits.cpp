#include "core/disk/credits.h"

#include "core/disk/cell_text.h"
#include "core/flickr/photo_urls.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// What follows the title and author: the licence sentence's words before and after its link.
struct licence_sentence {
    std::string before;
    std::string linked;
    std::string after;
};

licence_sentence build_licence_sentence(long long license_id)
{
    const licence_facts* facts = find_licence_facts(license_id);
    if (!facts)
        return { ": licence unknown; check the photo page before reuse.", "", "" };
    return { std::string(facts->sentence.before), std::string(facts->sentence.linked),
        std::string(facts->sentence.after) };
}

// A credit in the pieces it is made of: the words and markup of this program, and the values from
// Flickr between them, which the page sets apart.
struct credit_piece {
    std::string text;
    bool from_flickr = false;
};

using credit_pieces = std::vector<credit_piece>;

// A value from Flickr as plain text: repaired, and without the controls that would turn around
// what follows it.
std::string clean_text(const std::string& value)
{
    return drop_bidi_controls(repair_utf8_text(value));
}

// Plain text can't link, so the credit names its addresses after the words they belong to, as
// Creative Commons does: the photo's page after the author and the deed after the licence. Only
// the links the HTML credit would make are named.
credit_pieces compose_credit_text(const detail_row& row)
{
    licence_terms licence = find_licence_terms(row.license_id);
    licence_sentence sentence = build_licence_sentence(row.license_id);
    std::string page = choose_flickr_link(row.flickr_url);
    credit_pieces pieces;
    if (row.title.empty())
        pieces.push_back({ "This work" });
    else
        pieces.insert(pieces.end(), { { "\"" }, { clean_text(row.title), true }, { "\"" } });
    pieces.insert(pieces.end(), { { " by " }, { clean_text(choose_author(row)), true } });
    if (!page.empty())
        pieces.insert(pieces.end(), { { " (" }, { clean_text(page), true }, { ")" } });
    std::string licence_words = sentence.before + sentence.linked;
    if (!licence.deed_url.empty())
        licence_words += " (" + licence.deed_url + ")";
    pieces.push_back({ repair_utf8_text(licence_words + sentence.after) });
    return pieces;
}

// A value from Flickr, linked where it has a link, in a <bdi>: a title that sets a direction of
// its own, as with U+202E, keeps it to itself instead of turning the rest of the credit around,
// and of the paragraph the credit is pasted into.
void add_isolated_link(credit_pieces& pieces, const std::string& url, const std::string& value)
{
    const std::string open = url.empty() ? "" : "<a href=\"" + escape_html(url) + "\">";
    pieces.insert(pieces.end(),
        { { open + "<bdi>" }, { escape_html(value), true },
            { url.empty() ? "</bdi>" : "</bdi></a>" } });
}

credit_pieces compose_credit_html(const detail_row& row)
{
    licence_terms licence = find_licence_terms(row.license_id);
    licence_sentence sentence = build_licence_sentence(row.license_id);
    std::string page = choose_flickr_link(row.flickr_url);
    credit_pieces pieces;
    if (row.title.empty()) {
        pieces.push_back({ link_or_text(page, "This work") });
    } else {
        pieces.push_back({ "\"" });
        add_isolated_link(pieces, page, row.title);
        pieces.push_back({ "\"" });
    }
    pieces.push_back({ " by " });
    add_isolated_link(pieces, choose_flickr_link(row.user_url), choose_author(row));
    pieces.push_back(
        { sentence.before + link_or_text(licence.deed_url, sentence.linked) + sentence.after });
    return pieces;
}

std::string join_pieces(const credit_pieces& pieces)
{
    std::string joined;
    for (const credit_piece& piece : pieces)
        joined += piece.text;
    return joined;
}

// The credit escaped as element text, each value from Flickr in a <bdi> of its own; the elements
// add no text, so the text shown and copied is the credit exactly.
std::string show_pieces(const credit_pieces& pieces)
{
    std::string shown;
    for (const credit_piece& piece : pieces)
        shown += piece.from_flickr ? "<bdi>" + escape_html(piece.text) + "</bdi>"
                                   : escape_html(piece.text);
    return shown;
}

// No address of a photo's or an owner's page on Flickr comes near this; a reply's longer one is
// not linked, so that it can't make the page as long as a cell times every place it stands.
constexpr std::size_t longest_flickr_link = 256;

}

licence_terms find_licence_terms(long long license_id)
{
    const licence_facts* facts = find_licence_facts(license_id);
    if (!facts)
        return { "Unknown licence (id " + std::to_string(license_id) + ")", "",
            reuse_terms::not_reusable, false, false };
    return { std::string(facts->short_name), std::string(facts->deed_url), facts->terms,
        facts->commercial_use, facts->changes_allowed };
}

std::string escape_html(std::string_view text)
{
    // Text without a byte that the repair could change skips it.
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7F) || c == '\t' || c == '\n' || c == '\r';
    });
    std::string repaired = plain ? std::string() : repair_utf8_text(text);
    std::string_view source = plain ? text : std::string_view(repaired);
    return escape_html_characters(source);
}

std::string link_or_text(const std::string& url, const std::string& escaped_text)
{
    if (url.empty())
        return escaped_text;
    return "<a href=\"" + escape_html(url) + "\">" + escaped_text + "</a>";
}

std::string choose_author(const detail_row& row)
{
    // The job writes "N/A" where the owner gave no real name at all.
    if (row.full_name.empty() || row.full_name == "N/A")
        return row.user_name;
    return row.full_name;
}

std::string choose_flickr_link(const std::string& url)
{
    // A reply could name any address as the photo's page; the page links only to Flickr, and
    // only to an address that reads as one: a blank or a bracket in it could end it early in a
    // plain-text credit and make what follows read as the credit's own words.
    if (!is_flickr_web_link(url))
        return {};
    std::string link = encode_link_characters(url);
    return link.size() <= longest_flickr_link ? link : std::string();
}

std::string drop_bidi_controls(std::string text)
{
    // U+202A–202E are E2 80 AA–AE in UTF-8, and U+2066–2069 are E2 81 A6–A9.
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at + 2 < text.size() && text[at] == '\xE2') {
            auto second = static_cast<unsigned char>(text[at + 1]);
            auto third = static_cast<unsigned char>(text[at + 2]);
            if ((second == 0x80 && third >= 0xAA && third <= 0xAE)
                || (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
                at += 2;
                continue;
            }
        }
        text[kept++] = text[at];
    }
    text.resize(kept);
    return text;
}

std::string build_credit_text(const detail_row& row)
{
    return join_pieces(compose_credit_text(row));
}

std::string build_credit_html(const detail_row& row)
{
    return join_pieces(compose_credit_html(row));
}

std::string show_credit_text(const detail_row& row)
{
    return show_pieces(compose_credit_text(row));
}

std::string show_credit_html(const detail_row& row)
{
    return show_pieces(compose_credit_html(row));
}
