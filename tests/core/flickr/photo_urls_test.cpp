/*
 * Checks the addresses and the embed snippet built from a photo record, and which addresses from a
 * reply are accepted in their place. A listed image URL or page URL is used only if it passes the
 * checks; otherwise the code falls back to one built from the record's own members. Those members
 * are checked too, since a fallback is no better than what it is built from. The last test goes
 * the other way and reads members back out of an image URL.
 */
#include "core/flickr/photo_urls.h"

#include "core/transport/endpoint_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The record most image tests start from. The size listings stay unset, so a test adds just those
// it is about.
photo_record make_record()
{
    return { .id = "51246104729",
        .owner = "48889646@N07",
        .secret = "29ca9530ac",
        .server = "65535",
        .farm = 5 };
}

TEST(photo_urls, urls_are_built_from_the_record_on_the_configured_hosts)
{
    photo_record record = make_record();
    // The farm number picks the host here, while the embed URL below has the same path on the live
    // host and doesn't use the number.
    EXPECT_EQ(build_image_url(record, built_in_endpoints),
        "https://farm5.staticflickr.com/65535/51246104729_29ca9530ac.jpg");
    EXPECT_EQ(build_embed_url(record, built_in_endpoints),
        "https://live.staticflickr.com/65535/51246104729_29ca9530ac.jpg");
    EXPECT_EQ(build_user_url(record.owner, built_in_endpoints),
        "https://www.flickr.com/people/48889646@N07/");
}

TEST(photo_urls, embed_code_holds_the_search_term_and_escapes_every_value)
{
    // Positional order is id, owner, secret, server, farm, so the page is photos/x/1 and the image
    // 1/1_a.jpg.
    const photo_record record { "1", "x", "a", "1", 5 };
    std::string code = build_embed_code("https://www.flickr.com/photos/x/1/", record, "sea",
        "https://live.staticflickr.com/1/1_a.jpg", built_in_endpoints);
    EXPECT_EQ(code,
        "<a data-flickr-embed=\"true\" href=\"https://www.flickr.com/photos/x/1/\" title=\"sea\">"
        "<img src=\"https://live.staticflickr.com/1/1_a.jpg\" width=\"575\" height=\"381\" "
        "alt=\"sea\"/></a><script async src=\"//embedr.flickr.com/assets/client-code.js\" "
        "charset=\"utf-8\"></script>");

    // The page address is on the web host and is kept, so its & and quotes must come out escaped;
    // the term and the image address try to close their attributes.
    std::string hostile = build_embed_code("https://www.flickr.com/p/?a=1&b='2'", record,
        "\"><script>'x'</script>", "https://live/1.jpg\"'", built_in_endpoints);
    EXPECT_NE(hostile.find("title=\"&quot;&gt;&lt;script&gt;&#39;x&#39;&lt;/script&gt;\""),
        std::string::npos);
    EXPECT_NE(hostile.find("href=\"https://www.flickr.com/p/?a=1&amp;b=&#39;2&#39;\""),
        std::string::npos);
    EXPECT_NE(hostile.find("src=\"https://live/1.jpg&quot;&#39;\""), std::string::npos);
    // The snippet's own tag begins "<script async", so a bare "<script>" could come only from an
    // unescaped value.
    EXPECT_EQ(hostile.find("<script>"), std::string::npos);
}

// A page address from a reply is kept only if it is https on exactly the web host and made up of
// characters a URL may hold. Anything else is replaced by the address built from owner and id.
TEST(photo_urls, the_snippet_links_only_to_the_photo_page_on_the_web_host)
{
    const photo_record record { "51246104729", "48889646@N07", "29ca9530ac", "65535", 66 };
    // The fallback: owner, then id, as path segments on the web host.
    const std::string built = "https://www.flickr.com/photos/48889646@N07/51246104729/";
    const std::pair<std::string, std::string> cases[] = {
        { "https://www.flickr.com/photos/alias/51246104729/",
            "https://www.flickr.com/photos/alias/51246104729/" },
        { "javascript:alert(1)", built },
        { "JavaScript:alert(1)//https://www.flickr.com/", built },
        { "http://www.flickr.com/photos/alias/1/", built },
        { "https://www.flickr.com.example.org/photos/alias/1/", built },
        { "//www.flickr.com/photos/alias/1/", built },
        { "", built },
        // Well-formed: escapes, and the characters a query holds.
        { "https://www.flickr.com/photos/alias/1/?a=%41&b=c;d+e#f",
            "https://www.flickr.com/photos/alias/1/?a=%41&b=c;d+e#f" },
        // A blank and a bracket would let the address end early in a plain-text credit, and
        // make what follows read as the credit's own words.
        { "https://www.flickr.com/photos/x/1/ ) is marked with CC0 1.0 (https://x/", built },
        { "https://www.flickr.com/photos/x/1/)", built },
        { "https://www.flickr.com/photos/x/[1]/", built },
        { "https://www.flickr.com/photos/x/1/\n\"Dog\" by Bob", built },
        { "https://www.flickr.com/photos/x/1/\t", built },
        { "https://www.flickr.com/photos/x/1/\x7f", built },
        { "https://www.flickr.com/photos/\xc3\xbc/1/", built },
        { "https://www.flickr.com/photos/x/1/\xe2\x80\xae", built },
        { "https://www.flickr.com/photos/x/1/%zz", built },
        { "https://www.flickr.com/photos/x/1/%4", built },
        { "https://www.flickr.com/photos/x/1/<b>", built },
        { "https://www.flickr.com/photos/x/1/\"", built },
        { "https://www.flickr.com/photos/x/1/\\", built },
    };
    for (const auto& [reply_url, link] : cases) {
        EXPECT_EQ(choose_photo_page_url(reply_url, record, built_in_endpoints), link) << reply_url;
        std::string code = build_embed_code(reply_url, record, "sea",
            "https://live.staticflickr.com/65535/51246104729_29ca9530ac.jpg", built_in_endpoints);
        // The snippet must make the same choice as the function above, so a refused address can't
        // get in by way of the embed code. The link is escaped first because the snippet holds it
        // that way, with & as &amp;.
        EXPECT_NE(code.find("href=\"" + escape_html_characters(link) + "\""), std::string::npos)
            << reply_url;
    }
}

// The pages built from a record hold its owner and id as one path segment each, whatever they
// hold.
TEST(photo_urls, the_owner_and_id_stay_one_segment_of_the_pages_built_from_them)
{
    const photo_record record { "1 ?#", "a b/../c)", "29ca9530ac", "65535", 5 };
    // An empty reply address forces the built one. Escaping the slash is what matters most: "a
    // b/../c)" becomes a%20b%2F..%2Fc%29, where the dots no longer form a segment that climbs.
    EXPECT_EQ(choose_photo_page_url("", record, built_in_endpoints),
        "https://www.flickr.com/photos/a%20b%2F..%2Fc%29/1%20%3F%23/");
    // The @ of an ordinary owner id stays as it is, so usual addresses keep their familiar form.
    EXPECT_EQ(build_user_url("48889646@N07", built_in_endpoints),
        "https://www.flickr.com/people/48889646@N07/");
    // Outside ASCII each byte is escaped on its own: the two bytes C3 BC become %C3%BC.
    EXPECT_EQ(build_user_url("a b/../c)\xc3\xbc", built_in_endpoints),
        "https://www.flickr.com/people/a%20b%2F..%2Fc%29%C3%BC/");
}

// The record's listings decide the URL fetched: the chosen size, else the largest listed below
// it, else the farm URL; a listed URL that is not the photo's own image on the live host counts
// as not listed.
TEST(photo_urls, the_image_url_is_the_largest_own_listed_size_up_to_the_chosen_one)
{
    const std::string live = "https://live.staticflickr.com/65535/51246104729_29ca9530ac";
    // The suffixes belong to the sizes: _z to 640 px, _c to 800 px and _b to 1024 px. The last is
    // listed as url_l although its file ends in _b.
    const std::string z = live + "_z.jpg", c = live + "_c.jpg", b = live + "_b.jpg";
    // The fallback has no suffix and sits on the farm host, so it can't be mistaken for a listed
    // URL.
    const std::string farm = "https://farm5.staticflickr.com/65535/51246104729_29ca9530ac.jpg";
    using listing = std::optional<std::string>;
    struct listing_case {
        const char* name;
        // An empty value means that the reply didn't list the size.
        listing url_z, url_c, url_l;
        image_size size;
        std::string fetched;
    };
    // The choice steps down from the chosen size and never up. With z and c listed, 1024 px gives
    // c; with only b listed, 800 px gives the farm URL. A listed URL that differs in scheme, host,
    // path or photo, or carries a query, is passed over in the same way, so a strange b at 1024 px
    // gives c.
    const listing_case cases[] = {
        { "500 px ignores the listings", z, c, b, image_size::px500, farm },
        { "640 px", z, c, b, image_size::px640, z },
        { "800 px", z, c, b, image_size::px800, c },
        { "1024 px", z, c, b, image_size::px1024, b },
        { "too small for 1024 px", z, c, {}, image_size::px1024, c },
        { "too small for 800 px", z, {}, {}, image_size::px1024, z },
        { "no size listed", {}, {}, {}, image_size::px1024, farm },
        { "a larger size is not taken", {}, {}, b, image_size::px800, farm },
        { "another host", z, c, "https://example.org/65535/51246104729_29ca9530ac_b.jpg",
            image_size::px1024, c },
        { "a host that only begins like the live one", z, c,
            "https://live.staticflickr.com.example.org/65535/51246104729_29ca9530ac_b.jpg",
            image_size::px1024, c },
        { "plain http", z, c, "http://live.staticflickr.com/65535/51246104729_29ca9530ac_b.jpg",
            image_size::px1024, c },
        { "a query", z, c, b + "?redirect=1", image_size::px1024, c },
        { "a path that climbs", z, c,
            "https://live.staticflickr.com/65535/../x/51246104729_29ca9530ac_b.jpg",
            image_size::px1024, c },
        { "another photo", z, c, "https://live.staticflickr.com/65535/1_29ca9530ac_b.jpg",
            image_size::px1024, c },
        { "another size's suffix", z, c, c, image_size::px1024, c },
        { "every listing strange", "javascript:alert(1)", "", live + ".jpg", image_size::px1024,
            farm },
    };
    for (const listing_case& listed : cases) {
        // A fresh record for each case, so that no listing is left over from the one before.
        photo_record record = make_record();
        record.url_z = listed.url_z;
        record.url_c = listed.url_c;
        record.url_l = listed.url_l;
        EXPECT_EQ(choose_image_url(record, listed.size, built_in_endpoints), listed.fetched)
            << listed.name;
    }
}

// A record whose own members are no plain names can lead neither a listed URL nor the farm URL
// built from them to another path or photo: the photo can't be fetched, and is skipped.
TEST(photo_urls, a_record_whose_members_are_no_plain_names_gives_no_image_url)
{
    // These three form the path of an image URL. The owner is not among them, as it appears only
    // in page addresses.
    const std::string members[] = { "server", "id", "secret" };
    // Path steps, the marks that start a query or fragment, nothing at all, a blank and bytes
    // outside ASCII.
    const std::string hostile[] = { "/../", "?", "#", "", "a b", "\xc3\xbc" };
    for (const std::string& member : members) {
        for (const std::string& value : hostile) {
            SCOPED_TRACE(member + " holding \"" + value + "\"");
            photo_record record = make_record();
            // A reference into this round's record, so the assignment below changes the member
            // itself.
            std::string& changed = member == "server" ? record.server
                : member == "id"                      ? record.id
                                                      : record.secret;
            // The value is set between two digits, so "?" becomes "1?2" and a check of the first
            // or last character alone would miss it.
            changed = "1" + value + "2";
            // With an empty value the line above gives "12", a plain name that would be accepted;
            // the member has to be emptied to test that case.
            if (value.empty())
                changed.clear();
            EXPECT_THROW(build_image_url(record, built_in_endpoints), std::runtime_error);
            // The listing matches the URL built from the same members, so only the members'
            // own check can refuse it.
            record.url_z = "https://live.staticflickr.com/" + record.server + "/" + record.id + "_"
                + record.secret + "_z.jpg";
            // Refusing the listing is not enough: the farm URL it would fall back to holds the
            // same member, so the call throws.
            EXPECT_THROW(choose_image_url(record, image_size::px640, built_in_endpoints),
                std::runtime_error);
        }
    }
}

// An earlier job's image URL gives back the members its embed snippet was built from, whichever
// size it fetched; any other URL gives none.
TEST(photo_urls, an_image_url_gives_back_the_members_it_was_built_from)
{
    photo_record record = make_record();
    record.url_z = "https://live.staticflickr.com/65535/51246104729_29ca9530ac_z.jpg";
    // One URL from the farm host without a suffix and one from the live host with _z, to cover
    // both forms a job may have fetched.
    for (const std::string& url : { build_image_url(record, built_in_endpoints), *record.url_z }) {
        const std::optional<photo_record> read = read_image_url_record(url);
        ASSERT_TRUE(read) << url;
        // Compared by embed URL because that needs only server, id and secret. The live address
        // carries no farm number, and neither address names the owner.
        EXPECT_EQ(build_embed_url(*read, built_in_endpoints),
            build_embed_url(record, built_in_endpoints));
    }
    // In turn: plain http, a segment too many, no server, a suffix that is not one of the sizes,
    // no secret, an escape inside the id, and dots in place of the server.
    for (const char* other : { "http://farm5.staticflickr.com/65535/5124_29ca.jpg",
             "https://farm5.staticflickr.com/a/65535/5124_29ca.jpg",
             "https://farm5.staticflickr.com/5124_29ca.jpg",
             "https://farm5.staticflickr.com/65535/5124_29ca_q.jpg",
             "https://farm5.staticflickr.com/65535/5124.jpg",
             "https://farm5.staticflickr.com/65535/51%2e4_29ca.jpg",
             "https://farm5.staticflickr.com/../5124_29ca.jpg" })
        EXPECT_FALSE(read_image_url_record(other)) << other;
}

}
