/*
 * Runs the image download job against a fake Flickr and checks what it leaves behind: files in a
 * working directory, printed lines, the error log, the returned outcome and the requests sent. A
 * test shapes the fake's replies first, runs the job, then reads these traces back. Tests that go
 * through run_job look at the photo loop, whose output ends without the Excel line; those that
 * call download_images also get the closing stage, which writes the workbook and the credits page.
 * Paths are relative, so what an earlier run left under downloaded_images is input to the next
 * one, and loops over cases clear it or change directory first. Two kinds of trouble are told
 * apart throughout: a bad photo is logged and skipped, while a failed search or details call ends
 * the job with an exception.
 */
#include "core/job/download_job.h"

#include "core/disk/cell_text.h"
#include "core/disk/credentials_store.h"
#include "core/disk/credits_page.h"
#include "core/disk/error_log.h"
#include "core/flickr/flickr_client.h"
#include "core/job/user_messages.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/store_database.h"
#include "support/test_environment.h"
#include "support/test_images.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Adds nothing to the base fixture, which supplies the fake, request, messages, jpeg and the
// captured output used below; it gives the suite its name and is the base for the parameterised
// fixture further down.
class download_job : public job_on_fake_flickr { };

TEST_F(download_job, zero_results_make_the_folder_and_end_normally)
{
    // A search that succeeds with no results still makes the folder, unlike a refused search,
    // which leaves no downloaded_images at all.
    fake.set_search_reply(fake_flickr::make_search_reply({}));
    auto outcome = run_job();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(fs::is_directory("downloaded_images/cats"));
    // Only the job file and the manifest, which every job writes as it starts.
    EXPECT_EQ(list_files("downloaded_images/cats"),
        std::vector<std::string>({ "cats_job.json", "cats_photos.csv" }));
    // The outcome is present but empty. An absent outcome means something else: the job could not
    // start for want of credentials.
    EXPECT_EQ(outcome->result_count, 0u);
    EXPECT_TRUE(outcome->image_details.empty());
    EXPECT_EQ(standard_output, "Downloading images...\n");
}

TEST_F(download_job, an_undecodable_photo_is_logged_and_skipped)
{
    auto records = fake.add_standard_photos(3, jpeg);
    // Only result 2 gets a body that can't be decoded; results 1 and 3 keep the good JPEG, so a
    // wrong skip or a shifted number would show in the file names.
    fake.set_image(fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]),
        make_image("not an image at all"));
    auto outcome = run_job();
    ASSERT_TRUE(outcome);

    // File numbers follow the position in the search, so skipping result 2 leaves a gap: cats_1
    // and cats_3, not cats_1 and cats_2.
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        (std::vector<std::string> { "cats_1.jpg", "cats_3.jpg" }));
    EXPECT_EQ(read_whole_file("downloaded_images/cats/cats_1.jpg"), jpeg);
    // The printed number is one more than the photos saved so far, not the search position. Result
    // 1 prints 1, result 2 prints 2 and fails, and result 3 prints 2 again because only one photo
    // has been saved by then.
    EXPECT_EQ(standard_output,
        "Downloading images...\nDownloading Image - 1\nDownloading Image - 2\n"
        "Downloading Image - 2\n");
    std::string log = log_text();
    std::string second_url = "https://" + fake_flickr::farm_image_host(records[1])
        + fake_flickr::image_path(records[1]);
    EXPECT_EQ(count_occurrences(log, " - ERROR - "), 1) << log;
    EXPECT_NE(
        log.find(" - ERROR - Unexpected error with image " + second_url + ": "), std::string::npos)
        << log;
    EXPECT_NE(log.find("stage: decode"), std::string::npos) << log;
    // A log record runs over several lines, so its first line is cut out before matching; the
    // pattern stops at the first line break. The timestamp must have a comma before its three
    // digits of milliseconds.
    std::smatch first_line;
    ASSERT_TRUE(std::regex_search(log, first_line, std::regex("^[^\n]*")));
    EXPECT_TRUE(std::regex_match(first_line.str(),
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ERROR - Unexpected error with image )"
                   "https://\\S+: .+")))
        << log;
    ASSERT_EQ(outcome->image_details.size(), 2u);
    EXPECT_EQ(outcome->image_details[0].img_name, "cats_1.jpg");
    EXPECT_EQ(outcome->image_details[1].img_name, "cats_3.jpg");
    // Nothing but the credentials and the job's own requests reached the fake.
    EXPECT_EQ(requests_for("flickr.photos.getInfo").size(), 2u);
    // Two calls for three results: a photo whose image fails to decode has no details requested,
    // neither its own nor its owner's.
    EXPECT_EQ(requests_for("flickr.people.getInfo").size(), 2u);
}

// The rows wait in memory until the workbook is written, so a hostile reply's long texts must
// cost a cell's worth each, however long they are, and still make the cells they would have made.
TEST_F(download_job, a_long_text_is_kept_only_as_far_as_its_cell_shows)
{
    auto records = fake.add_standard_photos(2, jpeg, 5);
    std::string id = records[1]["id"];
    std::string owner = records[1]["owner"];
    // 3 MiB is 3,145,728 bytes, far above the 131,096 bytes allowed below, so a row that held on
    // to the served text would fail clearly.
    const std::string long_ascii(3 * 1024 * 1024, 'd');
    std::string long_wide;
    // Each round adds one character of four UTF-8 bytes, 400,000 bytes in all. A cut that counted
    // bytes as characters, or split a character, would give a different cell from the one the full
    // text makes.
    for (int index = 0; index < 100000; ++index)
        long_wide += "\xf0\x9f\x90\xb1";
    json info = fake.photo_info(id);
    // Each text that reaches the row from a reply is made long here: four from the photo's details
    // and two from its owner's.
    info["photo"]["description"]["_content"] = long_ascii;
    info["photo"]["title"]["_content"] = long_wide;
    info["photo"]["tags"]["tag"] = json::array({ { { "_content", long_ascii } } });
    info["photo"]["urls"]["url"][0]["_content"] = "https://www.flickr.com/photos/x/" + long_ascii;
    fake.set_photo_info(id, info);
    json person = fake.person_info(owner);
    person["person"]["username"]["_content"] = long_wide;
    person["person"]["realname"]["_content"] = long_ascii;
    fake.set_person_info(owner, person);

    auto outcome = run_job();
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->image_details.size(), 2u);
    const detail_row& row = outcome->image_details[1];
    const std::string full_url = info["photo"]["urls"]["url"][0]["_content"];
    // Pairs what the row kept with what the fake served, so the same two checks run on each of the
    // six texts.
    const std::pair<const std::string*, std::string> kept_and_served[] = {
        { &row.description, long_ascii },
        { &row.title, long_wide },
        { &row.photo_tags, long_ascii },
        { &row.flickr_url, full_url },
        { &row.user_name, long_wide },
        { &row.full_name, long_ascii },
    };
    for (const auto& [kept, served] : kept_and_served) {
        // 32,767 is the most characters an Excel cell holds, and a UTF-8 character takes at most
        // four bytes. The bound is 4 * 32,774 = 131,096 bytes.
        EXPECT_LE(kept->size(), 4u * (32767 + 7));
        // The shortened text must give the same cell as the whole one, so cutting early may not
        // change what the workbook shows. Comparing inside EXPECT_TRUE keeps a failure from
        // printing megabytes of text.
        EXPECT_TRUE(convert_to_cell_text(*kept) == convert_to_cell_text(served));
    }
    // The snippet is built around the long page address, so it needs a bound of its own.
    EXPECT_LE(row.embed_code.size(), 4u * (32767 + 7));
    // The opening of the snippet up to the address is 34 characters. The next 100 are the 32 of
    // the address before its long tail and 68 letters d, which shows that the start survives the
    // cut.
    EXPECT_EQ(row.embed_code.substr(0, 34 + 100),
        ("<a data-flickr-embed=\"true\" href=\"" + full_url).substr(0, 134));
    // The other photo has a description of ordinary length, which must come through unchanged.
    EXPECT_EQ(outcome->image_details[0].description,
        fake.photo_info(records[0]["id"])["photo"]["description"]["_content"].get<std::string>());
}

TEST_F(download_job, a_saved_photo_gets_its_full_detail_row)
{
    // The 5 passed here returns in the expected image address below, which starts with farm5.
    auto records = fake.add_standard_photos(1, jpeg, 5);
    std::string id = records[0]["id"];
    std::string owner = records[0]["owner"];
    json info = fake.photo_info(id);
    // Flickr's reply carries the licence as text; the row must hold the number 11 and the name
    // that belongs to it.
    info["photo"]["license"] = "11";
    info["photo"]["title"]["_content"] = "Sleepy";
    // The raw and _content spellings differ in case, so the expected "cat, kitten" shows that tags
    // are taken from _content and joined with a comma and a blank.
    info["photo"]["tags"]["tag"] = json::parse(R"([{"raw":"Cat","_content":"cat"},
        {"raw":"Kitten","_content":"kitten"}])");
    fake.set_photo_info(id, info);
    json person = fake.person_info(owner);
    // An owner without a real name is an ordinary reply, not a failure: the row gets N/A and the
    // job goes on.
    person["person"].erase("realname");
    fake.set_person_info(owner, person);

    auto outcome = run_job();
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->image_details.size(), 1u);
    const detail_row& row = outcome->image_details[0];
    std::string path = fake_flickr::image_path(records[0]);
    EXPECT_EQ(row.img_name, "cats_1.jpg");
    EXPECT_EQ(row.user_name, person["person"]["username"]["_content"].get<std::string>());
    EXPECT_EQ(row.full_name, "N/A");
    EXPECT_EQ(row.user_url, "https://www.flickr.com/people/" + owner + "/");
    EXPECT_EQ(row.title, "Sleepy");
    EXPECT_EQ(row.description, info["photo"]["description"]["_content"].get<std::string>());
    EXPECT_EQ(row.photo_tags, "cat, kitten");
    EXPECT_EQ(row.flickr_url, info["photo"]["urls"]["url"][0]["_content"].get<std::string>());
    // The same photo has two addresses: the row's image address names the farm host, while the
    // snippet's src names live.staticflickr.com with the same path.
    EXPECT_EQ(row.img_url, "https://farm5.staticflickr.com" + path);
    EXPECT_EQ(row.license_id, 11);
    EXPECT_EQ(row.license_name, "Attribution 4.0 International");
    // The snippet's title and alt hold the search term, not the photo's own title, which is Sleepy
    // here.
    EXPECT_NE(row.embed_code.find("title=\"cats\""), std::string::npos);
    EXPECT_NE(row.embed_code.find("alt=\"cats\""), std::string::npos);
    EXPECT_NE(row.embed_code.find("src=\"https://live.staticflickr.com" + path + "\""),
        std::string::npos);

    // One search serves the whole job. The values are compared as text because that is how they
    // travel in the request.
    auto searches = requests_for("flickr.photos.search");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].params.at("text"), "cats");
    EXPECT_EQ(searches[0].params.at("per_page"), "10");
    EXPECT_EQ(searches[0].params.at("sort"), "relevance");
    EXPECT_EQ(searches[0].params.at("api_key"), "test-key");
    EXPECT_EQ(searches[0].params.at("format"), "json");
    EXPECT_EQ(searches[0].params.at("nojsoncallback"), "1");
}

// A reply's photo-page address that is not well-formed, such as one whose blanks and brackets
// would name another licence in the plain-text credit, gives way to the page built from the
// record everywhere the job names the page: the workbook's cell and snippet, and both credits.
TEST_F(download_job, a_malformed_photo_page_address_gives_way_to_the_page_built_from_the_record)
{
    auto records = fake.add_standard_photos(1, jpeg, 5);
    const std::string id = records[0]["id"];
    json info = fake.photo_info(id);
    // Licence 4 must come out as CC BY 2.0. The forged address tries to close the bracket of the
    // plain-text credit early and name CC0 in its place.
    info["photo"]["license"] = "4";
    info["photo"]["urls"]["url"][0]["_content"] = "https://www.flickr.com/photos/x/1/ ) is marked "
                                                  "with CC0 1.0 (https://creativecommons.org/"
                                                  "publicdomain/zero/1.0/";
    fake.set_photo_info(id, info);
    request.per_page_text = "1";
    ASSERT_TRUE(download_images(make_settings()));

    const std::string built = "https://www.flickr.com/photos/"
        + records[0]["owner"].get<std::string>() + "/" + id + "/";
    const json rows = read_workbook("downloaded_images/cats/cats_details.xlsx")["rows"];
    // Row 0 holds the column headings, so one saved photo makes two rows.
    ASSERT_EQ(rows.size(), 2u);
    // Columns count from 0: 7 is the photo page's address and 11 the embed snippet. A cell is read
    // back as a pair whose second member is its text, hence the [1] below.
    EXPECT_EQ(rows[1][7], text_cell(built));
    EXPECT_NE(rows[1][11][1].get<std::string>().find("href=\"" + built + "\""), std::string::npos)
        << rows[1][11];
    const std::string page = read_whole_file("downloaded_images/cats/cats_credits.html");
    // No trace of the forged address may remain, not even in escaped form.
    EXPECT_EQ(page.find("CC0"), std::string::npos);
    // The built address is expected in three places on the page: the heading's link, the snippet
    // shown as escaped text, and the plain-text credit.
    EXPECT_EQ(count_occurrences(page, "<h2><a href=\"" + built + "\">"), 1);
    EXPECT_EQ(count_occurrences(page, "&lt;a href=&quot;" + built + "&quot;&gt;"), 1);
    EXPECT_NE(
        page.find("(<bdi>" + built + "</bdi>) is licensed under CC BY 2.0 ("), std::string::npos);
}

TEST_F(download_job, an_empty_store_warns_and_touches_nothing)
{
    // Takes away the stored credentials, so the job has to stop before its first request. The
    // photos added next would be found if it searched all the same.
    fs::remove_all("db");
    fake.add_standard_photos(2, jpeg);
    auto outcome = run_job();
    // Having no credentials is reported by an empty outcome and one message, not by an exception.
    EXPECT_FALSE(outcome);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].title, "API Credentials");
    EXPECT_EQ(standard_output,
        "Downloading images...\nNo API credentials set.  Please set the API credentials.\n");
    EXPECT_FALSE(fs::exists("downloaded_images"));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(download_job, first_read_creates_a_private_store_and_warns)
{
    // As in a working directory where the program never ran.
    fs::remove_all("db");
    // Uses its own messages and output and a bare job_settings instead of the fixture's helpers,
    // so nothing here gives the job credentials or a transport.
    recorded_messages boxes;
    captured_output output;
    job_settings settings;
    settings.reporter = boxes.record();
    EXPECT_FALSE(download_images_without_closing(settings));
    EXPECT_EQ(output.standard_output(),
        "Downloading images...\nNo API credentials set.  Please set the API credentials.\n");
    // Looking for credentials makes the store but puts nothing into it, so a second read finds
    // none either.
    EXPECT_EQ(load_stored_credentials(), std::nullopt);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "API Credentials");
    EXPECT_EQ(boxes.shown[0].text,
        "Please set the API credentials with Set Flickr Key, then press START again.");
    // The word struct is needed because stat is also the name of a function, which hides the type.
    struct stat status { };
    ASSERT_EQ(::stat("db/license.db", &status), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 lets the owner read and
    // write, and nobody else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Reads the table past the store's own code: the query succeeds, so the table exists, and it
    // has no rows.
    EXPECT_TRUE(read_column_directly("SELECT id FROM api_credentials").empty());
}

// Each of a photo's two details calls ends the job when it fails, and each is named by the
// status line.
struct details_method {
    // Doubles as the value that set_failing_reply compares to choose which of the two replies to
    // replace.
    const char* method;
    // GoogleTest allows only letters, digits and underscores in the name of a parameterised test,
    // so the dotted method name can't serve.
    const char* test_name;
    // The call's parameter, naming the photo or its owner by the search record's member.
    const char* parameter;
    // The record's id goes with photo_id and its owner with user_id; name_failing_value reads this
    // member to find the value that singles out the failing call.
    const char* record_member;
    // How the status line names the call.
    const char* named;
    // The calls made when one transfer at a time goes out and this call of the fourth photo
    // fails: a photo's people.getInfo goes out after its getInfo.
    std::size_t info_calls_one_at_a_time;
    std::size_t person_calls_one_at_a_time;
};

// The last two numbers follow from the order of calls. If photo 4's own details fail, its owner is
// never asked for: 4 and 3 calls. If the owner's details fail, both have been asked for: 4 and 4.
const details_method details_methods[] = {
    { "flickr.photos.getInfo", "photos_getInfo", "photo_id", "id", "a photo's details", 4, 3 },
    { "flickr.people.getInfo", "people_getInfo", "user_id", "owner", "an owner's details", 4, 4 },
};

// Without this GoogleTest would print the parameter as raw bytes. It is found through the
// argument's type, so it has to stay in the same namespace as details_method.
void PrintTo(const details_method& method, std::ostream* out) { *out << method.method; }

// Runs each TEST_P below once for each of the two calls. It derives from download_job, so those
// tests have the same fake and helpers as the others.
class details_failure : public download_job, public ::testing::WithParamInterface<details_method> {
protected:
    // Answers the failing call for this search result with the reply.
    void set_failing_reply(const json& record, const json& reply)
    {
        const std::string named_by = name_failing_value(record);
        // Wrapping the literal in std::string makes this compare characters; two const char
        // pointers would be compared by address.
        if (GetParam().method == std::string("flickr.photos.getInfo"))
            fake.set_photo_info(named_by, reply);
        else
            fake.set_person_info(named_by, reply);
    }

    // The failing call's parameter value for this search result.
    std::string name_failing_value(const json& record)
    {
        return record[GetParam().record_member].get<std::string>();
    }
};

// The function gives each instance a readable ending, so a test is listed as
// both_calls/details_failure, then its own name, then photos_getInfo or people_getInfo.
INSTANTIATE_TEST_SUITE_P(both_calls, details_failure, ::testing::ValuesIn(details_methods),
    [](const ::testing::TestParamInfo<details_method>& info) { return info.param.test_name; });

TEST_P(details_failure, a_details_failure_ends_the_job_after_that_photo_is_saved)
{
    auto records = fake.add_standard_photos(10, jpeg);
    // Index 3 is result 4. The raw string needs the json delimiter because the message ends in a
    // bracket followed by a quote, which would end a plain raw string there.
    set_failing_reply(records[3],
        json::parse(
            R"json({"stat":"fail","code":1,"message":"Photo \"x\" not found (invalid ID)"})json"));
    // One transfer at a time, the job asks for nothing past the failure. Overlapped, the calls
    // for later photos may already have gone out, at most 15 of them, and nothing of theirs is
    // written.
    for (int in_flight : { 1, 16 }) {
        SCOPED_TRACE(in_flight);
        // Both passes share one working directory. Without this the second would find the first
        // one's photos and credits, and without clearing the requests its counts would add up over
        // both.
        fs::remove_all("downloaded_images");
        fake.clear_requests();
        job_settings settings = make_settings();
        settings.transport.transfers_in_flight = in_flight;
        try {
            // Lives inside the try, so the capture has ended by the time the handler makes its
            // checks.
            captured_output output;
            download_images(settings);
            FAIL() << "the job did not fail";
        } catch (const job_stopped& stopped) {
            // Four photos are on disk but only three have credits: result 4's image was put in
            // place before its details were refused. The same 3 appears in the message.
            EXPECT_EQ(stopped.credits_kept, 3u);
            EXPECT_EQ(describe_job_failure(stopped),
                std::string("Stopped at result 4 of 10: Flickr refused ") + GetParam().named
                    + ": Photo \"x\" not found (invalid ID) (code 1). The credits of the 3 "
                      "images saved before it are in the workbook.");
        }
        // The closing stage runs for a stopped job too, so the workbook and the page are there
        // beside the photos.
        EXPECT_EQ(list_files("downloaded_images/cats"),
            (std::vector<std::string> { "cats_1.jpg", "cats_2.jpg", "cats_3.jpg", "cats_4.jpg",
                "cats_credits.html", "cats_details.xlsx", "cats_job.json", "cats_photos.csv" }));
        std::size_t info_calls = requests_for("flickr.photos.getInfo").size();
        std::size_t person_calls = requests_for("flickr.people.getInfo").size();
        // Exact counts hold only when one transfer goes out at a time. With 16 in flight the calls
        // for later photos vary with timing, so only their upper bound and the smallest possible
        // totals can be checked.
        if (in_flight == 1) {
            EXPECT_EQ(image_requests().size(), 4u);
            EXPECT_EQ(info_calls, GetParam().info_calls_one_at_a_time);
            EXPECT_EQ(person_calls, GetParam().person_calls_one_at_a_time);
        } else {
            EXPECT_LE(count_calls_past(fake, records, 4), 15u);
            EXPECT_GE(info_calls, GetParam().info_calls_one_at_a_time);
            EXPECT_GE(person_calls, GetParam().person_calls_one_at_a_time);
        }
    }
    // A details failure travels as an exception and leaves no record in the error log, which is
    // for photos that were skipped.
    EXPECT_EQ(log_text(), "");
}

// While the failing photo's reply is held, the later photos race ahead as far as the job lets
// them: their calls go out until the bound, and none past it.
TEST_P(details_failure, calls_for_later_photos_stop_at_15_while_a_failing_reply_is_held)
{
    auto records = fake.add_standard_photos(40, jpeg);
    // There must be more results than the bound lets through: 36 follow the failing one, so a job
    // without a limit would go well past 15 calls.
    request.per_page_text = "40";
    set_failing_reply(records[3],
        json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
    // Holds back only the reply whose parameter names result 4, for two seconds, which leaves the
    // others time to run ahead.
    fake.hold_replies(
        GetParam().parameter, name_failing_value(records[3]), std::chrono::milliseconds(2000));
    EXPECT_THROW(run_job(), std::runtime_error);

    const std::size_t later_calls = count_calls_past(fake, records, 4);
    // Transfers overlap, so the exact number depends on timing; 12 is close enough to 15 to show
    // that the limit was reached for.
    EXPECT_LE(later_calls, 15u);
    // Otherwise the bound was never put to the test.
    EXPECT_GE(later_calls, 12u) << "the later photos did not race ahead";
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        (std::vector<std::string> { "cats_1.jpg", "cats_2.jpg", "cats_3.jpg", "cats_4.jpg" }));
}

TEST_F(download_job, the_status_code_never_decides_only_the_body_does)
{
    auto records = fake.add_standard_photos(2, jpeg);
    // The two replies share the status 404 and differ only in the body: result 1 is a page of HTML
    // and is skipped, result 2 is a real JPEG and is saved.
    fake.set_image(fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]),
        make_image("<html>Not Found</html>", 404, "text/html"));
    fake.set_image(fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]),
        make_image(jpeg, 404));
    auto outcome = run_job();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        std::vector<std::string> { "cats_2.jpg" });
    EXPECT_NE(log_text().find("Unexpected error with image https://"), std::string::npos);
}

TEST_F(download_job, bodies_are_checked_and_converted_before_they_are_saved)
{
    auto records = fake.add_standard_photos(2, jpeg);
    // Cutting off the last 200 bytes leaves a JPEG with a good beginning. It must be refused, so
    // looking at the first bytes alone is not enough.
    fake.set_image(fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]),
        make_image(jpeg.substr(0, jpeg.size() - 200)));
    // A PNG with transparency is a proper image in another format: it is converted, not skipped.
    fake.set_image(fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]),
        make_image(make_rgba_png(20, 10), 200, "image/png"));
    auto outcome = run_job();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        std::vector<std::string> { "cats_2.jpg" });
    // FF D8 FF is how a JPEG file begins, so the PNG was re-encoded and not just stored under a
    // .jpg name.
    EXPECT_EQ(read_whole_file("downloaded_images/cats/cats_2.jpg").substr(0, 3), "\xff\xd8\xff");
    EXPECT_EQ(count_occurrences(log_text(), "Unexpected error with image"), 1);
}

TEST_F(download_job, jpegs_with_metadata_are_saved_byte_for_byte)
{
    // A JPEG that passes the check must be written as it was received. Encoding it again would
    // lose its metadata and change the bytes.
    const auto jpegs = make_jpegs_with_metadata(40, 30);
    auto records = fake.add_standard_photos(static_cast<int>(jpegs.size()), jpeg);
    for (std::size_t index = 0; index < jpegs.size(); ++index)
        fake.set_image(fake_flickr::farm_image_host(records[index]),
            fake_flickr::image_path(records[index]), make_image(jpegs[index].bytes));
    ASSERT_TRUE(run_job());
    // The records count from 0 and the files from 1, so the image at index 0 is expected in
    // cats_1.jpg.
    for (std::size_t index = 0; index < jpegs.size(); ++index)
        EXPECT_EQ(
            read_whole_file("downloaded_images/cats/cats_" + std::to_string(index + 1) + ".jpg"),
            jpegs[index].bytes)
            << jpegs[index].name;
}

TEST_F(download_job, a_photo_cut_short_by_a_full_disk_leaves_no_file_and_the_job_goes_on)
{
    const std::string large = make_noise_jpeg(600, 400);
    // The limit applies to each file by itself. At 16,384 bytes the small JPEG fits, while the
    // large one, more than twice that, is cut off in the middle of its write.
    const rlim_t limit = 16 * 1024;
    ASSERT_GT(large.size(), 2 * limit);
    ASSERT_LT(jpeg.size(), limit);
    auto records = fake.add_standard_photos(3, jpeg);
    fake.set_image(fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]),
        make_image(large));
    std::optional<job_outcome> outcome;
    {
        // The inner braces end the limit before the checks, and the outcome is declared outside
        // them so that it outlives the limit.
        scoped_file_size_limit full_disk(limit);
        outcome = run_job();
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->image_details.size(), 2u);
    // Neither a shortened cats_2.jpg nor a leftover of its write may remain, and result 3 is still
    // saved in full.
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        (std::vector<std::string> { "cats_1.jpg", "cats_3.jpg" }));
    EXPECT_EQ(read_whole_file("downloaded_images/cats/cats_3.jpg"), jpeg);
    EXPECT_EQ(count_occurrences(log_text(), fake_flickr::image_path(records[1])), 1) << log_text();
}

// Only a body that is no image is told beside the image host's status; a photo that was checked
// and then could not be written is not.
TEST_F(download_job, a_body_that_is_no_image_is_logged_beside_the_hosts_status)
{
    const std::string large = make_noise_jpeg(600, 400);
    const rlim_t limit = 16 * 1024;
    ASSERT_GT(large.size(), 2 * limit);
    auto records = fake.add_standard_photos(2, jpeg);
    // Both images are answered with 404. Result 1 fails because its body is no image; result 2 is
    // a good image that is too large to write.
    fake.set_image(fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]),
        make_image("<html>Not Found</html>", 404, "text/html"));
    fake.set_image(fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]),
        make_image(large, 404));
    {
        scoped_file_size_limit full_disk(limit);
        ASSERT_TRUE(run_job());
    }
    const std::string log = log_text();
    // The heading of the second photo's record divides the log: what stands before it belongs to
    // the first photo, what follows to the second.
    const std::size_t second = log.find("Unexpected error with image https://"
        + fake_flickr::farm_image_host(records[1]) + fake_flickr::image_path(records[1]));
    ASSERT_NE(second, std::string::npos) << log;
    const std::string first_record = log.substr(0, second);
    EXPECT_NE(first_record.find("stage: decode"), std::string::npos) << log;
    // The status is expected twice within the one record, so a change to the record's layout has
    // to keep both places.
    EXPECT_EQ(count_occurrences(first_record, " (the image host answered HTTP 404)"), 2) << log;
    EXPECT_NE(log.find("stage: write", second), std::string::npos) << log;
    // The write failure came after a good body arrived, so naming the 404 there would point to the
    // wrong cause.
    EXPECT_EQ(log.find("answered HTTP", second), std::string::npos) << log;
}

TEST_F(download_job, a_search_record_without_farm_is_logged_and_the_loop_goes_on)
{
    auto records = fake.add_standard_photos(3, jpeg);
    // Without the farm no image address can be built, so the log names the photo by its search
    // position and record instead of by a URL.
    records[0].erase("farm");
    fake.set_search_reply(fake_flickr::make_search_reply(records));
    auto outcome = run_job();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        (std::vector<std::string> { "cats_2.jpg", "cats_3.jpg" }));
    std::string log = log_text();
    EXPECT_NE(log.find("Unexpected error with image (search result 1, photo "), std::string::npos)
        << log;
    EXPECT_NE(log.find("farm"), std::string::npos) << log;
}

TEST_F(download_job, search_terms_never_reach_outside_downloaded_images)
{
    // Traced through the cases: a slash or question mark turns into an underscore, a term of two
    // dots becomes a single underscore, 300 letters are cut to 200, and an empty term adds no
    // folder, so its photo lies directly in downloaded_images as _1.jpg.
    const std::pair<std::string, std::string> cases[] = {
        { "../x", "downloaded_images/.._x/.._x_1.jpg" },
        { "a/b", "downloaded_images/a_b/a_b_1.jpg" },
        { "CON?", "downloaded_images/CON_/CON__1.jpg" },
        { "..", "downloaded_images/_/__1.jpg" },
        { std::string(300, 't'),
            "downloaded_images/" + std::string(200, 't') + "/" + std::string(200, 't') + "_1.jpg" },
        { "", "downloaded_images/_1.jpg" },
    };
    fake.add_standard_photos(1, jpeg);
    // The folders of earlier cases stay in place, since the check after the loop is about the
    // whole working directory.
    for (const auto& [query, expected] : cases) {
        request.query = query;
        auto outcome = run_job();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(fs::is_regular_file(expected)) << query;
        ASSERT_EQ(outcome->image_details.size(), 1u);
        EXPECT_EQ(outcome->image_details[0].img_name, fs::path(expected).filename()) << query;
        // The search and the snippet keep the term as typed.
        EXPECT_EQ(requests_for("flickr.photos.search").back().params.at("text"), query);
    }
    // Nothing else may appear beside the folder. The log file is listed although each of these
    // photos was saved.
    EXPECT_EQ(list_files("."),
        (std::vector<std::string> { "db", "download_errors.log", "downloaded_images" }));
}

TEST_F(download_job, a_plain_file_where_the_folder_belongs_skips_every_photo)
{
    fake.add_standard_photos(2, jpeg);
    fs::create_directory("downloaded_images");
    // A file named cats makes it impossible to create a folder of that name.
    std::ofstream("downloaded_images/cats") << "in the way";
    auto outcome = run_job();
    // The obstacle is treated as a failure of each photo: two records in the log, an outcome
    // without rows, and the file in the way left as it was.
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->image_details.empty());
    EXPECT_EQ(count_occurrences(log_text(), "Unexpected error with image"), 2);
    EXPECT_EQ(read_whole_file("downloaded_images/cats"), "in the way");
}

TEST_F(download_job, a_refused_search_raises_flickrs_message_and_makes_no_folder)
{
    // The message contains a bracket followed by a quote, which is why the raw string has its own
    // delimiter.
    fake.set_search_reply(json::parse(
        R"json({"stat":"fail","code":100,"message":"Invalid API Key (Key has expired)"})json"));
    try {
        run_job();
        FAIL() << "the job did not fail";
    } catch (const std::runtime_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("Invalid API Key (Key has expired)"),
            std::string::npos)
            << failure.what();
    }
    EXPECT_FALSE(fs::exists("downloaded_images"));
}

TEST_F(download_job, the_secret_is_never_sent_printed_or_logged)
{
    auto records = fake.add_standard_photos(3, jpeg);
    // One photo has to fail, or the log would hold nothing in which the secret could turn up.
    fake.set_image(fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]),
        make_image("broken"));
    auto outcome = run_job();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(standard_output.find(test_secret), std::string::npos);
    EXPECT_EQ(standard_error.find(test_secret), std::string::npos);
    EXPECT_EQ(log_text().find(test_secret), std::string::npos);
    // Covers each request the fake received, in its path, parameters and headers. The key is sent
    // as api_key; the secret has no place in any of them.
    for (const auto& sent : fake.requests()) {
        EXPECT_EQ(sent.path.find(test_secret), std::string::npos);
        for (const auto& [name, value] : sent.params)
            EXPECT_EQ(value.find(test_secret), std::string::npos) << name;
        for (const auto& [name, value] : sent.headers)
            EXPECT_EQ(value.find(test_secret), std::string::npos) << name;
    }
}
TEST_F(download_job, the_caller_hears_of_each_step_and_is_let_in_while_the_job_waits)
{
    auto records = fake.add_standard_photos(5, jpeg);
    // Result 3 can't be downloaded, yet it must still be announced as 3 of 5: the caller hears of
    // positions in the search, not of photos saved.
    records[2].erase("farm");
    fake.set_search_reply(fake_flickr::make_search_reply(records));
    fake.set_reply_delay(std::chrono::milliseconds(400));
    job_settings settings = make_settings();
    std::vector<std::string> steps;
    settings.reporter.show_searching
        = [&steps](const std::string& query) { steps.push_back("searching " + query); };
    settings.reporter.show_downloading = [&steps](std::size_t position, std::size_t count) {
        steps.push_back(std::to_string(position) + " of " + std::to_string(count));
    };
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> calls;
    // The hook records when it was called, which is all that is needed to measure how long the
    // caller was shut out.
    settings.between_transfers = [&calls] { calls.push_back(clock::now()); };
    auto started = clock::now();
    ASSERT_TRUE(run_job(settings));
    auto ended = clock::now();

    EXPECT_EQ(steps,
        (std::vector<std::string> {
            "searching cats", "1 of 5", "2 of 5", "3 of 5", "4 of 5", "5 of 5" }));
    // The replies take 400 ms each, so the job waits most of the time. The hook's usual gap is
    // its 20 ms; a machine loaded by the rest of the suite delays a few calls, which moves the
    // median little. A wait without any call leaves a gap of a whole reply.
    ASSERT_GE(calls.size(), 20u);
    // The stretches before the first call and after the last one count as gaps too; otherwise a
    // job that is silent at its start or end would pass.
    std::vector<clock::duration> gaps { calls.front() - started, ended - calls.back() };
    for (std::size_t index = 1; index < calls.size(); ++index)
        gaps.push_back(calls[index] - calls[index - 1]);
    std::sort(gaps.begin(), gaps.end());
    // After sorting, the middle element is the median, which a few slow calls hardly move. The
    // longest gap must stay under 300 ms, less than one reply of 400 ms, so no reply may be waited
    // for without a call.
    EXPECT_LE(gaps[gaps.size() / 2], std::chrono::milliseconds(25));
    EXPECT_LT(gaps.back(), std::chrono::milliseconds(300));
}

TEST_F(download_job, a_new_job_clears_what_a_killed_one_left_in_its_folder)
{
    fake.add_standard_photos(2, jpeg);
    fs::create_directories("downloaded_images/cats");
    // Temporary files are known by their form: a dot, the final name and six more characters, or
    // the workbook with .partial. Number 17 lies beyond this job's two results, so the cleanup
    // goes by the pattern and not by what the job will write.
    const char* stale[] = { ".cats_2.jpg.Ab12Cd", ".cats_17.jpg.zzzzzz",
        ".cats_details.xlsx.Ab12Cd", ".cats_credits.html.Ab12Cd", "cats_details.xlsx.partial" };
    // Near misses that must stay: no suffix, an ordinary photo, another term's temporary file, a
    // name without a number, and credits kept from earlier jobs, which carry a date.
    const char* kept[]
        = { ".cats_notes", "cats_old.jpg", ".dogs_1.jpg.Ab12Cd", ".cats_x.jpg.Ab12Cd",
              "cats_details_2026-12-19T07-23.xlsx", "cats_credits_2026-12-19T07-23_2.html" };
    for (const char* name : stale)
        std::ofstream(fs::path("downloaded_images/cats") / name) << "half";
    for (const char* name : kept)
        std::ofstream(fs::path("downloaded_images/cats") / name) << "mine";
    ASSERT_TRUE(run_job());
    for (const char* name : stale)
        EXPECT_FALSE(fs::exists(fs::path("downloaded_images/cats") / name)) << name;
    for (const char* name : kept)
        EXPECT_EQ(read_whole_file(fs::path("downloaded_images/cats") / name), "mine") << name;
}

// The cleanup at a job's start must take only temporary files: when the new job then stops at
// its first result, the earlier job's workbook is all that holds the credits of its photos.
TEST_F(download_job, a_new_job_that_stops_at_once_keeps_the_earlier_workbook_and_photos)
{
    auto records = fake.add_standard_photos(5, jpeg);
    request.per_page_text = "5";
    job_settings settings = make_settings();
    captured_output first_output;
    ASSERT_TRUE(download_images(settings));
    first_output.standard_output();
    const fs::path folder = "downloaded_images/cats";
    std::map<std::string, std::string> earlier;
    for (const std::string& name : list_files(folder))
        earlier[name] = read_whole_file(folder / name);
    // Five photos, the workbook, the page, the job file and the manifest.
    ASSERT_EQ(earlier.size(), 9u);
    ASSERT_TRUE(earlier.count("cats_details.xlsx"));
    ASSERT_TRUE(earlier.count("cats_credits.html"));
    // What a killed job left, which the new job must clear.
    std::ofstream(folder / ".cats_3.jpg.Ab12Cd") << "half";
    std::ofstream(folder / "cats_details.xlsx.partial") << "half";

    // Fails at the first result, so the new job has no credits of its own to write in place of the
    // earlier ones.
    fake.set_photo_info(records[0]["id"],
        json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
    EXPECT_THROW(run_job(settings), std::runtime_error);
    EXPECT_FALSE(fs::exists(folder / ".cats_3.jpg.Ab12Cd"));
    EXPECT_FALSE(fs::exists(folder / "cats_details.xlsx.partial"));
    // The same count as before: both leftovers are gone and nothing was added, since cats_1.jpg is
    // replaced under its own name.
    EXPECT_EQ(list_files(folder).size(), earlier.size());
    // Result 1's photo was saved again before its details failed, and the job file and the
    // manifest are the new job's from its start; the rest are untouched.
    for (const auto& [name, bytes] : earlier) {
        if (name == "cats_1.jpg" || name == "cats_job.json" || name == "cats_photos.csv")
            continue;
        EXPECT_TRUE(fs::exists(folder / name) && read_whole_file(folder / name) == bytes)
            << name << " was lost or changed";
    }
}

TEST_F(download_job, a_second_job_for_the_same_folder_fails_at_once_and_touches_nothing)
{
    fake.add_standard_photos(2, jpeg);
    fs::create_directories("downloaded_images/cats");
    // A temporary file that belongs to the running job. It looks just like a killed job's
    // leftover, so the second job may clean up only once it holds the folder.
    std::ofstream(fs::path("downloaded_images/cats") / ".cats_1.jpg.Ab12Cd") << "in flight";
    // Another copy of the program is running a job for the same term.
    int other_job = ::open("downloaded_images/cats", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(other_job, 0);
    // A flock lock belongs to the opened descriptor, not to the process, so the job's own attempt
    // on the same folder conflicts with this one although both happen in one process.
    ASSERT_EQ(::flock(other_job, LOCK_EX | LOCK_NB), 0);
    try {
        run_job();
        // Records the failure without returning, so the descriptor is still closed and its lock
        // released; FAIL would leave the test at this point.
        ADD_FAILURE() << "the second job ran";
    } catch (const std::runtime_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("another job is saving into"), std::string::npos)
            << failure.what();
    }
    ::close(other_job);
    // The folder holds exactly what it held before: no cleanup, no job file and no manifest.
    EXPECT_EQ(
        list_files("downloaded_images/cats"), std::vector<std::string> { ".cats_1.jpg.Ab12Cd" });
    EXPECT_TRUE(image_requests().empty());
}

// Gives the file the modification time 2026-12-19 07:23:30 in local time.
void set_earlier_time(const fs::path& file)
{
    std::tm local {};
    // tm_year counts from 1900, so 2026 is stored as 126, and tm_mon counts from 0, so 11 is
    // December.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 19;
    local.tm_hour = 7;
    local.tm_min = 23;
    local.tm_sec = 30;
    // A negative value lets mktime work out whether daylight saving applies, so the local time
    // comes out as 07:23 in any time zone.
    local.tm_isdst = -1;
    // The first entry is the access time and the second the modification time; each is a pair of
    // seconds and nanoseconds.
    const timespec times[2] = { { std::mktime(&local), 0 }, { std::mktime(&local), 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// The job with its closing stage; what it kept, whether it completed or stopped.
kept_credits run_job_with_closing(const job_settings& settings)
{
    captured_output output;
    try {
        const std::optional<job_outcome> job = download_images(settings);
        const std::string printed = output.standard_output();
        EXPECT_TRUE(job);
        const std::string kept_line = describe_kept_credits_line(job->kept_earlier);
        // An empty line means nothing was kept, so there is nothing to look for in the output.
        // Otherwise the job must have printed it as a whole line.
        if (!kept_line.empty()) {
            EXPECT_NE(printed.find(kept_line + "\n"), std::string::npos) << printed;
        }
        return job->kept_earlier;
    } catch (const job_stopped& stopped) {
        return stopped.kept_earlier;
    }
}

// Photos of the first job that the second one leaves in the folder have their credits only in
// the first job's workbook and page, which must then stay beside the new ones, under names that
// take no other file's place.
TEST_F(download_job, a_rerun_keeps_the_earlier_credits_while_photos_of_the_earlier_job_stay)
{
    struct rerun_case {
        const char* name;
        const char* per_page;
        // What differs in the second job's replies.
        std::function<void(fake_flickr&, const std::vector<json>&)> prepare;
        // Whether a photo of the first job is still in the folder after the second, so that the
        // first job's workbook and page have to be kept.
        bool keeps;
    };
    // With 2 photos the second job leaves 3 to 5 behind; stopped at result 2 it leaves the same
    // ones; with result 3 gone only cats_3.jpg is old. When all five are replaced, the earlier
    // credits describe nothing that is left.
    const rerun_case cases[] = {
        { "fewer photos", "2", [](fake_flickr&, const std::vector<json>&) {}, true },
        { "stopped at result 2", "5",
            [](fake_flickr& fake, const std::vector<json>& records) {
                fake.set_photo_info(records[1]["id"],
                    json::parse(R"({"stat":"fail","code":105,"message":"Service unavailable"})"));
            },
            true },
        { "a photo skipped", "5",
            [](fake_flickr& fake, const std::vector<json>& records) {
                fake.set_image(fake_flickr::farm_image_host(records[2]),
                    fake_flickr::image_path(records[2]), make_image("gone", 404, "text/html"));
            },
            true },
        { "every photo replaced", "5", [](fake_flickr&, const std::vector<json>&) {}, false },
    };
    const fs::path folder = "downloaded_images/cats";
    const fs::path workbook = folder / "cats_details.xlsx";
    const fs::path page = build_credits_page_path(folder, "cats");
    for (const rerun_case& rerun : cases) {
        SCOPED_TRACE(rerun.name);
        fs::remove_all("downloaded_images");
        fake_flickr case_fake;
        const auto records = case_fake.add_standard_photos(5, jpeg);
        job_settings settings = make_settings();
        settings.transport = fake_transport(case_fake);
        request.per_page_text = "5";
        ASSERT_TRUE(run_job_with_closing(settings).workbooks.empty());
        const std::string earlier_workbook = read_whole_file(workbook);
        const std::string earlier_page = read_whole_file(page);
        // The names of kept files are made from the modification time down to the minute, so
        // 07:23:30 gives 2026-12-19T07-23. Setting it makes the expected names fixed.
        set_earlier_time(workbook);
        set_earlier_time(page);
        // A name already taken, which the kept page must not take.
        std::ofstream(folder / "cats_credits_2026-12-19T07-23.html") << "mine";

        rerun.prepare(case_fake, records);
        // The same settings are used for both jobs, so the new number reaches the job through
        // request, which is changed after make_settings has run.
        request.per_page_text = rerun.per_page;
        const kept_credits kept = run_job_with_closing(settings);

        EXPECT_EQ(read_whole_file(folder / "cats_credits_2026-12-19T07-23.html"), "mine");
        const std::string new_page = read_whole_file(page);
        EXPECT_NE(new_page, earlier_page);
        if (!rerun.keeps) {
            EXPECT_TRUE(kept.workbooks.empty() && kept.pages.empty());
            // Five photos, the workbook, the page, the job file and the manifest, and the page
            // named mine that was put there: ten files, with no dated pair added.
            EXPECT_EQ(list_files(folder).size(), 10u);
            EXPECT_EQ(new_page.find("earlier"), std::string::npos);
            continue;
        }
        // The page's first name is taken, so both take the next one and still read as a pair.
        ASSERT_EQ(kept.workbooks,
            std::vector<fs::path> { folder / "cats_details_2026-12-19T07-23_2.xlsx" });
        ASSERT_EQ(
            kept.pages, std::vector<fs::path> { folder / "cats_credits_2026-12-19T07-23_2.html" });
        // The kept files must be the first job's, byte for byte. EXPECT_TRUE avoids printing a
        // whole workbook when they differ.
        EXPECT_TRUE(read_whole_file(kept.workbooks[0]) == earlier_workbook);
        EXPECT_TRUE(read_whole_file(kept.pages[0]) == earlier_page);
        EXPECT_TRUE(fs::exists(folder / "cats_4.jpg") && fs::exists(folder / "cats_5.jpg"));
        const std::size_t note
            = new_page.find("so its credits were kept in cats_details_2026-12-19T07-23_2.xlsx and "
                            "cats_credits_2026-12-19T07-23_2.html.");
        // A note that is not found gives npos, the largest value, which is not less than the other
        // position, so its absence fails here too.
        EXPECT_LT(note, new_page.find("<main>")) << new_page.substr(0, 3000);
    }
}

// A re-run stopped on the details of a photo it had already put in place has replaced that
// photo: the earlier files, which list the earlier photo of that name, credit nothing left and
// are replaced, not kept as if they credited it.
TEST_F(download_job, a_photo_placed_before_its_details_failed_is_not_taken_for_an_earlier_one)
{
    const auto records = fake.add_standard_photos(2, jpeg);
    job_settings settings = make_settings();
    request.per_page_text = "2";
    ASSERT_TRUE(run_job_with_closing(settings).workbooks.empty());
    fake.set_photo_info(records[1]["id"],
        json::parse(R"({"stat":"fail","code":105,"message":"Service unavailable"})"));
    // The re-run replaces both photos but gets credits only for the first. Judging by rows alone
    // would take cats_2.jpg for an earlier photo and keep the old pair without need.
    const kept_credits kept = run_job_with_closing(settings);
    EXPECT_TRUE(kept.workbooks.empty() && kept.pages.empty());
    EXPECT_EQ(list_files("downloaded_images/cats"),
        (std::vector<std::string> { "cats_1.jpg", "cats_2.jpg", "cats_credits.html",
            "cats_details.xlsx", "cats_job.json", "cats_photos.csv" }));
}

// Re-runs of one term with these numbers of photos: after the last, the photos still in the
// folder are credited by the new workbook and the kept ones, each kept file named on the page and
// the newest on the status line, and a kept pair that credits none of them is gone.
TEST_F(download_job, re_runs_name_every_kept_file_that_credits_a_photo_and_remove_the_others)
{
    struct rerun_case {
        const char* name;
        std::vector<int> runs;
        // The rows of each kept workbook after the last run, newest first: whose run it was.
        std::vector<std::size_t> kept_rows;
    };
    // Thirty runs: the first asks for 10 photos and the other 29 for 5 each, so a pair kept on
    // every run would pile up plainly.
    std::vector<int> thirty_runs(30, 5);
    thirty_runs[0] = 10;
    // In 10, 5, 5 the first workbook credits photos 6 to 10 and the second run's credits none that
    // are left. In 10, 8, 5 the run of 8 still credits 6 to 8 and the run of 10 credits 9 and 10.
    // A last run of 10 replaces them all, so nothing is kept.
    const rerun_case cases[] = {
        { "10, 5 and 5 photos", { 10, 5, 5 }, { 10 } },
        { "10, 8 and 5 photos", { 10, 8, 5 }, { 8, 10 } },
        { "10, 5 and 10 photos", { 10, 5, 10 }, {} },
        { "10 photos, then 5 for 29 runs", thirty_runs, { 10 } },
    };
    const fs::path folder = "downloaded_images/cats";
    for (const rerun_case& rerun : cases) {
        SCOPED_TRACE(rerun.name);
        fs::remove_all("downloaded_images");
        fake_flickr case_fake;
        case_fake.add_standard_photos(10, jpeg);
        job_settings settings = make_settings();
        settings.transport = fake_transport(case_fake);
        kept_credits kept;
        for (int photos : rerun.runs) {
            request.per_page_text = std::to_string(photos);
            // Each run overwrites the result of the one before; the checks look at what the last
            // run reports, which has to include pairs kept by earlier runs.
            kept = run_job_with_closing(settings);
        }

        ASSERT_EQ(kept.workbooks.size(), rerun.kept_rows.size());
        ASSERT_EQ(kept.pages.size(), rerun.kept_rows.size());
        std::set<std::string> credited;
        const json new_rows = read_workbook(folder / "cats_details.xlsx")["rows"];
        // Takes the text of each row's first cell, the image name. The heading row goes in as
        // well, which does no harm because no photo is called that.
        for (const json& row : new_rows)
            credited.insert(row[0][1].get<std::string>());
        const std::string page = read_whole_file(folder / "cats_credits.html");
        // Only the part before the main element is searched, so file names are counted in the note
        // and not in the credits below it.
        const std::string note = page.substr(0, page.find("<main>"));
        // The ten photos, the workbook, the page, the manifest and the job file.
        std::size_t files = 14;
        for (std::size_t index = 0; index < rerun.kept_rows.size(); ++index) {
            const json rows = read_workbook(kept.workbooks[index])["rows"];
            // One more than the photos of that run, for the heading row.
            EXPECT_EQ(rows.size(), rerun.kept_rows[index] + 1) << kept.workbooks[index];
            for (const json& row : rows)
                credited.insert(row[0][1].get<std::string>());
            EXPECT_EQ(count_occurrences(read_whole_file(kept.pages[index]), "<article"),
                rerun.kept_rows[index]);
            for (const fs::path& file : { kept.workbooks[index], kept.pages[index] })
                EXPECT_EQ(count_occurrences(note, file.filename().string()), 1) << file;
            files += 2;
        }
        // The trailing underscore matches dated names only, not cats_details.xlsx. Together with
        // the check of each file above, this shows that the note names no file that is gone.
        EXPECT_EQ(count_occurrences(note, "cats_details_"), rerun.kept_rows.size());
        EXPECT_EQ(count_occurrences(note, "cats_credits_"), rerun.kept_rows.size());
        // Nothing else is left: the pairs that credit no photo still here were removed.
        const std::vector<std::string> left = list_files(folder);
        EXPECT_EQ(left.size(), files) << testing::PrintToString(left);
        for (int position = 1; position <= 10; ++position) {
            const std::string photo = "cats_" + std::to_string(position) + ".jpg";
            EXPECT_TRUE(fs::exists(folder / photo)) << photo;
            EXPECT_TRUE(credited.contains(photo)) << photo << " is credited nowhere";
        }
        if (!rerun.kept_rows.empty()) {
            // Only the newest kept workbook is named. One pair reads as the file and its page; two
            // read as the file and 1 more workbook, with their pages.
            EXPECT_EQ(describe_kept_credits_line(kept),
                "Earlier credits kept in " + kept.workbooks[0].filename().string()
                    + (rerun.kept_rows.size() == 1 ? " and its page"
                                                   : " and 1 more workbook, with their pages"));
        }
    }
}

// A closing stage that can't write its files comes after what ended the photo loop: the status
// line names Flickr's cause first, and a job that completed does not say that it stopped.
TEST_F(download_job, a_closing_stage_that_fails_is_told_after_what_ended_the_job)
{
    struct closing_case {
        const char* name;
        // Flickr's answer to result 3's details, or none.
        const char* refusal;
        // A folder is created under this name, so the closing stage can't put its file there and
        // the system answers that it is a directory.
        const char* blocked_file;
        std::string shown_first;
        std::string shown_then;
    };
    // Two images have credits when result 3 is refused, and the second part of the message must
    // give that 2, not the 3 photos in place.
    const std::string stopped = "Stopped at result 3 of 6: ";
    const std::string failed_too = ". Saving the credits of the 2 images saved before it failed "
                                   "too: could not write the ";
    const closing_case cases[] = {
        { "unavailable, page blocked", R"({"stat":"fail","code":105,"message":"Unavailable"})",
            "cats_credits.html",
            stopped
                + "Flickr's service is unavailable for now (code 105 for a photo's details); try "
                  "later",
            failed_too + "credits page downloaded_images/cats/cats_credits.html: " },
        { "key refused, page blocked", R"({"stat":"fail","code":100,"message":"Invalid API Key"})",
            "cats_credits.html",
            stopped
                + "Flickr refused the key, which may have been turned off: Invalid API Key. New "
                  "keys need a Flickr Pro account; Get Flickr Key tells more",
            failed_too + "credits page downloaded_images/cats/cats_credits.html: " },
        { "unavailable, workbook blocked", R"({"stat":"fail","code":105,"message":"Unavailable"})",
            "cats_details.xlsx",
            stopped
                + "Flickr's service is unavailable for now (code 105 for a photo's details); try "
                  "later",
            failed_too + "details workbook downloaded_images/cats/cats_details.xlsx: " },
        { "completed, page blocked", nullptr, "cats_credits.html",
            "Saved 6 of 6 images, but could not write the credits page "
            "downloaded_images/cats/cats_credits.html: ",
            "" },
    };
    for (const closing_case& closing : cases) {
        SCOPED_TRACE(closing.name);
        // Removes the blocking folder and the files of the case before.
        fs::remove_all("downloaded_images");
        fake_flickr case_fake;
        const auto records = case_fake.add_standard_photos(6, jpeg);
        if (closing.refusal)
            case_fake.set_photo_info(records[2]["id"], json::parse(closing.refusal));
        const fs::path folder = "downloaded_images/cats";
        // Creates the job's folder and, inside it, the folder that blocks the file, in one call.
        fs::create_directories(folder / closing.blocked_file);
        // An earlier job's photo and, where it is not blocked, its workbook, which is kept
        // before the page fails: the line below must still say where it went.
        std::ofstream(folder / "cats_9.jpg") << "earlier";
        const bool page_blocked = std::string(closing.blocked_file) == "cats_credits.html";
        // When the workbook is the blocked file its name is taken by a folder already, so no
        // earlier workbook can be written there.
        if (page_blocked)
            std::ofstream(folder / "cats_details.xlsx") << "earlier";
        request.per_page_text = "6";
        job_settings settings = make_settings();
        settings.transport = fake_transport(case_fake);
        // Keeps the exception so that the checks run after the output capture has ended, and so
        // that one handler can look at both exception types.
        std::exception_ptr ended;
        {
            captured_output output;
            try {
                download_images(settings);
            } catch (...) {
                ended = std::current_exception();
            }
        }
        ASSERT_TRUE(ended) << "the job did not fail";
        try {
            std::rethrow_exception(ended);
        } catch (const std::exception& failure) {
            const std::string shown = describe_job_failure(failure);
            // The order matters: what Flickr answered comes first, then the file that could not be
            // written. A completed job has no second part.
            EXPECT_TRUE(shown.starts_with(closing.shown_first + closing.shown_then)) << shown;
            EXPECT_TRUE(shown.ends_with("Is a directory")) << shown;
            if (!closing.refusal) {
                // Leaving out the first letter finds both Stopped and stopped.
                EXPECT_EQ(shown.find("topped"), std::string::npos) << shown;
            }
            // A refused job must arrive as job_stopped and a completed one as credits_not_written.
            // The assertion below guarantees that the pointer used after it is not null.
            const auto* stop = dynamic_cast<const job_stopped*>(&failure);
            const auto* not_written = dynamic_cast<const credits_not_written*>(&failure);
            ASSERT_TRUE(closing.refusal ? stop != nullptr : not_written != nullptr);
            if (stop) {
                EXPECT_TRUE(stop->credits_page.empty()) << "a link to a page that was not written";
            }
            const kept_credits& kept = stop ? stop->kept_earlier : not_written->kept_earlier;
            // With the page blocked the workbook stage has already run, so the earlier workbook
            // has been moved aside, and the exception must still say where. With the workbook
            // blocked there was none to keep.
            ASSERT_EQ(kept.workbooks.empty(), !page_blocked);
            if (page_blocked) {
                EXPECT_EQ(read_whole_file(kept.workbooks[0]), "earlier");
            }
        }
    }
}

// The closing stage of a whole job: the rows and the page of the photos saved, in search order,
// whether the job completed or stopped.
const fs::path cats_folder = "downloaded_images/cats";
// Built from cats_folder, which has to stay defined above it: variables of one source file are
// initialised in the order of their definitions.
const fs::path cats_page = cats_folder / "cats_credits.html";

// The whole job: its photo loop hands its rows to the workbook, skipped photos left out.
TEST_F(download_job, a_job_ends_with_its_saved_photos_in_search_order)
{
    auto records = fake.add_standard_photos(3, make_noise_jpeg(20, 20));
    fake_image broken;
    broken.body = "no image";
    fake.set_image(
        fake_flickr::farm_image_host(records[1]), fake_flickr::image_path(records[1]), broken);
    recorded_messages boxes;
    job_settings settings = prepare_cats_job(fake, boxes);
    captured_output output;
    std::optional<job_outcome> job = download_images(settings);

    json workbook = read_workbook("downloaded_images/cats/cats_details.xlsx");
    // A heading row and two photos; result 2 has no row, not even an empty one.
    ASSERT_EQ(workbook["rows"].size(), 3u);
    EXPECT_EQ(workbook["rows"][1][0], text_cell("cats_1.jpg"));
    EXPECT_EQ(workbook["rows"][2][0], text_cell("cats_3.jpg"));
    EXPECT_EQ(workbook["rows"][2][8],
        text_cell("https://" + fake_flickr::farm_image_host(records[2])
            + fake_flickr::image_path(records[2])));
    ASSERT_TRUE(job);
    // The image that was left out is worked out for the user: 3 results less 2 saved gives 1, with
    // a pointer to the log.
    EXPECT_EQ(describe_completion(*job),
        "Downloaded 2 images of cats and saved them into the downloaded_images folder. 1 image "
        "could not be downloaded; see download_errors.log.");
    EXPECT_NE(
        output.standard_output().find("Downloaded 2 images of cats and saved details in Excel."),
        std::string::npos);
}

// A details failure still ends the job, but the credits fetched before it are not lost.
TEST_F(download_job, a_job_stopped_by_a_details_failure_keeps_the_credits_before_it)
{
    // Result 4 leaves three credits to keep, result 1 leaves none; the two differ in whether a
    // workbook is written at all.
    for (int failing : { 4, 1 }) {
        // A new directory for each round. Otherwise the workbook of the first round would still be
        // there when the second checks that none exists.
        scoped_working_directory case_directory;
        fake_flickr case_fake;
        auto records = case_fake.add_standard_photos(10, make_noise_jpeg(20, 20));
        case_fake.set_photo_info(records[failing - 1]["id"],
            json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
        recorded_messages boxes;
        job_settings settings = prepare_cats_job(case_fake, boxes);
        captured_output output;
        try {
            download_images(settings);
            FAIL() << "the job did not stop";
        } catch (const std::runtime_error& failure) {
            EXPECT_NE(std::string(failure.what()).find("Service currently unavailable"),
                std::string::npos);
            if (failing == 4) {
                EXPECT_EQ(describe_job_failure(failure),
                    "Stopped at result 4 of 10: Flickr's service is unavailable for now (code 105 "
                    "for a photo's details); try later. The credits of the 3 images saved before "
                    "it are in the workbook.");
            }
        }
        // The completion line must not appear for a stopped job, and no message box is shown
        // either: the exception is the only report.
        EXPECT_EQ(output.standard_output().find("saved details in Excel"), std::string::npos);
        EXPECT_TRUE(boxes.shown.empty());
        const std::filesystem::path workbook = "downloaded_images/cats/cats_details.xlsx";
        // With no credits fetched there is nothing to save, so the job must not leave a workbook
        // holding just its headings.
        if (failing == 1) {
            EXPECT_FALSE(std::filesystem::exists(workbook));
            continue;
        }
        json rows = read_workbook(workbook)["rows"];
        ASSERT_EQ(rows.size(), 4u);
        for (int row = 1; row <= 3; ++row)
            EXPECT_EQ(rows[row][0], text_cell("cats_" + std::to_string(row) + ".jpg"));
    }
}

TEST_F(download_job, a_job_writes_the_page_on_completion_and_replaces_it_whole_next_time)
{
    fake.add_standard_photos(4, make_noise_jpeg(20, 20));
    // Left by a job that was killed while it wrote its page.
    std::filesystem::create_directories(cats_folder);
    std::ofstream(cats_folder / ".cats_credits.html.Ab12Cd") << "<html>cut";

    // The page must hold all four credits, end with its closing tag and leave no hidden file,
    // neither the killed job's nor one of its own.
    ASSERT_TRUE(download_images(prepare_cats_job(fake, messages, 4)));
    std::string page = read_whole_file(cats_page);
    EXPECT_EQ(count_occurrences(page, "<article"), 4);
    EXPECT_NE(page.find("&quot;<bdi>Photo 4</bdi>&quot; by <bdi>Real Name 4</bdi> "
                        "(<bdi>https://www.flickr.com/photos/"),
        std::string::npos);
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_TRUE(list_hidden_files(cats_folder).empty());

    // The second job asks for two photos, so a page that was added to instead of replaced would
    // show more than two articles or still name Photo 3.
    ASSERT_TRUE(download_images(prepare_cats_job(fake, messages, 2)));
    page = read_whole_file(cats_page);
    EXPECT_EQ(count_occurrences(page, "<article"), 2);
    EXPECT_EQ(page.find("Photo 3"), std::string::npos);
}

TEST_F(download_job, a_stopped_job_writes_the_credits_it_kept)
{
    auto records = fake.add_standard_photos(6, make_noise_jpeg(20, 20));
    fake.set_photo_info(records[3]["id"],
        json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
    try {
        download_images(prepare_cats_job(fake, messages, 6));
        FAIL() << "the job did not stop";
    } catch (const job_stopped& stopped) {
        // The exception carries the page's path, so the caller can still offer it after the
        // failure.
        EXPECT_EQ(stopped.credits_page, cats_page);
    }
    const std::string page = read_whole_file(cats_page);
    // Photo 4's image was fetched, but its details were refused, so it has no credit and must not
    // appear on the page; 1 to 3 make three articles.
    EXPECT_EQ(count_occurrences(page, "<article"), 3);
    EXPECT_NE(page.find("Photo 3"), std::string::npos);
    EXPECT_EQ(page.find("Photo 4"), std::string::npos);
}

}
