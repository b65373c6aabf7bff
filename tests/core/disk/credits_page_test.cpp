// The credits page: each photo with its local file, the count per licence, and a page that can't
// be written whole.
#include "core/disk/credits_page.h"

#include "core/disk/cell_text.h"
#include "support/test_environment.h"
#include "support/test_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

const retrieval_time fixed_time { "2025-06-01 14:03 (UTC+02:00)", "2025-06-01T14:03+02:00" };

// Each image is loaded lazily, with its saved JPEG's size given so that its box is set before it
// loads; the last row has no file facts, as a row past the manifest's files has none.
TEST(credits_page, the_page_lists_each_photo_with_its_local_file_and_counts_the_licences)
{
    std::vector<detail_row> rows;
    for (long long license_id : { 4, 0, 42, 4, 0 }) {
        rows.push_back(make_credited_row(license_id));
        rows.back().img_name = "50% #1_" + std::to_string(rows.size()) + ".jpg";
        rows.back().title = "Cat " + std::to_string(rows.size());
    }
    std::vector<saved_file> files(4);
    for (std::size_t index = 0; index < files.size(); ++index) {
        files[index].width = index % 2 == 0 ? 500 : 375;
        files[index].height = index % 2 == 0 ? 375 : 500;
    }
    const std::string page = build_credits_page("50% #1", rows, files, fixed_time, "n0nce");

    EXPECT_NE(page.find("content=\"default-src 'none'; img-src 'self' file:; style-src "
                        "'nonce-n0nce'; script-src 'nonce-n0nce';"),
        std::string::npos);
    EXPECT_NE(page.find("<time datetime=\"2025-06-01T14:03+02:00\">2025-06-01 14:03 "
                        "(UTC+02:00)</time>, 5 photos."),
        std::string::npos);
    const std::string summary = "<li class=\"not-reusable\">2 of 5 are All Rights Reserved: not "
                                "reusable without the owner's permission</li>\n<li "
                                "class=\"not-reusable\">1 of 5 is Unknown licence (id 42): not "
                                "reusable without the owner's permission</li>\n<li>2 of 5 are CC "
                                "BY 2.0</li>\n";
    EXPECT_NE(page.find(summary), std::string::npos) << page.substr(0, 4000);
    std::size_t previous = 0;
    for (std::size_t number = 1; number <= rows.size(); ++number) {
        const std::string box = number > files.size() ? ""
            : number % 2 == 1                         ? " width=\"500\" height=\"375\""
                                                      : " width=\"375\" height=\"500\"";
        const std::string image = "<img src=\"50%25%20%231_" + std::to_string(number)
            + ".jpg\" alt=\"Cat " + std::to_string(number) + "\"" + box + " loading=\"lazy\">";
        const std::size_t at = page.find(image);
        ASSERT_NE(at, std::string::npos) << image;
        EXPECT_GT(at, previous) << "photo " << number << " out of search order";
        previous = at;
    }
    EXPECT_EQ(count_occurrences(page, "Not reusable without the owner's permission."), 3);
    EXPECT_EQ(count_occurrences(page, "Credit required by the licence."), 2);
}

// A screen reader that lists the buttons hears which photo each one copies, and no two alike.
TEST(credits_page, each_copy_button_is_named_after_its_photo)
{
    struct name_case {
        std::string title;
        std::string img_name;
        std::string named;
    };
    const name_case cases[] = {
        { "Harbour at Dusk", "cats_1.jpg", "Harbour at Dusk" },
        { "", "cats_2.jpg", "cats_2.jpg" },
        { "Cat", "cats_3.jpg", "Cat (cats_3.jpg)" },
        { "Cat", "cats_4.jpg", "Cat (cats_4.jpg)" },
        { "\u202eSunset <b>&", "cats_5.jpg", "Sunset &lt;b&gt;&amp;" },
        { "\u202e", "cats_6.jpg", "cats_6.jpg" },
    };
    std::vector<detail_row> rows;
    for (const name_case& photo : cases) {
        rows.push_back(make_credited_row(4));
        rows.back().title = photo.title;
        rows.back().img_name = photo.img_name;
    }
    const std::string page = build_credits_page("cats", rows, {}, fixed_time, "n0nce");
    for (const name_case& photo : cases) {
        SCOPED_TRACE(photo.img_name);
        for (const char* form : { "text", "HTML" })
            EXPECT_EQ(count_occurrences(page,
                          "aria-label=\"Copy the credit of " + photo.named + " as " + form + "\""),
                1);
    }
}

// What a reuser reads first of each photo: whether it may be used commercially, changed, and
// whether a credit is owed. NC forbids commercial use, ND changes; the public-domain ones ask for
// no credit; All Rights Reserved and an unknown id allow nothing.
TEST(credits_page, each_photo_says_what_its_licence_allows_and_whether_credit_is_owed)
{
    struct licence_case {
        long long license_id;
        const char* commercial;
        const char* changes;
        const char* terms;
    };
    constexpr const char* required = "Credit required by the licence.";
    constexpr const char* appreciated = "Credit not required, but appreciated.";
    constexpr const char* not_reusable = "Not reusable without the owner's permission.";
    const licence_case cases[] = {
        { 0, "not allowed", "not allowed", not_reusable },
        { 2, "not allowed", "allowed", required },
        { 3, "not allowed", "not allowed", required },
        { 4, "allowed", "allowed", required },
        { 6, "allowed", "not allowed", required },
        { 7, "allowed", "allowed", appreciated },
        { 8, "allowed", "allowed", appreciated },
        { 9, "allowed", "allowed", appreciated },
        { 10, "allowed", "allowed", appreciated },
        { 13, "allowed", "not allowed", required },
        { 14, "not allowed", "allowed", required },
        { 16, "not allowed", "not allowed", required },
        { 42, "not allowed", "not allowed", not_reusable },
    };
    for (const licence_case& licence : cases) {
        SCOPED_TRACE(licence.license_id);
        const std::string page = build_credits_page(
            "cats", { make_credited_row(licence.license_id) }, {}, fixed_time, "n0nce");
        EXPECT_NE(page.find(std::string(" · Commercial use: ") + licence.commercial
                      + " · Changes: " + licence.changes + "</p>"),
            std::string::npos);
        EXPECT_NE(page.find(std::string("<p class=\"terms\">") + licence.terms + "</p>"),
            std::string::npos);
    }
}

// A name from Flickr may hold a right-to-left override; on the "by" line it stays inside its own
// isolate, so that it can't turn the rest of the line around.
TEST(credits_page, the_authors_name_keeps_its_direction_to_itself)
{
    detail_row row = make_credited_row(4);
    row.full_name = "\u202eecalevol ada";
    const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
    EXPECT_NE(page.find("<p class=\"author\">by <a href=\"" + credited_owner_page + "\"><bdi>"
                  + row.full_name + "</bdi></a></p>"),
        std::string::npos);
}

TEST(credits_page, the_page_cuts_long_texts_and_says_so)
{
    struct cut_case {
        const char* name;
        std::string title;
        // The title as the page shows it, and whether it says that it was cut.
        std::string shown;
        bool cut;
    };
    const cut_case cases[] = {
        { "short", "Cat", "Cat", false },
        { "as long as shown", repeat("\xc3\xa9", 256), repeat("\xc3\xa9", 256), false },
        { "one character more", repeat("\xc3\xa9", 257), repeat("\xc3\xa9", 256) + "…", true },
        { "four bytes a character", repeat("\xf0\x9f\x90\x88", 300),
            repeat("\xf0\x9f\x90\x88", 256) + "…", true },
        // The cut falls between user-perceived characters, never inside one: an accent stays
        // with its letter, a flag's two regional indicators together, an emoji sequence whole.
        { "a combining accent at the cut", repeat("a", 255) + "e\xcc\x81" + "z",
            repeat("a", 255) + "…", true },
        { "a letter with its accent before the cut", repeat("a", 254) + "e\xcc\x81" + "zz",
            repeat("a", 254) + "e\xcc\x81…", true },
        { "a flag at the cut", repeat("a", 255) + "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7" + "z",
            repeat("a", 255) + "…", true },
        { "an emoji joined by zero-width joiners",
            repeat("a", 254) + "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7" + "z",
            repeat("a", 254) + "…", true },
    };
    for (const cut_case& title : cases) {
        SCOPED_TRACE(title.name);
        detail_row row = make_credited_row(4);
        row.title = title.title;
        const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
        EXPECT_NE(page.find("<bdi>" + title.shown + "</bdi></a></h2>"), std::string::npos);
        EXPECT_EQ(page.find("The title is cut short on this page; the workbook beside it holds it "
                            "whole.")
                != std::string::npos,
            title.cut);
    }

    // A description has room for 1,500 characters, not a title's 256.
    for (const auto& [length, cut] : { std::pair { 1500, false }, std::pair { 1501, true } }) {
        detail_row row = make_credited_row(4);
        row.description = repeat("\xc3\xa9", length);
        const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
        EXPECT_NE(page.find("<p class=\"copyable\">" + repeat("\xc3\xa9", 1500) + (cut ? "…" : "")
                      + "</p>"),
            std::string::npos)
            << length;
        EXPECT_EQ(page.find("The description is cut short") != std::string::npos, cut) << length;
    }

    // Every text as long as a cell keeps, of the character that escapes longest, with the links.
    const std::string quotes = cut_to_cell_source(std::string(32774, '"'));
    detail_row row = make_credited_row(4);
    row.title = row.full_name = row.user_name = row.description = quotes;
    row.flickr_url = cut_to_cell_source("https://www.flickr.com/photos/" + quotes);
    row.user_url = cut_to_cell_source("https://www.flickr.com/people/" + quotes);
    const std::string page = build_credits_page("cats", { row }, {}, fixed_time, "n0nce");
    EXPECT_LT(page.size(), 40000u);
    EXPECT_NE(page.find("The title, the author's name and the description are cut short on this "
                        "page; the workbook beside it holds them whole."),
        std::string::npos);
    EXPECT_EQ(page.find("href=\"https://www.flickr.com/p"), std::string::npos);
}

// The note names files whose names come from the term, so it is escaped like every other text.
TEST(credits_page, a_note_stands_escaped_in_the_heading_and_only_when_there_is_one)
{
    const std::vector<detail_row> rows = { make_credited_row(4) };
    const std::string page = build_credits_page(
        "a&b", rows, {}, fixed_time, "n0nce", "Kept a&b_details.xlsx <b>x</b>");
    const std::size_t note = page.find("<p class=\"note\">Kept a&amp;b_details.xlsx "
                                       "&lt;b&gt;x&lt;/b&gt;</p>");
    ASSERT_NE(note, std::string::npos) << page.substr(0, 4000);
    EXPECT_LT(note, page.find("</header>"));
    EXPECT_EQ(build_credits_page("a&b", rows, {}, fixed_time, "n0nce").find("class=\"note\""),
        std::string::npos);
}

TEST(credits_page, the_searchs_choices_stand_escaped_in_the_heading_and_only_when_given)
{
    const std::vector<detail_row> rows = { make_credited_row(4) };
    const std::string page = build_credits_page(
        "cats", rows, {}, fixed_time, "n0nce", "", "Licences: <Any> \xC2\xB7 Size: 500 px");
    const std::size_t choices
        = page.find("<p class=\"choices\">Licences: &lt;Any&gt; \xC2\xB7 Size: 500 px</p>");
    ASSERT_NE(choices, std::string::npos) << page.substr(0, 4000);
    EXPECT_LT(choices, page.find("</header>"));
    EXPECT_EQ(build_credits_page("cats", rows, {}, fixed_time, "n0nce").find("class=\"choices\""),
        std::string::npos);
}

const std::filesystem::path cats_folder = "downloaded_images/cats";
const std::filesystem::path cats_page = cats_folder / "cats_credits.html";

TEST(credits_page, a_page_cut_short_raises_and_leaves_the_earlier_page)
{
    scoped_working_directory directory;
    std::filesystem::create_directories(cats_folder);
    write_credits_page("cats", { make_credited_row(4) }, {}, cats_page);
    const std::string earlier = read_whole_file(cats_page);
    std::vector<detail_row> rows(500, make_credited_row(4));
    {
        scoped_file_size_limit limit(20000);
        EXPECT_THROW(write_credits_page("cats", rows, {}, cats_page), std::runtime_error);
    }
    EXPECT_TRUE(read_whole_file(cats_page) == earlier) << "the earlier page was touched";
    EXPECT_TRUE(list_hidden_files(cats_folder).empty());

    // Where the page can't take its name, the closing stage fails as for the workbook.
    std::filesystem::remove(cats_page);
    std::filesystem::create_directories(cats_page / "inside");
    EXPECT_THROW(write_credits_page("cats", rows, {}, cats_page), std::runtime_error);
    EXPECT_TRUE(list_hidden_files(cats_folder).empty());
}

}
