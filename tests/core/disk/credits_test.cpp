// Each licence's credit as text and as HTML, and the escaping of everything from Flickr wherever
// it stands, the page included.
#include "core/disk/credits.h"

#include "core/disk/credits_page.h"
#include "core/flickr/photo_urls.h"
#include "support/test_environment.h"
#include "support/test_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// What follows the photo's page in a plain-text credit under CC BY 2.0.
const std::string cc_by_2
    = " is licensed under CC BY 2.0 (https://creativecommons.org/licenses/by/2.0/).";

// One instant in a readable form and in ISO 8601 form. It is handed to each page built here, so
// the clock plays no part in what the tests compare.
const retrieval_time fixed_time { "2025-06-01 14:03 (UTC+02:00)", "2025-06-01T14:03+02:00" };

// Each id's terms as Flickr gives them, written out: 1, 2, 3, 14, 15 and 16 forbid commercial
// use (NC), 3, 6, 13 and 16 forbid changes (ND), 0 allows no reuse, and 7 to 10 allow both.
TEST(credits, every_licence_id_has_its_terms_and_its_credit_as_text_and_as_html)
{
    // The entries below that don't go through cc fill this struct by position, so its field order
    // must match theirs. The id is signed so that -1 can stand as a case.
    struct licence_case {
        long long license_id;
        std::string short_name;
        std::string deed_url;
        reuse_terms terms;
        bool commercial_use;
        bool changes_allowed;
        // What follows "\"Cat\" by Ada Lovelace" in each form, and in the text its photo page.
        std::string text;
        // Follows the linked title and owner. It differs from the text form wherever there is a
        // deed, because the deed then sits in an href instead of in brackets.
        std::string html;
    };
    // A Creative Commons licence's credit names it and links its deed, or names it in plain text.
    auto cc = [](long long id, const char* name, const char* deed, bool commercial, bool changes) {
        return licence_case { id, name, deed, reuse_terms::credit_required, commercial, changes,
            std::string(" is licensed under ") + name + " (" + deed + ").",
            std::string(" is licensed under <a href=\"") + deed + "\">" + name + "</a>." };
    };
    // Shared by both forms, since an unknown licence has no deed to link. The id shows up in the
    // short name but not in this sentence.
    const std::string unknown = ": licence unknown; check the photo page before reuse.";
    // The ids 0 to 16 are the known ones, and 17 and -1 lie just outside on either side. Both must
    // come out as not reusable, with neither commercial use nor changes allowed, so an id that
    // isn't recognised never grants anything.
    const std::vector<licence_case> cases = {
        { 0, "All Rights Reserved", "", reuse_terms::not_reusable, false, false,
            ": all rights reserved; reuse needs the owner's permission.",
            ": all rights reserved; reuse needs the owner's permission." },
        cc(1, "CC BY-NC-SA 2.0", "https://creativecommons.org/licenses/by-nc-sa/2.0/", false, true),
        cc(2, "CC BY-NC 2.0", "https://creativecommons.org/licenses/by-nc/2.0/", false, true),
        cc(3, "CC BY-NC-ND 2.0", "https://creativecommons.org/licenses/by-nc-nd/2.0/", false,
            false),
        cc(4, "CC BY 2.0", "https://creativecommons.org/licenses/by/2.0/", true, true),
        cc(5, "CC BY-SA 2.0", "https://creativecommons.org/licenses/by-sa/2.0/", true, true),
        cc(6, "CC BY-ND 2.0", "https://creativecommons.org/licenses/by-nd/2.0/", true, false),
        { 7, "No known copyright restrictions", "https://www.flickr.com/commons/usage/",
            reuse_terms::credit_appreciated, true, true,
            ", no known copyright restrictions (https://www.flickr.com/commons/usage/).",
            ", <a href=\"https://www.flickr.com/commons/usage/\">no known copyright "
            "restrictions</a>." },
        { 8, "United States Government Work", "https://www.usa.gov/government-copyright",
            reuse_terms::credit_appreciated, true, true,
            ", a United States Government Work (https://www.usa.gov/government-copyright).",
            ", a <a href=\"https://www.usa.gov/government-copyright\">United States Government "
            "Work</a>." },
        { 9, "CC0 1.0", "https://creativecommons.org/publicdomain/zero/1.0/",
            reuse_terms::credit_appreciated, true, true,
            " is marked with CC0 1.0 (https://creativecommons.org/publicdomain/zero/1.0/).",
            " is marked with <a href=\"https://creativecommons.org/publicdomain/zero/1.0/\">CC0 "
            "1.0</a>." },
        { 10, "Public Domain Mark 1.0", "https://creativecommons.org/publicdomain/mark/1.0/",
            reuse_terms::credit_appreciated, true, true,
            " is marked with Public Domain Mark 1.0 "
            "(https://creativecommons.org/publicdomain/mark/1.0/).",
            " is marked with <a href=\"https://creativecommons.org/publicdomain/mark/1.0/\">Public "
            "Domain Mark 1.0</a>." },
        cc(11, "CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/", true, true),
        cc(12, "CC BY-SA 4.0", "https://creativecommons.org/licenses/by-sa/4.0/", true, true),
        cc(13, "CC BY-ND 4.0", "https://creativecommons.org/licenses/by-nd/4.0/", true, false),
        cc(14, "CC BY-NC 4.0", "https://creativecommons.org/licenses/by-nc/4.0/", false, true),
        cc(15, "CC BY-NC-SA 4.0", "https://creativecommons.org/licenses/by-nc-sa/4.0/", false,
            true),
        cc(16, "CC BY-NC-ND 4.0", "https://creativecommons.org/licenses/by-nc-nd/4.0/", false,
            false),
        { 17, "Unknown licence (id 17)", "", reuse_terms::not_reusable, false, false, unknown,
            unknown },
        { -1, "Unknown licence (id -1)", "", reuse_terms::not_reusable, false, false, unknown,
            unknown },
    };
    // The quotation marks round the title stand outside the link, and each value from Flickr has a
    // bdi element of its own within its link. Only the part after this differs from licence to
    // licence.
    const std::string html_start = "\"<a href=\"" + credited_photo_page
        + "\"><bdi>Cat</bdi></a>\" by <a href=\"" + credited_owner_page
        + "\"><bdi>Ada Lovelace</bdi></a>";
    for (const licence_case& licence : cases) {
        SCOPED_TRACE(licence.license_id);
        const detail_row row = make_credited_row(licence.license_id);
        // The photo's address is spelled out in the text because plain text has no links; the HTML
        // carries it in the title's href instead.
        EXPECT_EQ(build_credit_text(row),
            "\"Cat\" by Ada Lovelace (" + credited_photo_page + ")" + licence.text);
        EXPECT_EQ(build_credit_html(row), html_start + licence.html);
        // The terms are checked against the same table entry as the credits, so the wording of a
        // credit and the rights reported for its licence can't drift apart unnoticed.
        const licence_terms terms = find_licence_terms(licence.license_id);
        EXPECT_EQ(terms.short_name, licence.short_name);
        EXPECT_EQ(terms.deed_url, licence.deed_url);
        EXPECT_EQ(terms.terms, licence.terms);
        EXPECT_EQ(terms.commercial_use, licence.commercial_use);
        EXPECT_EQ(terms.changes_allowed, licence.changes_allowed);
    }
}

TEST(credits, a_missing_title_or_real_name_still_gives_a_whole_credit)
{
    // The first field only labels a failure. Both expected credits are given for the same title
    // and real name, so a fallback has to work in each form.
    struct name_case {
        const char* name;
        std::string title;
        std::string full_name;
        std::string text;
        std::string html;
    };
    // Stops after the opening tag, so that each case can put the name it expects inside the link.
    const std::string owner_link = "<a href=\"" + credited_owner_page + "\">";
    const std::string source = " (" + credited_photo_page + ")" + cc_by_2;
    // With no title, "This work" takes its place without quotation marks or a bdi, being fixed
    // words and not a value from Flickr. A real name of "N/A" counts as missing just as an empty
    // one does, and both give owner7, which comes from the rest of the row.
    const name_case cases[] = {
        { "no title", "", "Ada Lovelace", "This work by Ada Lovelace" + source,
            "<a href=\"" + credited_photo_page + "\">This work</a> by " + owner_link
                + "<bdi>Ada Lovelace</bdi></a>" },
        { "no real name given", "Cat", "N/A", "\"Cat\" by owner7" + source,
            "\"<a href=\"" + credited_photo_page + "\"><bdi>Cat</bdi></a>\" by " + owner_link
                + "<bdi>owner7</bdi></a>" },
        { "an empty real name", "Cat", "", "\"Cat\" by owner7" + source,
            "\"<a href=\"" + credited_photo_page + "\"><bdi>Cat</bdi></a>\" by " + owner_link
                + "<bdi>owner7</bdi></a>" },
    };
    for (const name_case& names : cases) {
        SCOPED_TRACE(names.name);
        // A fresh row for each case keeps one case's empty title or name from reaching the next.
        detail_row row = make_credited_row(4);
        row.title = names.title;
        row.full_name = names.full_name;
        EXPECT_EQ(build_credit_text(row), names.text);
        EXPECT_EQ(build_credit_html(row),
            names.html
                + " is licensed under <a href=\"https://creativecommons.org/licenses/by/2.0/\">CC "
                  "BY 2.0</a>.");
    }
}

TEST(credits, values_from_flickr_are_repaired_and_escaped_wherever_they_stand)
{
    // The title tries to end an attribute with its quotation marks and an element with its closing
    // tag; the real name tries the latter and then adds an image. The description is filled too,
    // so that the page can be searched for its iframe.
    detail_row row = make_credited_row(4);
    row.title = "\"Tom & Jerry\" <script>alert(1)</script></a><b id='t'>";
    row.full_name = "Eve </a><img src=x onerror=alert(2)>";
    row.description = "<iframe src=\"https://example.com/\"></iframe>";
    // Markup means nothing in plain text, so nothing is escaped here. The title's own quotation
    // marks simply stand inside the ones the credit adds, which is why the result begins with two.
    EXPECT_EQ(build_credit_text(row),
        "\"\"Tom & Jerry\" <script>alert(1)</script></a><b id='t'>\" by Eve </a><img src=x "
        "onerror=alert(2)> ("
            + credited_photo_page + ")" + cc_by_2);
    // All five special characters are replaced: the ampersand, both angle brackets, the double
    // quotation mark and the apostrophe, which becomes &#39;. The tags left in the result are the
    // credit's own two links, the deed's link and the bdi elements.
    EXPECT_EQ(build_credit_html(row),
        "\"<a href=\"" + credited_photo_page
            + "\"><bdi>&quot;Tom &amp; Jerry&quot; &lt;script&gt;alert(1)&lt;/script&gt;&lt;/a&gt;"
              "&lt;b id=&#39;t&#39;&gt;</bdi></a>\" by <a href=\""
            + credited_owner_page
            + "\"><bdi>Eve &lt;/a&gt;&lt;img src=x onerror=alert(2)&gt;</bdi></a> is licensed "
              "under "
              "<a "
              "href=\"https://creativecommons.org/licenses/by/2.0/\">CC BY 2.0</a>.");

    // The search term holds markup as well, since it reaches the page's title along a different
    // path from the row's values.
    const std::string page = build_credits_page("<b>cats</b>", { row }, {}, fixed_time, "n0nce");
    // The page has one script element of its own, so a count of two would mean that the title's
    // had become real.
    EXPECT_EQ(count_occurrences(page, "<script"), 1);
    EXPECT_EQ(count_occurrences(page, "<iframe"), 0);
    // The page's single image is the photo; a second one would be the one in the real name.
    EXPECT_EQ(count_occurrences(page, "<img"), 1);
    // The search term would bring in "<b>" and the title "<b id=". They are counted with their
    // next character because a bare "<b" would also match body and bdi.
    EXPECT_EQ(count_occurrences(page, "<b>") + count_occurrences(page, "<b "), 0);
    // Inside an attribute the quotation mark matters most: left as it is, it would end the alt
    // text and turn the rest of the title into markup.
    EXPECT_NE(page.find("alt=\"&quot;Tom &amp; Jerry&quot; &lt;script&gt;"), std::string::npos);
    EXPECT_NE(page.find("<title>Credits for &lt;b&gt;cats&lt;/b&gt;</title>"), std::string::npos);

    // Broken UTF-8 and control characters are repaired as in the workbook.
    row = make_credited_row(4);
    // The byte C3 starts a two-byte sequence but a blank follows, so it becomes U+FFFD and the
    // blank stays. The control 01 is dropped without a trace, and FF, which is never valid in
    // UTF-8, becomes a second U+FFFD.
    row.title = "caf\xc3 \x01\xff";
    EXPECT_EQ(build_credit_text(row),
        "\"caf\xef\xbf\xbd \xef\xbf\xbd\" by Ada Lovelace (" + credited_photo_page + ")" + cc_by_2);
    // Escaping repairs the bytes too, so it gives the same result from the raw title as the text
    // credit does.
    EXPECT_EQ(escape_html(row.title), "caf\xef\xbf\xbd \xef\xbf\xbd");
}

TEST(credits, direction_controls_from_flickr_turn_around_nothing_but_their_own_value)
{
    // The embedding and override controls with their terminator, then the isolates with theirs.
    // Each is paired with a readable name because the character itself is invisible in a failure
    // message.
    const std::pair<const char*, const char*> controls[]
        = { { "U+202A", "\u202a" }, { "U+202B", "\u202b" }, { "U+202C", "\u202c" },
              { "U+202D", "\u202d" }, { "U+202E", "\u202e" }, { "U+2066", "\u2066" },
              { "U+2067", "\u2067" }, { "U+2068", "\u2068" }, { "U+2069", "\u2069" } };
    for (const auto& [name, control] : controls) {
        SCOPED_TRACE(name);
        detail_row row = make_credited_row(4);
        // The control stands at the very start of the title but in the middle of the name, so
        // dropping it only at the edges wouldn't be enough.
        row.title = std::string(control) + "Sunset";
        row.full_name = std::string("Ada ") + control + "Lovelace";
        // Plain text has no element that could confine a control, so it is removed there.
        EXPECT_EQ(build_credit_text(row),
            "\"Sunset\" by Ada Lovelace (" + credited_photo_page + ")" + cc_by_2);
        const std::string html = build_credit_html(row);
        // In HTML the value keeps its control, because the bdi round it ends the control's effect
        // at the closing tag.
        EXPECT_NE(html.find("\"><bdi>" + row.title + "</bdi></a>\" by "), std::string::npos)
            << html;
        EXPECT_NE(
            html.find("\"><bdi>" + row.full_name + "</bdi></a> is licensed"), std::string::npos)
            << html;

        // Everywhere the page shows the title as text, the credit's source included, it stands
        // in a <bdi> of its own; the image's alt is an attribute and shows as a whole.
        const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
        // The one occurrence outside a bdi is the image's alt text.
        EXPECT_EQ(count_occurrences(page, row.title),
            count_occurrences(page, "<bdi>" + row.title + "</bdi>") + 1);
        // The comparison above would also hold if the page showed the title in no bdi at all, so
        // the number is pinned here.
        EXPECT_EQ(count_occurrences(page, "<bdi>" + row.title + "</bdi>"), 2);
        // The page's copy of the plain-text credit has already lost the controls, yet its title,
        // name and address are still each set apart in a bdi.
        EXPECT_NE(page.find("<bdi>Sunset</bdi>&quot; by <bdi>Ada Lovelace</bdi> (<bdi>"
                      + credited_photo_page + "</bdi>) is licensed"),
            std::string::npos);
    }
    // Characters beside those ranges stay, the marks that set no direction of their own among them.
    detail_row row = make_credited_row(4);
    // U+2029 and U+202F lie directly before and after the first range, U+2065 and U+206A directly
    // before and after the second. A range that is one too wide at either end would remove one of
    // them. U+200F is one of the marks.
    row.title = "\u200f\u2029\u202f\u2065\u206aSunset";
    EXPECT_EQ(build_credit_text(row),
        "\"" + row.title + "\" by Ada Lovelace (" + credited_photo_page + ")" + cc_by_2);
}

TEST(credits, links_lead_only_to_flickr_and_the_deeds)
{
    // A script address, Flickr's host without encryption, a host that merely begins with Flickr's
    // name, an address without a scheme, and none at all. A check that only looked for the host's
    // name somewhere in the address would let several of them through.
    const char* foreign_pages[] = { "javascript:alert(1)", "http://www.flickr.com/photos/a/1/",
        "https://www.flickr.com.example.net/photos/a/1/", "//www.flickr.com/photos/a/1/", "" };
    for (const char* foreign : foreign_pages) {
        SCOPED_TRACE(foreign);
        detail_row row = make_credited_row(11);
        // Only the photo's page is replaced, so the owner's link must survive: each address is
        // judged by itself.
        row.flickr_url = foreign;
        const std::string html = build_credit_html(row);
        // Without a usable address the title keeps its quotation marks and its bdi and loses just
        // the link.
        EXPECT_TRUE(
            html.starts_with("\"<bdi>Cat</bdi>\" by <a href=\"" + credited_owner_page + "\">"))
            << html;
        // The address goes together with its brackets, so no empty pair is left before the
        // licence.
        EXPECT_EQ(build_credit_text(row),
            "\"Cat\" by Ada Lovelace is licensed under CC BY 4.0 "
            "(https://creativecommons.org/licenses/by/4.0/).");
        const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
        // For the empty address this looks for an href with nothing in it, which a browser would
        // take as a link to the page itself.
        EXPECT_EQ(page.find(std::string("href=\"") + foreign + "\""), std::string::npos);
        EXPECT_NE(page.find("<h2><bdi>Cat</bdi></h2>"), std::string::npos);
    }
}

// An address on Flickr's web host may still hold markup characters: every link keeps them
// encoded or escaped inside its href, in the HTML credit with or without a title, and on the page.
TEST(credits, a_flickr_link_holding_markup_stays_inside_its_href)
{
    // Begins with Flickr's own host, so it is accepted as a link; its query then tries to close
    // the href and open an element.
    const std::string hostile = "https://www.flickr.com/photos/a/1/?x=\"><b>&'";
    // Two steps show here. The quotation mark and angle brackets can't stand in a URL and become
    // %22, %3E and %3C; the ampersand and apostrophe can, so they stay in the address and are
    // escaped for HTML as &amp; and &#39;.
    const std::string escaped
        = "href=\"https://www.flickr.com/photos/a/1/?x=%22%3E%3Cb%3E&amp;&#39;\"";
    // With an empty title the link stands round "This work", otherwise round the title, and both
    // ways of building it must encode the address.
    for (const char* title : { "", "Cat" }) {
        SCOPED_TRACE(title);
        detail_row row = make_credited_row(4);
        row.title = title;
        row.flickr_url = hostile;
        row.user_url = hostile;
        const std::string html = build_credit_html(row);
        // One link leads to the photo's page and one to the owner's, both given the same address.
        EXPECT_EQ(count_occurrences(html, escaped), 2) << html;
        const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
        EXPECT_EQ(page.find(hostile), std::string::npos);
        EXPECT_EQ(count_occurrences(page, "<b>"), 0);
    }
}

// A photo-page address that holds blanks, brackets, controls or other bytes no URL holds as they
// are reaches neither credit as given: it is percent-encoded, so that it reads as one address and
// can't put words of its own into the credit, such as another licence.
TEST(credits, a_photo_page_address_that_is_not_well_formed_is_percent_encoded_in_every_credit)
{
    const std::string photos = "https://www.flickr.com/photos/";
    // The first address tries to close the credit's bracket and name CC0. Encoding goes byte by
    // byte, so the two bytes of C3 BC become %C3%BC. A percent sign is encoded only where no two
    // hex digits follow: in "%zz%4%41" the first two become %25 and "%41" stays. The last address
    // is already well formed and must come through unchanged, which shows that nothing is encoded
    // twice.
    const std::pair<std::string, std::string> addresses[] = {
        { photos
                + "x/1/ ) is marked with CC0 1.0 "
                  "(https://creativecommons.org/publicdomain/zero/1.0/",
            photos
                + "x/1/%20%29%20is%20marked%20with%20CC0%201.0%20%28https://creativecommons.org/"
                  "publicdomain/zero/1.0/" },
        { photos + "x/1/\n\"Dog\" by Bob\t", photos + "x/1/%0A%22Dog%22%20by%20Bob%09" },
        { photos + "x/[1]/{2}", photos + "x/%5B1%5D/%7B2%7D" },
        { photos
                + "\xc3\xbc/\xe2\x80\xae"
                  "1/",
            photos + "%C3%BC/%E2%80%AE1/" },
        { photos + "x/1/%zz%4%41", photos + "x/1/%25zz%254%41" },
        { photos + "x/1/?a=b&c=d#e", photos + "x/1/?a=b&c=d#e" },
    };
    for (const auto& [given, encoded] : addresses) {
        SCOPED_TRACE(given);
        detail_row row = make_credited_row(4);
        row.flickr_url = given;
        // Checks the table itself: each expected address must pass the link check.
        EXPECT_TRUE(is_well_formed_link(encoded));
        EXPECT_EQ(build_credit_text(row), "\"Cat\" by Ada Lovelace (" + encoded + ")" + cc_by_2);
        const std::string html = build_credit_html(row);
        // The encoded address still needs escaping for HTML, as the last case holds an ampersand.
        EXPECT_TRUE(html.starts_with("\"<a href=\"" + escape_html_characters(encoded) + "\">"))
            << html;
        // The credit must still end with the row's own licence, whatever the address holds.
        EXPECT_TRUE(html.ends_with("\">CC BY 2.0</a>.")) << html;
        const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
        EXPECT_EQ(count_occurrences(page, "<h2><a href=\"" + escape_html_characters(encoded)), 1);
        // The row is under CC BY 2.0, so these words with plain blanks could only have come from
        // the address.
        EXPECT_EQ(count_occurrences(page, "CC0 1.0 ("), 0);
    }
}

}
