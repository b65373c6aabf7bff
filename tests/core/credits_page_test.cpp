// The credits page: each licence's credit, escaping of everything from Flickr, and the page's
// place in a job's closing stage.
#include "core/credits_page.h"

#include "core/credentials_store.h"
#include "core/credits.h"
#include "core/download_job.h"
#include "core/error_log.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Both addresses are on Flickr's own host over https, so the credits link to them; the test of
// foreign pages swaps this one for others.
const std::string photo_page = "https://www.flickr.com/photos/owner7/51246100007/";
const std::string owner_page = "https://www.flickr.com/people/owner7/";
// The first form is the text on the page, the second the datetime attribute. A fixed time keeps
// the expected page the same whenever and wherever the test runs.
const retrieval_time fixed_time { "2025-06-01 14:03 (UTC+02:00)", "2025-06-01T14:03+02:00" };

// Gives a row whose title, names and links are all present, so that a test changes just the field
// it is about. Fields not set here keep their defaults.
detail_row make_row(long long license_id)
{
    detail_row row;
    row.img_name = "cats_7.jpg";
    row.user_name = "owner7";
    row.full_name = "Ada Lovelace";
    row.user_url = owner_page;
    row.title = "Cat";
    row.description = "On a wall.";
    row.flickr_url = photo_page;
    row.license_id = license_id;
    return row;
}

int count_occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa". The tests pass tags and sentences that can't overlap themselves.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The address ends in a slash, as the expected links do: by-sa and 4.0 give a path ending in
// by-sa/4.0/.
std::string cc_deed(const char* code, const char* version)
{
    return std::string("https://creativecommons.org/licenses/") + code + "/" + version + "/";
}

// Covers the ids 0 to 16 and one step past either end, 17 and -1, which must come out as unknown
// and not reusable. The same row is used for each id, so a difference in the credit comes from the
// licence alone.
TEST(credits, every_licence_id_has_its_credit_as_text_and_as_html)
{
    struct licence_case {
        long long license_id;
        // What follows "\"Cat\" by Ada Lovelace" in each form.
        std::string text;
        // Goes after html_start, which already holds the linked title and owner.
        std::string html;
        reuse_terms terms;
        bool commercial_use;
        bool changes_allowed;
    };
    // Takes the two permissions from the code itself: by-nc-sa contains nc, so commercial use is
    // out, but has no nd, so changes are allowed; by-nc-nd rules out both. Values stand in the
    // order of licence_case's members.
    auto cc = [](long long id, const char* code, const char* version, const char* name) {
        bool commercial = std::string(code).find("nc") == std::string::npos;
        bool changes = std::string(code).find("nd") == std::string::npos;
        return licence_case { id, std::string(" is licensed under ") + name + ".",
            " is licensed under <a href=\"" + cc_deed(code, version) + "\">" + name + "</a>.",
            reuse_terms::credit_required, commercial, changes };
    };
    // Three groups differ in their terms: 0 and the unknown ids are not reusable, the Creative
    // Commons licences require credit, and 7 to 10 merely appreciate it while allowing both uses.
    const std::vector<licence_case> cases = {
        { 0, ": all rights reserved; reuse needs the owner's permission.",
            ": all rights reserved; reuse needs the owner's permission.", reuse_terms::not_reusable,
            false, false },
        cc(1, "by-nc-sa", "2.0", "CC BY-NC-SA 2.0"),
        cc(2, "by-nc", "2.0", "CC BY-NC 2.0"),
        cc(3, "by-nc-nd", "2.0", "CC BY-NC-ND 2.0"),
        cc(4, "by", "2.0", "CC BY 2.0"),
        cc(5, "by-sa", "2.0", "CC BY-SA 2.0"),
        cc(6, "by-nd", "2.0", "CC BY-ND 2.0"),
        { 7, ", no known copyright restrictions.",
            ", <a href=\"https://www.flickr.com/commons/usage/\">no known copyright "
            "restrictions</a>.",
            reuse_terms::credit_appreciated, true, true },
        { 8, ", a United States Government Work.",
            ", a <a href=\"https://www.usa.gov/government-copyright\">United States Government "
            "Work</a>.",
            reuse_terms::credit_appreciated, true, true },
        { 9, " is marked with CC0 1.0.",
            " is marked with <a href=\"https://creativecommons.org/publicdomain/zero/1.0/\">CC0 "
            "1.0</a>.",
            reuse_terms::credit_appreciated, true, true },
        { 10, " is marked with Public Domain Mark 1.0.",
            " is marked with <a href=\"https://creativecommons.org/publicdomain/mark/1.0/\">Public "
            "Domain Mark 1.0</a>.",
            reuse_terms::credit_appreciated, true, true },
        cc(11, "by", "4.0", "CC BY 4.0"),
        cc(12, "by-sa", "4.0", "CC BY-SA 4.0"),
        cc(13, "by-nd", "4.0", "CC BY-ND 4.0"),
        cc(14, "by-nc", "4.0", "CC BY-NC 4.0"),
        cc(15, "by-nc-sa", "4.0", "CC BY-NC-SA 4.0"),
        cc(16, "by-nc-nd", "4.0", "CC BY-NC-ND 4.0"),
        { 17, ": licence unknown; check the photo page before reuse.",
            ": licence unknown; check the photo page before reuse.", reuse_terms::not_reusable,
            false, false },
        { -1, ": licence unknown; check the photo page before reuse.",
            ": licence unknown; check the photo page before reuse.", reuse_terms::not_reusable,
            false, false },
    };
    // The quotation marks stand outside the link, and the title leads to the photo while the name
    // leads to the owner.
    const std::string html_start = "\"<a href=\"" + photo_page + "\">Cat</a>\" by <a href=\""
        + owner_page + "\">Ada Lovelace</a>";
    for (const licence_case& licence : cases) {
        SCOPED_TRACE(licence.license_id);
        const detail_row row = make_row(licence.license_id);
        EXPECT_EQ(build_credit_text(row), "\"Cat\" by Ada Lovelace" + licence.text);
        EXPECT_EQ(build_credit_html(row), html_start + licence.html);
        // The terms depend on the id alone, so no row is needed.
        const licence_terms terms = describe_licence(licence.license_id);
        EXPECT_EQ(terms.terms, licence.terms);
        EXPECT_EQ(terms.commercial_use, licence.commercial_use);
        EXPECT_EQ(terms.changes_allowed, licence.changes_allowed);
    }
}

// Without a title the credit says "This work" with no quotation marks. A real name that is empty
// or "N/A" gives way to the user name, so the credit never names nobody.
TEST(credits, a_missing_title_or_real_name_still_gives_a_whole_credit)
{
    struct name_case {
        const char* name;
        std::string title;
        std::string full_name;
        std::string text;
        std::string html;
    };
    const std::string owner_link = "<a href=\"" + owner_page + "\">";
    // The links stay the same in each case; what changes is the text inside them.
    const name_case cases[] = {
        { "no title", "", "Ada Lovelace", "This work by Ada Lovelace is licensed under CC BY 2.0.",
            "<a href=\"" + photo_page + "\">This work</a> by " + owner_link + "Ada Lovelace</a>" },
        { "no real name given", "Cat", "N/A", "\"Cat\" by owner7 is licensed under CC BY 2.0.",
            "\"<a href=\"" + photo_page + "\">Cat</a>\" by " + owner_link + "owner7</a>" },
        { "an empty real name", "Cat", "", "\"Cat\" by owner7 is licensed under CC BY 2.0.",
            "\"<a href=\"" + photo_page + "\">Cat</a>\" by " + owner_link + "owner7</a>" },
    };
    for (const name_case& names : cases) {
        SCOPED_TRACE(names.name);
        detail_row row = make_row(4);
        row.title = names.title;
        row.full_name = names.full_name;
        EXPECT_EQ(build_credit_text(row), names.text);
        // Each html value stops after the owner. The ending is common to all, as every row has
        // licence 4.
        EXPECT_EQ(build_credit_html(row),
            names.html
                + " is licensed under <a href=\"https://creativecommons.org/licenses/by/2.0/\">CC "
                  "BY 2.0</a>.");
    }
}

// The values try to close the link they stand in and to open tags of their own. Each place that
// puts them into HTML must escape them, while the plain text must keep them as typed.
TEST(credits, values_from_flickr_are_repaired_and_escaped_wherever_they_stand)
{
    detail_row row = make_row(4);
    row.title = "\"Tom & Jerry\" <script>alert(1)</script></a><b id='t'>";
    row.full_name = "Eve </a><img src=x onerror=alert(2)>";
    row.description = "<iframe src=\"https://example.com/\"></iframe>";
    // Plain text is no HTML, so nothing is escaped here. Code that puts this text into a page has
    // to escape it itself.
    EXPECT_EQ(build_credit_text(row),
        "\"\"Tom & Jerry\" <script>alert(1)</script></a><b id='t'>\" by Eve </a><img src=x "
        "onerror=alert(2)> is licensed under CC BY 2.0.");
    EXPECT_EQ(build_credit_html(row),
        "\"<a href=\"" + photo_page
            + "\">&quot;Tom &amp; Jerry&quot; &lt;script&gt;alert(1)&lt;/script&gt;&lt;/a&gt;&lt;b "
              "id=&#39;t&#39;&gt;</a>\" by <a href=\""
            + owner_page
            + "\">Eve &lt;/a&gt;&lt;img src=x onerror=alert(2)&gt;</a> is licensed under <a "
              "href=\"https://creativecommons.org/licenses/by/2.0/\">CC BY 2.0</a>.");

    const std::string page = build_credits_page("<b>cats</b>", { row }, fixed_time, "n0nce");
    // The one script is the page's own and the one image is the photo's; a second of either would
    // have come from the row.
    EXPECT_EQ(count_occurrences(page, "<script"), 1);
    EXPECT_EQ(count_occurrences(page, "<iframe"), 0);
    EXPECT_EQ(count_occurrences(page, "<img"), 1);
    // Looks for the tag with a bracket or a space after it, so that the page's body tag isn't
    // counted as a b.
    EXPECT_EQ(count_occurrences(page, "<b>") + count_occurrences(page, "<b "), 0);
    // Inside an attribute the quotation marks matter as well: an unescaped one would end the alt
    // text and let the rest become attributes.
    EXPECT_NE(page.find("alt=\"&quot;Tom &amp; Jerry&quot; &lt;script&gt;"), std::string::npos);
    EXPECT_NE(page.find("<title>Credits for &lt;b&gt;cats&lt;/b&gt;</title>"), std::string::npos);

    // Broken UTF-8 and control characters are repaired as in the workbook.
    row = make_row(4);
    // \xc3 opens a two-byte character but a space follows, so it becomes one replacement
    // character. \x01 is dropped, and \xff, which can't occur in UTF-8, becomes another.
    row.title = "caf\xc3 \x01\xff";
    EXPECT_EQ(build_credit_text(row),
        "\"caf\xef\xbf\xbd \xef\xbf\xbd\" by Ada Lovelace is licensed under CC BY 2.0.");
    // escape_html makes the same repairs by itself, without help from the credit functions.
    EXPECT_EQ(escape_html(row.title), "caf\xef\xbf\xbd \xef\xbf\xbd");
}

TEST(credits, links_lead_only_to_flickr_and_the_deeds)
{
    // A script scheme, plain http, a host that merely starts like Flickr's, an address without a
    // scheme and an empty one. A check of the beginning of the host name alone would let the third
    // through.
    const char* foreign_pages[] = { "javascript:alert(1)", "http://www.flickr.com/photos/a/1/",
        "https://www.flickr.com.example.net/photos/a/1/", "//www.flickr.com/photos/a/1/", "" };
    for (const char* foreign : foreign_pages) {
        SCOPED_TRACE(foreign);
        detail_row row = make_row(11);
        row.flickr_url = foreign;
        const std::string html = build_credit_html(row);
        // Only the title loses its link. The owner's address is judged separately and keeps its
        // own.
        EXPECT_TRUE(html.starts_with("\"Cat\" by <a href=\"" + owner_page + "\">")) << html;
        const std::string page = build_credits_page("cats", { row }, fixed_time, "n0nce");
        // For the empty address this looks for an empty href, which a browser would resolve to the
        // page itself.
        EXPECT_EQ(page.find(std::string("href=\"") + foreign + "\""), std::string::npos);
        EXPECT_NE(page.find("<h2>Cat</h2>"), std::string::npos);
    }
}

TEST(credits_page, the_page_lists_each_photo_with_its_local_file_and_counts_the_licences)
{
    // Licences 4, 0, 42, 4, 0 give two groups of two and one unknown id, in an order that differs
    // from the summary's.
    std::vector<detail_row> rows;
    for (long long license_id : { 4, 0, 42, 4, 0 }) {
        rows.push_back(make_row(license_id));
        // The size is read after push_back, so names and titles count from 1. The percent sign,
        // space and hash are there because they have a meaning in a URL.
        rows.back().img_name = "50% #1_" + std::to_string(rows.size()) + ".jpg";
        rows.back().title = "Cat " + std::to_string(rows.size());
    }
    const std::string page = build_credits_page("50% #1", rows, fixed_time, "n0nce");

    // The nonce passed in must appear in the policy for styles and scripts alike, or the browser
    // would refuse the page's own.
    EXPECT_NE(page.find("content=\"default-src 'none'; img-src 'self' file:; style-src "
                        "'nonce-n0nce'; script-src 'nonce-n0nce';"),
        std::string::npos);
    EXPECT_NE(page.find("<time datetime=\"2025-06-01T14:03+02:00\">2025-06-01 14:03 "
                        "(UTC+02:00)</time>, 5 photos."),
        std::string::npos);
    // Licences that forbid reuse come first, although the first row is CC BY 2.0. A count of one
    // takes "is", the others "are".
    const std::string summary = "<li class=\"not-reusable\">2 of 5 are All Rights Reserved: not "
                                "reusable without the owner's permission</li>\n<li "
                                "class=\"not-reusable\">1 of 5 is Unknown licence (id 42): not "
                                "reusable without the owner's permission</li>\n<li>2 of 5 are CC "
                                "BY 2.0</li>\n";
    EXPECT_NE(page.find(summary), std::string::npos) << page.substr(0, 4000);
    std::size_t previous = 0;
    for (std::size_t number = 1; number <= rows.size(); ++number) {
        // In the src, "50% #1" becomes 50%25%20%231. Left as it is, the hash would start a
        // fragment and the browser would ask for a file with a shorter name.
        const std::string image = "<img src=\"50%25%20%231_" + std::to_string(number)
            + ".jpg\" alt=\"Cat " + std::to_string(number) + "\">";
        const std::size_t at = page.find(image);
        ASSERT_NE(at, std::string::npos) << image;
        // Each image must stand after the one before it, which proves the order without fixing the
        // markup between them.
        EXPECT_GT(at, previous) << "photo " << number << " out of search order";
        previous = at;
    }
    // Three are the two All Rights Reserved photos and the unknown one; the two below are the CC
    // BY 2.0 photos.
    EXPECT_EQ(count_occurrences(page, "Not reusable without the owner's permission."), 3);
    EXPECT_EQ(count_occurrences(page, "Credit required by the licence."), 2);
}

// A whole job for "cats" against the fake, with a key stored.
job_settings prepare_cats_job(const fake_flickr& fake, recorded_messages& messages, int photos)
{
    // The log is opened in the current folder, so a test must have entered its scoped working
    // directory before it calls this.
    open_error_log();
    replace_api_credentials("key", "secret");
    return job_settings {
        .read_search_request =
            [photos] {
                // The number is captured by value because the job calls this reader after
                // prepare_cats_job has returned, when a reference to the parameter would dangle.
                return search_request { "cats", std::to_string(photos) };
            },
        .endpoints = built_in_endpoints,
        .transport = fake_transport(fake),
        .reporter = messages.record(),
    };
}

// Relative, so the same constants point into whichever working directory the running test has
// entered.
const std::filesystem::path cats_folder = "downloaded_images/cats";
const std::filesystem::path cats_page = cats_folder / "cats_credits.html";

std::vector<std::string> list_hidden_files(const std::filesystem::path& folder)
{
    // The folder must exist, as directory_iterator throws when it doesn't.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("."))
            names.push_back(entry.path().filename().string());
    return names;
}

// The first job has to clear away a stale temporary file and the second has to replace a longer
// page with a shorter one, without keeping anything of the old.
TEST(credits_page_job, a_job_writes_the_page_on_completion_and_replaces_it_whole_next_time)
{
    scoped_working_directory directory;
    fake_flickr fake;
    fake.add_standard_photos(4, make_noise_jpeg(20, 20));
    recorded_messages messages;
    // Left by a job that was killed while it wrote its page.
    std::filesystem::create_directories(cats_folder);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the job starts. Its name is a dot, the page's name and a suffix.
    std::ofstream(cats_folder / ".cats_credits.html.Ab12Cd") << "<html>cut";

    ASSERT_TRUE(download_images(prepare_cats_job(fake, messages, 4)));
    std::string page = read_whole_file(cats_page);
    EXPECT_EQ(count_occurrences(page, "<article"), 4);
    EXPECT_NE(page.find("&quot;Photo 4&quot; by Real Name 4 is licensed under CC BY 2.0."),
        std::string::npos);
    // The closing tag at the very end shows that the page was written to its last byte.
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_TRUE(list_hidden_files(cats_folder).empty());

    ASSERT_TRUE(download_images(prepare_cats_job(fake, messages, 2)));
    page = read_whole_file(cats_page);
    EXPECT_EQ(count_occurrences(page, "<article"), 2);
    // Photos 3 and 4 belonged to the first job; their images may stay, but the page lists just the
    // second job's two.
    EXPECT_EQ(page.find("Photo 3"), std::string::npos);
}

TEST(credits_page_job, a_stopped_job_writes_the_credits_it_kept)
{
    scoped_working_directory directory;
    fake_flickr fake;
    auto records = fake.add_standard_photos(6, make_noise_jpeg(20, 20));
    // Index 3 is result 4, so three photos are complete when the job stops.
    fake.set_photo_info(records[3]["id"],
        json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
    recorded_messages messages;
    try {
        download_images(prepare_cats_job(fake, messages, 6));
        FAIL() << "the job did not stop";
    } catch (const job_stopped& stopped) {
        // The exception carries the page's path, so whoever catches it can say where the credits
        // are.
        EXPECT_EQ(stopped.credits_page, cats_page);
    }
    const std::string page = read_whole_file(cats_page);
    EXPECT_EQ(count_occurrences(page, "<article"), 3);
    EXPECT_NE(page.find("Photo 3"), std::string::npos);
    EXPECT_EQ(page.find("Photo 4"), std::string::npos);
}

TEST(credits_page_job, a_page_cut_short_raises_and_leaves_the_earlier_page)
{
    scoped_working_directory directory;
    std::filesystem::create_directories(cats_folder);
    write_credits_page("cats", { make_row(4) }, cats_page);
    const std::string earlier = read_whole_file(cats_page);
    // Far more than the limit below allows: even at 100 bytes a row, 500 rows make 50,000.
    std::vector<detail_row> rows(500, make_row(4));
    {
        // The block ends the limit before the checks, so that it affects no other writing.
        scoped_file_size_limit limit(20000);
        EXPECT_THROW(write_credits_page("cats", rows, cats_page), std::runtime_error);
    }
    // Compared inside EXPECT_TRUE so that a failure doesn't print two whole pages.
    EXPECT_TRUE(read_whole_file(cats_page) == earlier) << "the earlier page was touched";
    EXPECT_TRUE(list_hidden_files(cats_folder).empty());

    // Where the page can't take its name, the closing stage fails as for the workbook.
    std::filesystem::remove(cats_page);
    // A folder with something in it can't be replaced by a file. The page is removed first because
    // create_directories can't make a folder where a file stands.
    std::filesystem::create_directories(cats_page / "inside");
    EXPECT_THROW(write_credits_page("cats", rows, cats_page), std::runtime_error);
    // This time the page was written in full and failed at taking its name, and the temporary file
    // must be gone all the same.
    EXPECT_TRUE(list_hidden_files(cats_folder).empty());
}

}
