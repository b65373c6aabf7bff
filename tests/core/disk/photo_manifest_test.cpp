// The manifest beside the workbook, read back as programs read it.
#include "core/disk/photo_manifest.h"

#include "core/job/download_job.h"
#include "core/platform/sha256.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Names the suite for tests that run a whole job; those built from plain rows use
// photo_manifest_text, since gtest does not let TEST and TEST_F share one suite name.
class photo_manifest : public job_on_fake_flickr { };

// The value of a workbook cell as text, as the manifest gives it.
std::string read_cell_text(const json& cell)
{
    // A null cell has no value to index and matches an empty field. Any other cell has its value
    // in second place, and dump turns a number 4 into the text 4 that a manifest field holds.
    if (cell.is_null())
        return "";
    return cell[1].is_string() ? cell[1].get<std::string>() : cell[1].dump();
}

TEST_F(photo_manifest, reads_back_as_the_workbook_holds_each_value_with_each_files_hash)
{
    const std::vector<json> records = fake.add_standard_photos(3, jpeg);
    // Quotes, commas, line breaks and a character outside the BMP: each must survive the quoting.
    const std::vector<std::string> titles = { "He said \"hi\", then left",
        "line one\r\nline two\nthree", "Chat \xf0\x9f\x90\x88, \"noir\"" };
    for (std::size_t index = 0; index < records.size(); ++index) {
        json info = fake.photo_info(records[index]["id"]);
        info["photo"]["title"]["_content"] = titles[index];
        fake.set_photo_info(records[index]["id"], info);
    }
    const std::string owner = records[1]["owner"];
    json person = fake.person_info(owner);
    person["person"]["realname"]["_content"] = "Smith, \"Jo\"";
    fake.set_person_info(owner, person);
    request.per_page_text = "3";
    ASSERT_TRUE(download_images(make_settings()));

    const fs::path folder = "downloaded_images/cats";
    const json csv = read_csv_file(folder / "cats_photos.csv");
    const json workbook = read_workbook(folder / "cats_details.xlsx")["rows"];
    // A header and three photos: the line breaks in the second title must not split its row. The
    // check is an ASSERT because the lines below index these rows.
    ASSERT_EQ(csv.size(), 4u);
    EXPECT_EQ(csv[0],
        json({ "photo_id", "file_name", "sha256", "bytes", "width", "height", "size_fetched",
            "image_url", "photo_page", "owner_id", "username", "real_name", "license_id",
            "license_name", "license_deed_url", "title", "tags", "saved_at", "description" }));
    // The manifest's columns as the workbook's columns hold them.
    const std::pair<int, int> same_values[] = { { 1, 0 }, { 10, 1 }, { 11, 2 }, { 15, 4 },
        { 16, 6 }, { 8, 7 }, { 7, 8 }, { 12, 9 }, { 13, 10 }, { 18, 5 } };
    // Row 0 is the header. Each pair above gives the manifest's column first and the workbook's
    // cell second: { 15, 4 } sets the title in csv[row][15] against workbook[row][4].
    for (std::size_t row = 1; row < csv.size(); ++row) {
        SCOPED_TRACE(row);
        for (const auto& [column, cell] : same_values)
            EXPECT_EQ(csv[row][column].get<std::string>(), read_cell_text(workbook[row][cell]))
                << csv[0][column];
        EXPECT_EQ(csv[row][0], records[row - 1]["id"]);
        EXPECT_EQ(csv[row][9], records[row - 1]["owner"]);
        // The file is the one the row itself names, so the hash and the size must be those of the
        // bytes on disk.
        const std::string bytes = read_whole_file(folder / csv[row][1].get<std::string>());
        EXPECT_EQ(csv[row][2], hash_sha256(bytes));
        EXPECT_EQ(csv[row][3], std::to_string(bytes.size()));
        EXPECT_EQ(csv[row][4], "40");
        EXPECT_EQ(csv[row][5], "30");
        EXPECT_EQ(csv[row][6], "500");
        EXPECT_EQ(csv[row][14], "https://creativecommons.org/licenses/by/2.0/");
        EXPECT_TRUE(std::regex_match(
            csv[row][17].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
            << csv[row][17];
    }
    // Agreement with the workbook would not show a change made to both, so these texts are also
    // held against what the fake was given. Photo records[1] is row 2, after the header.
    EXPECT_EQ(csv[2][15], titles[1]);
    EXPECT_EQ(csv[3][15], titles[2]);
    EXPECT_EQ(csv[2][11], "Smith, \"Jo\"");
}

TEST(photo_manifest_text, quotes_only_what_needs_it_and_ends_rows_with_crlf)
{
    detail_row row;
    row.img_name = "cats_1.jpg";
    row.title = "a \"b\", c";
    row.license_name = "Unknown";
    row.license_id = 99;
    saved_file file;
    file.photo_id = "7";
    const std::string text = build_photo_manifest({ row }, { file });
    const std::string second = text.substr(text.find("\r\n") + 2);
    // Only the title holds a quote or a comma, so it alone is quoted, with its inner quotes
    // doubled. Texts left unset give empty fields, while unset numbers are still written: 0 for
    // bytes, width and height, 500 for size_fetched.
    EXPECT_EQ(second, "7,cats_1.jpg,,0,0,0,500,,,,,,99,Unknown,,\"a \"\"b\"\", c\",,,\r\n");
}

// The file is written a block of rows at a time: a manifest of many blocks holds the same bytes
// as its text, the last block and a row past the files' facts among them.
TEST(photo_manifest_text, the_file_written_in_blocks_holds_the_text_whole)
{
    scoped_working_directory directory;
    std::vector<detail_row> rows;
    std::vector<saved_file> files;
    for (int position = 1; position <= 1500; ++position) {
        detail_row row;
        row.img_name = "cats_" + std::to_string(position) + ".jpg";
        row.title = "a \"cat\", number " + std::to_string(position);
        // Lengths run from 0 to 96 and start again, so that the ends of blocks fall at different
        // places within the rows.
        row.description = std::string(static_cast<std::size_t>(position % 97), 'd');
        rows.push_back(row);
        saved_file file;
        file.photo_id = std::to_string(position);
        // The 1,500th row gets no entry, which leaves files one shorter than rows; both ways of
        // writing must still give that row.
        if (position < 1500)
            files.push_back(file);
    }
    write_photo_manifest(rows, files, "cats_photos.csv");
    const std::string text = build_photo_manifest(rows, files);
    ASSERT_GT(text.size(), 2u * 64 * 1024);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long texts on a failure.
    EXPECT_TRUE(read_whole_file("cats_photos.csv") == text);
}

// What a job that goes on with an earlier one reads back is what the earlier one wrote, whatever
// its texts hold.
TEST(photo_manifest_text, reads_back_every_value_it_wrote)
{
    detail_row row;
    row.img_name = "cats_12.jpg";
    row.user_name = "Jo, \"the cat\"";
    row.full_name = "\xf0\x9f\x90\x88 Smith";
    row.title = "line one\r\nline two\nthree\r";
    row.description = "said \"\"hi\"\", then ,";
    row.photo_tags = "cat, black";
    row.flickr_url = "https://www.flickr.com/photos/o/7/";
    row.img_url = "https://live.staticflickr.com/65535/7_ab12_z.jpg";
    row.license_id = 4;
    row.license_name = "Attribution License";
    saved_file file { .photo_id = "7",
        .owner_id = "12@N01",
        .sha256 = std::string(64, 'a'),
        .bytes = 1234,
        .width = 640,
        .height = 480,
        .size_fetched = 640,
        .saved_at = "2026-01-04T05:12:33Z" };
    // The same photo goes in twice and the last one is examined, so the first row's quotes and
    // line breaks must be read to their exact end for the second to come out right.
    const std::optional<std::vector<listed_photo>> read
        = read_photo_manifest(build_photo_manifest({ row, row }, { file, file }));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    const listed_photo& photo = read->back();
    // The first pair names its type so that the braced ones after it can convert to it; pointers
    // spare a copy of each text.
    for (const auto& [got, wrote] : { std::pair { &photo.row.img_name, &row.img_name },
             { &photo.row.user_name, &row.user_name }, { &photo.row.full_name, &row.full_name },
             { &photo.row.title, &row.title }, { &photo.row.description, &row.description },
             { &photo.row.photo_tags, &row.photo_tags }, { &photo.row.flickr_url, &row.flickr_url },
             { &photo.row.img_url, &row.img_url }, { &photo.row.license_name, &row.license_name },
             { &photo.file.photo_id, &file.photo_id }, { &photo.file.owner_id, &file.owner_id },
             { &photo.file.sha256, &file.sha256 }, { &photo.file.saved_at, &file.saved_at } })
        EXPECT_EQ(*got, *wrote);
    EXPECT_EQ(photo.row.license_id, 4);
    EXPECT_EQ(photo.file.bytes, 1234u);
    EXPECT_EQ(photo.file.width, 640);
    EXPECT_EQ(photo.file.height, 480);
    EXPECT_EQ(photo.file.size_fetched, 640);
    // The link was set in neither struct: the manifest gives it for licence 4, and it comes back
    // beside row and file.
    EXPECT_EQ(photo.license_deed_url, "https://creativecommons.org/licenses/by/2.0/");
}

// A text that is no manifest of this program's is not read at all, so that a job never keeps a
// photo on the word of a file it did not write.
TEST(photo_manifest_text, refuses_what_is_no_manifest_and_reads_one_without_descriptions)
{
    const std::string header
        = "photo_id,file_name,sha256,bytes,width,height,size_fetched,image_url,photo_page,"
          "owner_id,username,real_name,license_id,license_name,license_deed_url,title,tags,"
          "saved_at";
    // Eighteen fields for the header's eighteen columns. The single letters show a value read from
    // the wrong column: the title, the sixteenth, is t.
    const std::string row = "7,cats_1.jpg,aa,10,4,3,500,u,p,o,n,r,4,L,d,t,g,s";
    const std::optional<std::vector<listed_photo>> older
        = read_photo_manifest(header + "\r\n" + row + "\r\n");
    ASSERT_TRUE(older);
    ASSERT_EQ(older->size(), 1u);
    EXPECT_EQ(older->front().row.title, "t");
    EXPECT_EQ(older->front().row.description, "");

    // The cases from the third on alter the text read above. The fourth opens a quote before the
    // last field's s and never closes it, and the fifth starts its row with "7"x. In the seventh,
    // substr(18) goes on just after the 10, so that bytes reads -10 and the field count stays
    // right.
    const std::pair<const char*, std::string> refused[] = {
        { "empty", "" },
        { "another header", "id," + header.substr(3) + "\r\n" },
        { "a row of another length", header + "\r\n" + row + ",x\r\n" },
        { "a quote left open", header + "\r\n" + row.substr(0, row.size() - 1) + "\"s\r\n" },
        { "text after a closing quote", header + "\r\n\"7\"x" + row.substr(1) + "\r\n" },
        { "a quote inside a bare field", header + "\r\n7\"," + row.substr(2) + "\r\n" },
        { "bytes that are no number", header + "\r\n7,cats_1.jpg,aa,-10" + row.substr(18) },
        { "a blank line", header + "\r\n\r\n" + row + "\r\n" },
    };
    for (const auto& [name, text] : refused)
        EXPECT_FALSE(read_photo_manifest(text)) << name;
}

}
