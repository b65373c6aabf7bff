// A job with overlapped transfers must leave exactly what the same job leaves one transfer at a
// time, however the replies interleave: the same lines, files, log records and workbook.
#include "core/platform/c_handles.h"
#include "core/disk/credentials_store.h"
#include "core/job/download_job.h"
#include "core/disk/error_log.h"
#include "support/fake_flickr.h"
#include "support/http2_front.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Replies wait up to this long each, drawn from the run's seed.
constexpr auto most_reply_delay = std::chrono::milliseconds(12);
// One run of the overlapped job: its seed, and through the HTTP/2 front the streams the front
// advertises, or none for HTTP/1.1 straight to the fake.
struct compared_run {
    unsigned seed;
    int front_streams;
};

// Each seed over HTTP/1.1, and two of them over HTTP/2 as well, where every transfer to a host
// shares one connection and the API host's calls take up to 32 streams of it; once more with a
// front that allows 10, so that calls wait for a stream of the connection.
const std::array<compared_run, 6> runs_compared { { { 11, 0 }, { 2026, 0 }, { 424242, 0 },
    { 11, 100 }, { 2026, 100 }, { 2026, 10 } } };

// Everything a job leaves that a user can see.
struct job_traces {
    std::string standard_output;
    std::string failure;
    // Every file under downloaded_images by its path, with its bytes; a workbook by the XML
    // of its sheet and strings, since its zip carries a time stamp.
    std::map<std::string, std::string> files;
    // The log's lines, less their time stamps.
    std::vector<std::string> log_lines;
};

std::string read_zip_entry(const fs::path& file, const char* name)
{
    unzip_handle archive(unzOpen64(file.c_str()));
    if (!archive || unzLocateFile(archive.get(), name, 1) != UNZ_OK
        || unzOpenCurrentFile(archive.get()) != UNZ_OK)
        return "(no " + std::string(name) + ")";
    std::string content;
    std::array<char, 16384> buffer;
    int count = 0;
    while ((count = unzReadCurrentFile(archive.get(), buffer.data(), buffer.size())) > 0)
        content.append(buffer.data(), static_cast<std::size_t>(count));
    unzCloseCurrentFile(archive.get());
    return content;
}

// The page's licence counts and entries; its time and script nonce differ from run to run.
std::string read_credits_entries(const fs::path& page_file)
{
    const std::string page = read_whole_file(page_file);
    const std::size_t start = page.find("<ul class=\"summary\">");
    const std::size_t end = page.find("</main>");
    if (start == std::string::npos || end == std::string::npos)
        return page;
    return page.substr(start, end - start);
}

std::map<std::string, std::string> read_output_files()
{
    std::map<std::string, std::string> files;
    if (!fs::exists("downloaded_images"))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator("downloaded_images")) {
        std::string name = entry.path().string();
        if (!entry.is_regular_file())
            files[name] = "(folder)";
        else if (name.ends_with(".xlsx"))
            files[name] = read_zip_entry(entry.path(), "xl/worksheets/sheet1.xml")
                + read_zip_entry(entry.path(), "xl/sharedStrings.xml");
        else if (name.ends_with("_credits.html"))
            files[name] = read_credits_entries(entry.path());
        else
            files[name] = read_whole_file(entry.path());
    }
    return files;
}

std::vector<std::string> read_log_lines()
{
    std::vector<std::string> lines;
    std::istringstream log(read_whole_file("download_errors.log"));
    for (std::string line; std::getline(log, line);)
        // "2026-12-18 17:18:58,018 - ERROR - ..." loses its first 23 characters.
        lines.push_back(
            line.size() > 23 && line[4] == '-' && line[19] == ',' ? line.substr(23) : line);
    return lines;
}

using scenario = std::function<void(fake_flickr& fake, job_settings& settings)>;

// Runs the scenario's whole job in a fresh folder against a fresh fake, reached straight over
// HTTP/1.1 or through an HTTP/2 front that advertises the streams given.
job_traces run_scenario(
    const scenario& set_up, int transfers_in_flight, unsigned seed, int front_streams = 0)
{
    scoped_working_directory directory;
    open_error_log();
    replace_api_credentials("order-key", "order-secret");
    fake_flickr fake;
    std::optional<http2_front> front;
    if (front_streams > 0)
        front.emplace(fake, front_streams);
    if (transfers_in_flight > 1)
        fake.set_random_reply_delay(seed, most_reply_delay);
    job_settings settings {
        .read_search_request =
            [] {
                return search_request { "cats", "100" };
            },
        .endpoints = built_in_endpoints,
        .transport = front ? front_transport(*front) : fake_transport(fake),
        .reporter = {},
    };
    recorded_messages boxes;
    settings.reporter = boxes.record();
    settings.transport.transfers_in_flight = transfers_in_flight;
    set_up(fake, settings);
    job_traces traces;
    {
        captured_output output;
        try {
            download_images(settings);
        } catch (const std::exception& failure) {
            traces.failure = failure.what();
        }
        traces.standard_output = output.standard_output();
    }
    traces.files = read_output_files();
    traces.log_lines = read_log_lines();
    return traces;
}

void expect_same_traces(const scenario& set_up)
{
    const job_traces one_at_a_time = run_scenario(set_up, 1, 0);
    for (const auto& [seed, front_streams] : runs_compared) {
        SCOPED_TRACE("reply delays drawn from seed " + std::to_string(seed)
            + (front_streams > 0
                    ? ", over HTTP/2 with " + std::to_string(front_streams) + " streams"
                    : ", over HTTP/1.1"));
        const job_traces overlapped = run_scenario(set_up, 16, seed, front_streams);
        EXPECT_EQ(overlapped.standard_output, one_at_a_time.standard_output);
        EXPECT_EQ(overlapped.failure, one_at_a_time.failure);
        EXPECT_EQ(overlapped.log_lines, one_at_a_time.log_lines);
        ASSERT_EQ(overlapped.files.size(), one_at_a_time.files.size());
        for (const auto& [name, bytes] : one_at_a_time.files) {
            ASSERT_TRUE(overlapped.files.count(name)) << name;
            EXPECT_TRUE(overlapped.files.at(name) == bytes) << name << " differs";
        }
    }
}

fake_image make_redirect(std::string target)
{
    fake_image image;
    image.redirect_to = std::move(target);
    return image;
}

void set_image_of(fake_flickr& fake, const json& record, fake_image image)
{
    fake.set_image(
        fake_flickr::farm_image_host(record), fake_flickr::image_path(record), std::move(image));
}

// Good photos between every kind of broken one, and two photos of one owner. Result 11's host
// answers with another host's certificate.
void set_up_mixed_photos(fake_flickr& fake, job_settings& settings, const fake_flickr& other_host)
{
    const std::string jpeg = make_noise_jpeg(48, 32);
    auto records = fake.add_standard_photos(16, jpeg);
    set_image_of(fake, records[1], make_image("not an image at all"));
    set_image_of(fake, records[2], make_image("<html>Not Found</html>", 404, "text/html"));
    set_image_of(fake, records[3], make_image(make_noise_jpeg(20, 20), 404));
    set_image_of(fake, records[4], make_image(make_rgba_png(16, 8), 200, "image/png"));
    set_image_of(fake, records[5], make_image(make_cmyk_jpeg(16, 16)));
    set_image_of(fake, records[6], make_image(jpeg.substr(0, jpeg.size() / 2)));
    records[7].erase("farm");
    const std::string path_8 = fake_flickr::image_path(records[8]);
    set_image_of(fake, records[8], make_redirect("http://farm66.staticflickr.com" + path_8));
    const std::string path_9 = fake_flickr::image_path(records[9]);
    set_image_of(fake, records[9], make_redirect("https://farm66.staticflickr.com" + path_9));
    records[10]["farm"] = 77;
    records[12]["owner"] = records[11]["owner"];
    fake.set_search_reply(fake_flickr::make_search_reply(records));
    settings.transport.connect_to.insert(settings.transport.connect_to.begin(),
        "farm77.staticflickr.com:443:127.0.0.1:" + std::to_string(other_host.port()));
}

TEST(job_order, broken_photos_are_logged_and_skipped_in_search_order)
{
    fake_flickr other_host("other-host");
    expect_same_traces([&other_host](fake_flickr& fake, job_settings& settings) {
        set_up_mixed_photos(fake, settings, other_host);
    });
}

TEST(job_order, a_details_failure_at_result_4_of_10_ends_the_job_there)
{
    expect_same_traces([](fake_flickr& fake, job_settings&) {
        auto records = fake.add_standard_photos(10, make_noise_jpeg(40, 30));
        fake.set_photo_info(records[3]["id"],
            json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
    });
}

TEST(job_order, a_refused_search_ends_the_job_before_any_folder)
{
    expect_same_traces([](fake_flickr& fake, job_settings&) {
        fake.add_standard_photos(3, make_noise_jpeg(40, 30));
        fake.set_accepted_api_key("another-key");
    });
}

TEST(job_order, a_hundred_good_photos)
{
    expect_same_traces([](fake_flickr& fake, job_settings&) {
        for (int farm = 1; farm <= 4; ++farm)
            fake.add_standard_photos(25, make_noise_jpeg(40, 30, 85, farm), farm);
    });
}

}
