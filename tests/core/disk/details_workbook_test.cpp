/*
 * Runs finished jobs through finish_download_job, reads the resulting workbook back and compares
 * its cells with the rows that went in. Each test first enters a scoped working directory, so the
 * files it makes stay apart from those of other tests. The expected cells and header are built by
 * shared helpers, while the failure tests check that an exception is raised, nothing is announced
 * and what stood at the target is still there. The last test calls write_details_workbook
 * directly, to compare the exact text of its errors.
 */
#include "core/disk/details_workbook.h"

#include "core/job/download_job.h"
#include "core/job/user_messages.h"
#include "support/test_environment.h"
#include "support/test_rows.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// For a term stored as "cats" this gives cats_details.xlsx in the job's folder. Two jobs with the
// same folder and term therefore share one workbook, which the replacement tests rely on.
std::filesystem::path workbook_path(const job_outcome& job)
{
    return job.base_path / (job.term_on_disk + "_details.xlsx");
}

// The order is that of the columns and must stay in step with expected_header. The licence id is
// the only cell expected as a number, marked "n"; everything else must be read back as text.
json expected_cells(const detail_row& row)
{
    return json::array({ text_cell(row.img_name), text_cell(row.user_name),
        text_cell(row.full_name), text_cell(row.user_url), text_cell(row.title),
        text_cell(row.description), text_cell(row.photo_tags), text_cell(row.flickr_url),
        text_cell(row.img_url), json::array({ "n", row.license_id }), text_cell(row.license_name),
        text_cell(row.embed_code) });
}

json expected_header()
{
    json header = json::array();
    for (const char* name : { "Image File Name", "Flickr Username", "Flickr Full Name",
             "Flickr User URL", "Title", "Description", "Tags", "Flickr Photo URL", "Raw Photo URL",
             "Flickr License ID", "Flickr License Type", "Flickr Embed Code" })
        header.push_back(text_cell(name));
    return header;
}

// A name with a leading dot marks the temporary file, which must be gone after success and failure
// alike. The job's folder has to exist, since directory_iterator throws otherwise.
void expect_no_partial_file(const job_outcome& job)
{
    for (const auto& entry : std::filesystem::directory_iterator(job.base_path))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(details_workbook, one_sheet_with_the_header_and_every_row_in_order)
{
    scoped_working_directory directory;
    // Results 2 and 4 of five were skipped, so the job hands over three rows.
    std::vector<detail_row> rows = { make_detail_row(1), make_detail_row(3), make_detail_row(5) };
    // An empty text, one that a spreadsheet would take for a formula, and one with characters of
    // two, three and four bytes must each come back as given.
    rows[1].full_name = "";
    rows[1].title = "=1+1";
    rows[2].title = "Chat noir \xc3\xa9t\xc3\xa9 \xe7\x8c\xab \xf0\x9f\x90\x88";
    // Texts that a reader would take for numbers stay texts.
    rows[0].title = "2019";
    rows[0].photo_tags = "1e5";
    rows[0].description = "0012";
    rows[2].license_id = 10;
    job_outcome job = make_saved_job(rows, 5);
    recorded_messages boxes;
    finish_download_job(job, boxes.record());

    json workbook = read_workbook(workbook_path(job));
    EXPECT_EQ(workbook["sheets"], json::array({ "Image Details" }));
    // Stops the test here if rows are missing, so that the indexing below stays in range. Three
    // rows and the header make four.
    ASSERT_EQ(workbook["rows"].size(), 4u);
    EXPECT_EQ(workbook["rows"][0], expected_header());
    for (std::size_t index = 0; index < rows.size(); ++index)
        EXPECT_EQ(workbook["rows"][index + 1], expected_cells(rows[index])) << "row " << index;
    expect_no_partial_file(job);
}

TEST(details_workbook, texts_are_kept_as_a_reader_can_show_them)
{
    const std::string replacement = "\xef\xbf\xbd";
    const std::string e_acute = "\xc3\xa9";
    const std::string cat_face = "\xf0\x9f\x90\xb1";
    // What goes into the description, and what a reader shows once it has decoded the file's
    // escapes.
    struct text_case {
        const char* name;
        std::string typed;
        std::string shown;
    };
    // Each broken sequence gives one U+FFFD, but the overlong form gives two and the surrogate
    // three, one for each byte. Controls are dropped before escape forms are looked for, or
    // "_x00", 01, "41_" would turn into an "A". A cell holds 32767 UTF-16 units: a cat face takes
    // two, so 16383 fit. The limit counts the escaped text: after 32760 letters the underscore is
    // stored as "_x005F_", seven more, which fills the cell and leaves no room for "x0041_".
    const std::vector<text_case> cases = {
        { "tab, newline and carriage return", "a\tb\nc\r\nd\re", "a\tb\nc\r\nd\re" },
        { "control characters",
            std::string("a\0b\x01"
                        "c\x1b\x7f"
                        "d\xc2\x85"
                        "e",
                11),
            "abcde" },
        { "cut sequence", "caf\xc3", "caf" + replacement },
        { "stray bytes", "\xff\xfe ok \x80", replacement + replacement + " ok " + replacement },
        { "cut three-byte sequence", "\xe2\x82 x", replacement + " x" },
        { "overlong form", "\xc0\xaf", replacement + replacement },
        { "surrogate", "\xed\xa0\x80", repeat(replacement, 3) },
        { "noncharacter",
            "a\xef\xbf\xbf"
            "b",
            "a" + replacement + "b" },
        { "escape form", "_x0041_ and _x000D_", "_x0041_ and _x000D_" },
        { "escaped escape form", "_x005F_x0041_", "_x005F_x0041_" },
        { "control inside an escape form",
            "_x00\x01"
            "41_",
            "_x0041_" },
        { "no escape forms", "_X0041_ _x00G1_ _x004_", "_X0041_ _x00G1_ _x004_" },
        { "40,000 characters", std::string(40000, 'd'), std::string(32767, 'd') },
        { "two-byte characters at the limit", repeat(e_acute, 40000), repeat(e_acute, 32767) },
        // Spreadsheet programs count such a character twice.
        { "characters beyond the BMP", repeat(cat_face, 20000), repeat(cat_face, 16383) },
        { "escape form at the limit", std::string(32760, 'a') + "_x0041_",
            std::string(32760, 'a') + "_" },
    };
    scoped_working_directory directory;
    std::vector<detail_row> rows;
    for (const text_case& text : cases) {
        // The size is read before the row is added, so the rows are numbered from 1.
        rows.push_back(make_detail_row(static_cast<int>(rows.size()) + 1));
        rows.back().description = text.typed;
    }
    job_outcome job = make_saved_job(rows, rows.size());
    recorded_messages boxes;
    finish_download_job(job, boxes.record());

    json workbook = read_workbook(workbook_path(job));
    ASSERT_EQ(workbook["rows"].size(), cases.size() + 1);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // Index 5 is the Description column, and the header shifts each case down by one row.
        const json& cell = workbook["rows"][index + 1][5];
        ASSERT_FALSE(cell.is_null()) << cases[index].name;
        EXPECT_EQ(cell[0], "s") << cases[index].name;
        std::string shown = cell[1];
        // Compared as a plain condition because EXPECT_EQ would print both texts in full, tens of
        // thousands of characters for the long cases. The sizes and the first 60 bytes are enough
        // to find the fault.
        EXPECT_TRUE(shown == cases[index].shown)
            << cases[index].name << ": " << shown.size() << " bytes shown, expected "
            << cases[index].shown.size() << ": " << shown.substr(0, 60);
    }
}

TEST(details_workbook, a_second_run_replaces_the_workbook_with_only_its_rows)
{
    scoped_working_directory directory;
    recorded_messages boxes;
    // The first run writes more rows than the second, so any row left over from it would show in
    // the count below.
    finish_download_job(make_saved_job(make_detail_rows(3), 3), boxes.record());
    detail_row second = make_detail_row(7);
    job_outcome job = make_saved_job({ second }, 1);
    finish_download_job(job, boxes.record());

    json workbook = read_workbook(workbook_path(job));
    ASSERT_EQ(workbook["rows"].size(), 2u);
    EXPECT_EQ(workbook["rows"][1], expected_cells(second));
    expect_no_partial_file(job);
}

TEST(details_workbook, a_job_without_results_writes_only_the_header)
{
    scoped_working_directory directory;
    // No results is not a failure: the workbook is still written and the completion still
    // announced, with a count of 0.
    job_outcome job = make_saved_job({}, 0);
    recorded_messages boxes;
    captured_output output;
    finish_download_job(job, boxes.record());

    EXPECT_EQ(
        output.standard_output(), "Downloaded 0 images of cats and saved details in Excel.\n");
    EXPECT_EQ(describe_completion(job),
        "Downloaded 0 images of cats and saved them into the downloaded_images folder.");
    json workbook = read_workbook(workbook_path(job));
    EXPECT_EQ(workbook["rows"], json::array({ expected_header() }));
}

// The job must throw before it prints its line or shows a box, so that success is never announced
// for a workbook that isn't in place.
void expect_write_failure(const job_outcome& job)
{
    recorded_messages boxes;
    captured_output output;
    EXPECT_THROW(finish_download_job(job, boxes.record()), std::runtime_error);
    EXPECT_EQ(output.standard_output(), "");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST(details_workbook, a_failed_write_raises_and_leaves_the_earlier_workbook_as_it_was)
{
    scoped_working_directory directory;
    recorded_messages boxes;
    job_outcome earlier = make_saved_job({ make_detail_row(1) }, 1);
    finish_download_job(earlier, boxes.record());
    // Same folder and term as the earlier job, with enough rows to run into the size limit set
    // below.
    job_outcome job = make_saved_job(make_detail_rows(500), 500);
    {
        // A full disk cuts libxlsxwriter's temporary files short, and its close still succeeds.
        scoped_file_size_limit limit(20000);
        // The limit ends with this block, before the workbook is read back.
        expect_write_failure(job);
    }
    json workbook = read_workbook(workbook_path(job));
    // The header and the single earlier row: the failed run neither replaced the file nor cut it
    // short.
    ASSERT_EQ(workbook["rows"].size(), 2u);
    EXPECT_EQ(workbook["rows"][1], expected_cells(make_detail_row(1)));
    expect_no_partial_file(job);
}

TEST(details_workbook, a_workbook_that_cannot_be_put_in_place_raises)
{
    scoped_working_directory directory;
    job_outcome job = make_saved_job(make_detail_rows(2), 2);
    // A directory at the target lets the new file be written under its temporary name but not
    // moved into place. The entry inside it shows afterwards that nothing was cleared away to make
    // room.
    std::filesystem::create_directory(workbook_path(job));
    std::filesystem::create_directory(workbook_path(job) / "inside");
    expect_write_failure(job);
    EXPECT_TRUE(std::filesystem::is_directory(workbook_path(job) / "inside"));
    expect_no_partial_file(job);

    // With the job's folder gone, the write fails at the start, and it must not bring the folder
    // back.
    std::filesystem::remove_all(job.base_path);
    expect_write_failure(job);
    EXPECT_FALSE(std::filesystem::exists(job.base_path));
}

// The file is made under a temporary name before libxlsxwriter writes it, and a failure to make
// it is told as libxlsxwriter tells one.
TEST(details_workbook, a_workbook_that_cannot_be_written_tells_why)
{
    scoped_working_directory directory;
    std::filesystem::create_directories("cats/cats_details.xlsx/inside");
    // One case for each stage: the first fails when the file is made, because its folder doesn't
    // exist, the second when the finished file is to replace a directory. Both messages name the
    // target, not the temporary file.
    const std::pair<const char*, const char*> cases[] = {
        { "missing/cats_details.xlsx",
            "could not write the details workbook missing/cats_details.xlsx: Error creating "
            "output xlsx file. Usually a permissions error. (No such file or directory)" },
        { "cats/cats_details.xlsx",
            "could not write the details workbook cats/cats_details.xlsx: it can't be replaced: "
            "Is a directory" },
    };
    for (const auto& [target, text] : cases) {
        // Caught by hand because the text has to be compared; a call that returns normally is
        // reported as a failure of its own.
        try {
            write_details_workbook({ make_detail_row(1) }, target);
            ADD_FAILURE() << target << ": no failure raised";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), text);
        }
    }
    // Only the directory at the target is left, so the second case removed its temporary file.
    EXPECT_EQ(list_files("cats"), std::vector<std::string> { "cats_details.xlsx" });
}

}
