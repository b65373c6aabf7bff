/*
 * Checks the Excel workbook a job leaves beside its photos, by reading the saved file back and
 * comparing its cells. Tests of the closing stage build a job_result with make_photos, pass it to
 * finish_download_job and read the file at workbook_path; one test calls write_details_workbook
 * directly, and the last two run whole jobs through download_images against a fake Flickr. Paths
 * are relative, so each test enters a scoped_working_directory before it touches a file. Where a
 * write fails, the tests look at what was there before and at leftovers under temporary names.
 */
#include "core/details_workbook.h"

#include "core/credentials_store.h"
#include "core/download_job.h"
#include "core/user_messages.h"
#include "core/error_log.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"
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

// The number of results is given apart from the rows because their difference is the number of
// skipped photos: three rows with a count of 5 mean two skipped. The folder is made here, as the
// closing stage doesn't create it.
job_result make_photos(std::vector<detail_row> rows, std::size_t result_count)
{
    job_result photos;
    photos.base_path = std::filesystem::path("downloaded_images") / "cats";
    photos.request = { "cats", "10" };
    photos.term_on_disk = "cats";
    photos.result_count = result_count;
    photos.image_details = std::move(rows);
    std::filesystem::create_directories(photos.base_path);
    return photos;
}

// The name comes from the term's form on disk, which can differ from the term as typed.
std::filesystem::path workbook_path(const job_result& photos)
{
    return photos.base_path / (photos.term_on_disk + "_details.xlsx");
}

// The cells stand in the order of the sheet's columns, and a change there must be made here and in
// expected_header. The licence id is the one number; later tests pick out column 5, the
// description, and column 8, the image's URL, by index.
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

void expect_no_partial_file(const job_result& photos)
{
    // Temporary files are known by their leading dot. The folder must exist, or the iterator
    // throws.
    for (const auto& entry : std::filesystem::directory_iterator(photos.base_path))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(details_workbook, one_sheet_with_the_header_and_every_row_in_order)
{
    scoped_working_directory directory;
    // Results 2 and 4 of five were skipped, so the job hands over three rows.
    std::vector<detail_row> rows = { make_detail_row(1), make_detail_row(3), make_detail_row(5) };
    // An empty text must still match its expected cell, and a title that starts with an equals
    // sign must stay text and not become a formula.
    rows[1].full_name = "";
    rows[1].title = "=1+1";
    // Holds characters of two, three and four bytes in UTF-8.
    rows[2].title = "Chat noir \xc3\xa9t\xc3\xa9 \xe7\x8c\xab \xf0\x9f\x90\x88";
    // Texts that a reader would take for numbers stay texts.
    rows[0].title = "2019";
    rows[0].photo_tags = "1e5";
    rows[0].description = "0012";
    rows[2].license_id = 10;
    job_result photos = make_photos(rows, 5);
    recorded_messages boxes;
    finish_download_job(photos, boxes.record());

    json workbook = read_workbook(workbook_path(photos));
    EXPECT_EQ(workbook["sheets"], json::array({ "Image Details" }));
    // Three rows and the header.
    ASSERT_EQ(workbook["rows"].size(), 4u);
    EXPECT_EQ(workbook["rows"][0], expected_header());
    // Row 0 is the header, so the first photo is at index 1.
    for (std::size_t index = 0; index < rows.size(); ++index)
        EXPECT_EQ(workbook["rows"][index + 1], expected_cells(rows[index])) << "row " << index;
    expect_no_partial_file(photos);
}

TEST(details_workbook, texts_are_kept_as_a_reader_can_show_them)
{
    const std::string replacement = "\xef\xbf\xbd";
    const std::string e_acute = "\xc3\xa9";
    const std::string cat_face = "\xf0\x9f\x90\xb1";
    // Repeats a whole string, since a character of several bytes can't be repeated with
    // std::string's count constructor.
    auto repeat = [](const std::string& piece, std::size_t count) {
        std::string text;
        for (std::size_t index = 0; index < count; ++index)
            text += piece;
        return text;
    };
    struct text_case {
        const char* name;
        // The description as it comes in, before any repair or escaping.
        std::string typed;
        // What a reader shows once it has undone the workbook's escapes, which is why escape forms
        // must come back as typed.
        std::string shown;
    };
    // The control text gives its length, 11, because it contains a zero byte that would otherwise
    // end it, and its literal is split so that a following letter isn't read as part of a hex
    // escape. Each byte of an overlong form or a surrogate gets its own replacement, a cut
    // sequence gets one. Control characters go before escaping: dropping the \x01 in "_x00\x0141_"
    // creates an escape form, which must then be escaped too.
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
    // The limit of 32,767 counts UTF-16 units: 16,383 cat faces take 32,766, and one more would
    // pass it. It also counts the escaped text: after 32,760 letters the underscore, written as
    // the seven characters _x005F_, fills it exactly, so of "_x0041_" just the underscore is
    // shown.
    scoped_working_directory directory;
    std::vector<detail_row> rows;
    // Each case gets its own row, so that one job checks them all; case 0 ends up in sheet row 1.
    for (const text_case& text : cases) {
        rows.push_back(make_detail_row(static_cast<int>(rows.size()) + 1));
        rows.back().description = text.typed;
    }
    job_result photos = make_photos(rows, rows.size());
    recorded_messages boxes;
    finish_download_job(photos, boxes.record());

    json workbook = read_workbook(workbook_path(photos));
    ASSERT_EQ(workbook["rows"].size(), cases.size() + 1);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const json& cell = workbook["rows"][index + 1][5];
        // A missing cell reads as null and can't be indexed, so it is ruled out before its type
        // and text are looked at.
        ASSERT_FALSE(cell.is_null()) << cases[index].name;
        EXPECT_EQ(cell[0], "s") << cases[index].name;
        std::string shown = cell[1];
        // Prints at most 60 bytes on a failure; EXPECT_EQ would print both texts, some of them
        // tens of thousands of characters long.
        EXPECT_TRUE(shown == cases[index].shown)
            << cases[index].name << ": " << shown.size() << " bytes shown, expected "
            << cases[index].shown.size() << ": " << shown.substr(0, 60);
    }
}

// The second job has fewer rows than the first, so a row left over from the first would show in
// the count.
TEST(details_workbook, a_second_run_replaces_the_workbook_with_only_its_rows)
{
    scoped_working_directory directory;
    recorded_messages boxes;
    finish_download_job(make_photos(make_detail_rows(3), 3), boxes.record());
    detail_row second = make_detail_row(7);
    job_result photos = make_photos({ second }, 1);
    finish_download_job(photos, boxes.record());

    json workbook = read_workbook(workbook_path(photos));
    ASSERT_EQ(workbook["rows"].size(), 2u);
    EXPECT_EQ(workbook["rows"][1], expected_cells(second));
    expect_no_partial_file(photos);
}

// No results are no failure: the workbook is still made, and zero takes the plural, "0 images".
TEST(details_workbook, a_job_without_results_writes_only_the_header)
{
    scoped_working_directory directory;
    job_result photos = make_photos({}, 0);
    recorded_messages boxes;
    captured_output output;
    finish_download_job(photos, boxes.record());

    EXPECT_EQ(
        output.standard_output(), "Downloaded 0 images of cats and saved details in Excel.\n");
    EXPECT_EQ(describe_completion(photos),
        "Downloaded 0 images of cats and saved them into the downloaded_images folder.");
    json workbook = read_workbook(workbook_path(photos));
    EXPECT_EQ(workbook["rows"], json::array({ expected_header() }));
}

// The skipped count is results less saved: 10 − 8 gives "2 images", 3 − 2 gives "1 image", and 1 −
// 1 leaves the sentence out.
TEST(details_workbook, both_messages_name_the_images_saved_and_the_box_the_skipped_ones)
{
    struct message_case {
        int saved;
        std::size_t results;
        std::string line;
        std::string box;
    };
    const std::string folder = " and saved them into the downloaded_images folder.";
    const std::string see_log = " could not be downloaded; see download_errors.log.";
    const message_case cases[] = {
        { 8, 10, "Downloaded 8 images of red/cats and saved details in Excel.\n",
            "Downloaded 8 images of red/cats" + folder + " 2 images" + see_log },
        { 1, 1, "Downloaded 1 image of red/cats and saved details in Excel.\n",
            "Downloaded 1 image of red/cats" + folder },
        { 2, 3, "Downloaded 2 images of red/cats and saved details in Excel.\n",
            "Downloaded 2 images of red/cats" + folder + " 1 image" + see_log },
    };
    for (const message_case& expected : cases) {
        // Each round starts in a folder of its own, so the file checked at the end can't be left
        // from the round before.
        scoped_working_directory directory;
        // The messages keep the term as typed; the file takes its form on disk.
        job_result photos = make_photos(make_detail_rows(expected.saved), expected.results);
        photos.request = { "red/cats", "10" };
        photos.term_on_disk = "red_cats";
        recorded_messages boxes;
        // Begins after the setup, so that the comparison sees the closing stage's output and
        // nothing else.
        captured_output output;
        finish_download_job(photos, boxes.record());

        EXPECT_EQ(output.standard_output(), expected.line);
        EXPECT_TRUE(boxes.shown.empty()) << "the caller shows the closing box";
        EXPECT_EQ(describe_completion(photos), expected.box);
        EXPECT_TRUE(std::filesystem::is_regular_file(photos.base_path / "red_cats_details.xlsx"));
    }
}

// A failure must be told by the exception alone. The line that says the details were saved may not
// be printed before the workbook is in place, so the output has to be empty.
void expect_write_failure(const job_result& photos)
{
    recorded_messages boxes;
    captured_output output;
    EXPECT_THROW(finish_download_job(photos, boxes.record()), std::runtime_error);
    EXPECT_EQ(output.standard_output(), "");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST(details_workbook, a_failed_write_raises_and_leaves_the_earlier_workbook_as_it_was)
{
    scoped_working_directory directory;
    recorded_messages boxes;
    // Written before the limit is set, as the workbook that must survive.
    job_result earlier = make_photos({ make_detail_row(1) }, 1);
    finish_download_job(earlier, boxes.record());
    // Enough rows to pass the limit of 20,000 bytes; a few would fit and nothing would fail.
    job_result photos = make_photos(make_detail_rows(500), 500);
    {
        // A full disk cuts libxlsxwriter's temporary files short, and its close still succeeds.
        scoped_file_size_limit limit(20000);
        // Called inside the block, so that the limit is lifted again before the workbook is read.
        expect_write_failure(photos);
    }
    json workbook = read_workbook(workbook_path(photos));
    // The header and the one earlier row; 501 would mean that the new workbook had taken the name.
    ASSERT_EQ(workbook["rows"].size(), 2u);
    EXPECT_EQ(workbook["rows"][1], expected_cells(make_detail_row(1)));
    expect_no_partial_file(photos);
}

TEST(details_workbook, a_workbook_that_cannot_be_put_in_place_raises)
{
    scoped_working_directory directory;
    job_result photos = make_photos(make_detail_rows(2), 2);
    std::filesystem::create_directory(workbook_path(photos));
    // With something inside, the folder can't be replaced by a file, so writing succeeds and the
    // last step fails.
    std::filesystem::create_directory(workbook_path(photos) / "inside");
    expect_write_failure(photos);
    // The failed attempt must not clear away what stands under the name.
    EXPECT_TRUE(std::filesystem::is_directory(workbook_path(photos) / "inside"));
    expect_no_partial_file(photos);

    // Now the folder itself is missing. The closing stage must raise and not make it again, which
    // would hide that the photos are gone.
    std::filesystem::remove_all(photos.base_path);
    expect_write_failure(photos);
    EXPECT_FALSE(std::filesystem::exists(photos.base_path));
}

// The file is made under a temporary name before libxlsxwriter writes it, and a failure to make
// it is told as libxlsxwriter tells one.
TEST(details_workbook, a_workbook_that_cannot_be_written_tells_why)
{
    scoped_working_directory directory;
    std::filesystem::create_directories("cats/cats_details.xlsx/inside");
    // The first target's folder doesn't exist, so the file can't even be made; the second is taken
    // by a folder with something in it, so the finished file can't take its name. Both messages
    // begin with the target's path and end with the system's reason.
    const std::pair<const char*, const char*> cases[] = {
        { "missing/cats_details.xlsx",
            "could not write the details workbook missing/cats_details.xlsx: Error creating "
            "output xlsx file. Usually a permissions error. (No such file or directory)" },
        { "cats/cats_details.xlsx",
            "could not write the details workbook cats/cats_details.xlsx: it can't be replaced: "
            "Is a directory" },
    };
    for (const auto& [target, text] : cases) {
        try {
            write_details_workbook({ make_detail_row(1) }, target);
            // Records the failure and goes on to the next case, where FAIL would leave the test.
            ADD_FAILURE() << target << ": no failure raised";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), text);
        }
    }
    // Just the folder made at the start is left, so the second failure removed its temporary file.
    EXPECT_EQ(list_files("cats"), std::vector<std::string> { "cats_details.xlsx" });
}

// The whole job: its photo loop hands its rows to the workbook, skipped photos left out.
TEST(details_workbook, a_job_ends_with_its_saved_photos_in_search_order)
{
    scoped_working_directory directory;
    fake_flickr fake;
    auto records = fake.add_standard_photos(3, make_noise_jpeg(20, 20));
    // The body is not an image, so the photo is skipped after its download and the job goes on.
    fake_image broken;
    broken.body = "no image";
    fake.set_image(
        fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]), broken);
    recorded_messages boxes;
    job_settings settings = prepare_cats_job(fake, boxes);
    captured_output output;
    std::optional<job_result> job = download_images(settings);

    json workbook = read_workbook("downloaded_images/cats/cats_details.xlsx");
    ASSERT_EQ(workbook["rows"].size(), 3u);
    // A skipped photo leaves a gap in the numbers: the second row is cats_3.jpg, since names
    // follow the place in the search and not the count of saved photos.
    EXPECT_EQ(workbook["rows"][1][0], text_cell("cats_1.jpg"));
    EXPECT_EQ(workbook["rows"][2][0], text_cell("cats_3.jpg"));
    EXPECT_EQ(workbook["rows"][2][8],
        text_cell("https://" + fake_flickr::farm_image_host(records[2])
            + fake_flickr::image_path(records[2])));
    // Must hold before the optional is read below.
    ASSERT_TRUE(job);
    EXPECT_EQ(describe_completion(*job),
        "Downloaded 2 images of cats and saved them into the downloaded_images folder. 1 image "
        "could not be downloaded; see download_errors.log.");
    EXPECT_NE(
        output.standard_output().find("Downloaded 2 images of cats and saved details in Excel."),
        std::string::npos);
}

// A details failure still ends the job, but the credits fetched before it are not lost.
TEST(details_workbook, a_job_stopped_by_a_details_failure_keeps_the_credits_before_it)
{
    // A failure at result 4 leaves three finished photos to keep; one at result 1 leaves none.
    for (int failing : { 4, 1 }) {
        scoped_working_directory directory;
        fake_flickr fake;
        auto records = fake.add_standard_photos(10, make_noise_jpeg(20, 20));
        // failing counts results from 1, the records from 0.
        fake.set_photo_info(records[failing - 1]["id"],
            json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
        recorded_messages boxes;
        job_settings settings = prepare_cats_job(fake, boxes);
        captured_output output;
        try {
            download_images(settings);
            FAIL() << "the job did not stop";
        } catch (const std::runtime_error& failure) {
            EXPECT_NE(std::string(failure.what()).find("Service currently unavailable"),
                std::string::npos);
            // The full message is checked for this case alone, as it names the three images
            // already saved.
            if (failing == 4) {
                EXPECT_EQ(describe_job_failure(failure),
                    "Stopped at result 4 of 10: Flickr's service is unavailable for now (code 105 "
                    "for a photo's details); try later. The credits of the 3 images saved before "
                    "it are in the workbook.");
            }
        }
        // That line belongs to a completed job, so it may not appear here even when a workbook was
        // written.
        EXPECT_EQ(output.standard_output().find("saved details in Excel"), std::string::npos);
        EXPECT_TRUE(boxes.shown.empty());
        const std::filesystem::path workbook = "downloaded_images/cats/cats_details.xlsx";
        if (failing == 1) {
            // With no photo finished there is nothing to credit, so no workbook is made, unlike a
            // completed job without results, which gets one with the header.
            EXPECT_FALSE(std::filesystem::exists(workbook));
            continue;
        }
        json rows = read_workbook(workbook)["rows"];
        // The header and results 1 to 3; result 4, whose details failed, has no row.
        ASSERT_EQ(rows.size(), 4u);
        for (int row = 1; row <= 3; ++row)
            EXPECT_EQ(rows[row][0], text_cell("cats_" + std::to_string(row) + ".jpg"));
    }
}

}
