/*
 * Checks the HTTP/2 front end to end: one client fetches a REST URL and then an image URL through
 * it, and the test compares what the client got, what the fake recorded and what the front's log
 * says. The front lives in an inner block, so that leaving the block runs its destructor before
 * the last checks. Those look for its folder's name in the command lines under /proc, and for the
 * folder itself.
 */
#include "support/http2_front.h"

#include "support/fake_client.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace {

const std::string rest_url = "https://api.flickr.com/services/rest/?format=json&nojsoncallback=1";

// The processes whose command line holds the text, nghttpx's helpers as well as nghttpx itself.
int count_processes_naming(const std::string& text)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Arguments in cmdline are separated by NUL bytes, which the string keeps, so the text
        // must lie within one argument to be found. A file that can't be opened reads as empty and
        // counts for nothing.
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        // A process that ends while its command line is read fails the read with ESRCH, which
        // the stream raises; it names nothing any more.
        try {
            const std::string command_line(
                (std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // Adds 1 at most for a process, however often its command line repeats the text.
            count += command_line.find(text) != std::string::npos;
        } catch (const std::ios_base::failure&) {
        }
    }
    return count;
}

TEST(http2_front, serves_both_hosts_over_http2_and_leaves_no_process_behind)
{
    fake_flickr fake;
    const auto jpeg = make_noise_jpeg(40, 30);
    const auto records = fake.add_standard_photos(1, jpeg);
    // Declared outside the block, since the path is still needed once the front is gone.
    std::string folder;
    {
        http2_front front(fake);
        folder = front.folder().string();
        EXPECT_EQ(count_processes_naming(folder), 1);
        fake_client client(front_transport(front), CURL_HTTP_VERSION_2TLS);
        // The REST URL goes first, and the checks on requests[0] and requests[1] below rely on
        // that order.
        for (const std::string& url : { rest_url + "&method=flickr.photos.search&api_key=k",
                 "https://farm66.staticflickr.com" + fake_flickr::image_path(records[0]) }) {
            const fetch_result result = client.fetch(url);
            ASSERT_EQ(result.code, CURLE_OK) << url;
            EXPECT_EQ(result.http_version, CURL_HTTP_VERSION_2_0) << url;
            if (url.find("farm66") != std::string::npos) {
                EXPECT_EQ(result.body, jpeg);
            }
        }
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[0].local_address, fake_flickr::rest_address);
        EXPECT_EQ(requests[1].local_address, fake_flickr::image_address);
        EXPECT_EQ(requests[1].host, "farm66.staticflickr.com");
        // The benchmark's figures of the connections a job opened through the front.
        const auto connections = read_front_connections(front);
        ASSERT_EQ(connections.size(), 2U);
        for (const std::string host : { "api.flickr.com", "farm66.staticflickr.com" }) {
            ASSERT_TRUE(connections.contains(host)) << host;
            EXPECT_EQ(connections.at(host).connections, 1) << host;
            EXPECT_EQ(connections.at(host).protocols, "HTTP/2") << host;
        }
    }
    EXPECT_EQ(count_processes_naming(folder), 0);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
