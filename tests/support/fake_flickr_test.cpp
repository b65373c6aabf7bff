#include "support/fake_flickr.h"

#include "support/fake_client.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Ends inside the query string, so callers append further parameters starting with "&". The
// `nojsoncallback=1` asks for bare JSON, which `fetch_reply` can parse.
const std::string rest_url = "https://api.flickr.com/services/rest/?format=json&nojsoncallback=1";

// A failed transfer is reported but does not stop the helper: parsing still runs, and a body that
// is not JSON throws, which ends the calling test. The HTTP status is not looked at.
nlohmann::json fetch_reply(fake_client& client, const std::string& query)
{
    const auto result = client.fetch(rest_url + query);
    EXPECT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
    return nlohmann::json::parse(result.body);
}

TEST(fake_flickr, serves_flickr_hosts_under_the_test_authority)
{
    fake_flickr fake;
    const auto jpeg = make_noise_jpeg(40, 30);
    const auto records = fake.add_standard_photos(2, jpeg, 5);
    fake_client client(fake_transport(fake));

    const auto search = fetch_reply(client, "&method=flickr.photos.search&api_key=k&text=cats");
    // Fatal, because the next line indexes the second photo and must not run on a shorter list.
    ASSERT_EQ(search["photos"]["photo"].size(), 2U);
    EXPECT_EQ(search["photos"]["photo"][1], records[1]);

    const auto image
        = client.fetch("https://farm5.staticflickr.com" + fake_flickr::image_path(records[0]));
    EXPECT_EQ(image.code, CURLE_OK) << curl_easy_strerror(image.code);
    EXPECT_EQ(image.body, jpeg);

    // Nothing was added under this path, so the host is served but the image is not found.
    const auto missing = client.fetch("https://farm5.staticflickr.com/65535/1_x.jpg");
    EXPECT_EQ(missing.status, 404);

    // The search was the first fetch, so it is at the front, ahead of both image requests.
    const auto request = fake.requests().front();
    EXPECT_EQ(request.host, "api.flickr.com");
    EXPECT_EQ(request.params.at("text"), "cats");
}

TEST(fake_flickr, answers_rest_calls_the_way_flickr_does)
{
    fake_flickr fake;
    const auto records = fake.add_standard_photos(3, make_noise_jpeg(8, 8));
    const auto id = records[0]["id"].get<std::string>();
    const auto owner = records[0]["owner"].get<std::string>();
    fake_client client(fake_transport(fake));

    // An `expected_code` of 0 stands for a success, for which no error code is compared.
    struct rest_case {
        std::string query;
        std::string expected_stat;
        int expected_code;
    };
    // The cases separate an absent key from an empty one: `api_key=` passes, while leaving the
    // parameter out gives 100 even though the photo id is valid. An unknown id gives 1, and an
    // unknown method gives 112.
    const rest_case cases[] = {
        { "&method=flickr.photos.getInfo&api_key=k&photo_id=" + id, "ok", 0 },
        { "&method=flickr.photos.getInfo&api_key=k&photo_id=123", "fail", 1 },
        { "&method=flickr.people.getInfo&api_key=&user_id=" + owner, "ok", 0 },
        { "&method=flickr.people.getInfo&api_key=k&user_id=nobody", "fail", 1 },
        { "&method=flickr.photos.getInfo&photo_id=" + id, "fail", 100 },
        { "&method=flickr.photos.delete&api_key=k", "fail", 112 },
    };
    for (const auto& [query, expected_stat, expected_code] : cases) {
        const auto reply = fetch_reply(client, query);
        EXPECT_EQ(reply["stat"], expected_stat) << query;
        // The reply is const, and nlohmann's const `operator[]` must not be asked for a key that
        // is absent, so the code is read just for failures.
        if (expected_code != 0) {
            EXPECT_EQ(reply["code"], expected_code) << query;
        }
    }

    EXPECT_EQ(
        fetch_reply(client, "&method=flickr.photos.search&api_key=k&per_page=2")["photos"]["photo"]
            .size(),
        2U);
    // Until this call the fake took "k" and even an empty key; from here on "wrong" is refused.
    fake.set_accepted_api_key("right");
    EXPECT_EQ(fetch_reply(client, "&method=flickr.photos.search&api_key=wrong")["code"], 100);
    // Without `nojsoncallback=1` the JSON comes wrapped in a function call, so this goes through
    // `client.fetch` rather than `fetch_reply`, which could not parse it. Searching backwards from
    // position 0 makes `rfind` a test for a prefix.
    const auto jsonp = client.fetch("https://api.flickr.com/services/rest/"
                                    "?format=json&method=flickr.photos.search&api_key=right");
    EXPECT_EQ(jsonp.body.rfind("jsonFlickrApi(", 0), 0U);
}

// The fake presents the "other-host" certificate while the client asks for api.flickr.com, so the
// TLS handshake must fail before any HTTP reply.
TEST(fake_flickr, a_certificate_for_another_host_fails_verification)
{
    fake_flickr fake("other-host");
    fake_client client(fake_transport(fake));
    EXPECT_EQ(client.fetch(rest_url).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(fake_flickr, keeps_one_connection_alive_per_host)
{
    fake_flickr fake;
    const auto records = fake.add_standard_photos(1, make_noise_jpeg(8, 8), 7);
    fake_client client(fake_transport(fake));
    // Alternating between the hosts shows that a request to one does not cost the other its
    // connection: 20 rounds of two fetches make 40 requests over two connections.
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(client.fetch(rest_url + "&method=flickr.photos.search&api_key=k").status, 200);
        EXPECT_EQ(
            client.fetch("https://farm7.staticflickr.com" + fake_flickr::image_path(records[0]))
                .status,
            200);
    }
    // Comparing whole maps also catches a connection counted under an unexpected host.
    const std::map<std::string, int> expected { { "api.flickr.com", 1 },
        { "farm7.staticflickr.com", 1 } };
    EXPECT_EQ(fake.connections_per_host(), expected);
    EXPECT_EQ(fake.connection_count(), 2);
    EXPECT_EQ(fake.requests().size(), 40U);
}

TEST(fake_flickr, the_rest_host_and_the_image_hosts_reach_their_own_addresses)
{
    fake_flickr fake;
    const auto records = fake.add_standard_photos(1, make_noise_jpeg(8, 8), 5);
    fake_client client(fake_transport(fake));
    EXPECT_EQ(client.fetch(rest_url + "&method=flickr.photos.search&api_key=k").status, 200);
    const auto path = fake_flickr::image_path(records[0]);
    EXPECT_EQ(client.fetch("https://farm5.staticflickr.com" + path).status, 200);
    // The same path answers on the live host too, although the photo was added for farm 5.
    EXPECT_EQ(client.fetch("https://live.staticflickr.com" + path).status, 200);

    std::map<std::string, std::string> addresses;
    // Keeps one address per host, the last one seen; each host has had one request here.
    for (const auto& request : fake.requests())
        addresses[request.host] = request.local_address;
    const std::map<std::string, std::string> expected_addresses {
        { "api.flickr.com", fake_flickr::rest_address },
        { "farm5.staticflickr.com", "127.0.0.105" },
        { "live.staticflickr.com", "127.0.0.3" },
    };
    EXPECT_EQ(addresses, expected_addresses);
    const std::map<std::string, int> expected_connections { { "api.flickr.com", 1 },
        { "farm5.staticflickr.com", 1 }, { "live.staticflickr.com", 1 } };
    EXPECT_EQ(fake.connections_per_host(), expected_connections);
    EXPECT_EQ(fake.connection_count(), 3);

    // The figures answer on either address and leave the requests as they were.
    for (const std::string host : { "api.flickr.com", "farm5.staticflickr.com" }) {
        // Both rounds expect 3 requests, so the first round's own fetch must not show up in the
        // second's figures.
        const auto stats = client.fetch("https://" + host + "/__stats");
        ASSERT_EQ(stats.status, 200) << host;
        const auto figures = nlohmann::json::parse(stats.body);
        EXPECT_EQ(figures["request_count"], 3) << host;
        EXPECT_EQ(figures["connections_per_host"], expected_connections) << host;
    }
}

TEST(fake_flickr, tells_connections_open_at_once_from_connections_in_all)
{
    fake_flickr fake;
    const std::string search = rest_url + "&method=flickr.photos.search&api_key=k";
    fake_client first(fake_transport(fake));
    fake_client second(fake_transport(fake));
    first.fetch(search);
    second.fetch(search);
    const std::map<std::string, int> one { { "api.flickr.com", 1 } };
    const std::map<std::string, int> two { { "api.flickr.com", 2 } };
    EXPECT_EQ(fake.connections_per_host(), two);
    // Two connections in all, yet a peak of one: the second client's request alone does not prove
    // that the first connection was still open.
    EXPECT_EQ(fake.peak_connections_per_host(), one);

    // The first connection, kept alive, carries a request after the second's: both were open.
    first.fetch(search);
    EXPECT_EQ(fake.connections_per_host(), two);
    EXPECT_EQ(fake.peak_connections_per_host(), two);
}

TEST(fake_flickr, a_seed_repeats_its_reply_delays_and_each_reply_is_held_that_long)
{
    using std::chrono::milliseconds;
    // Each call builds a new fake, so the seed's sequence starts from the beginning and two runs
    // can be compared.
    const auto delays_for = [](unsigned seed) {
        fake_flickr fake;
        fake.set_reply_delay(milliseconds(1));
        fake.set_random_reply_delay(seed, milliseconds(6));
        fake_client client(fake_transport(fake));
        for (int round = 0; round < 8; ++round)
            client.fetch(rest_url + "&method=flickr.photos.search&api_key=k");
        std::vector<milliseconds> delays;
        for (const auto& request : fake.requests())
            delays.push_back(request.delay);
        EXPECT_EQ(delays.size(), 8U);
        // The shortest measured reply can't be quicker than the smallest delay chosen, or some
        // reply was let go early.
        EXPECT_GE(fake.shortest_reply_time(), *std::min_element(delays.begin(), delays.end()));
        return delays;
    };
    const auto first = delays_for(7);
    // The fixed 1 ms is added to a random part of 0 to 6 ms, giving a range of 1 to 7 ms.
    for (const auto delay : first) {
        EXPECT_GE(delay, milliseconds(1));
        EXPECT_LE(delay, milliseconds(7));
    }
    EXPECT_EQ(delays_for(7), first);
    EXPECT_NE(delays_for(8), first);
}

TEST(fake_flickr, a_stalled_image_stalls_without_holding_up_shutdown)
{
    using namespace std::chrono;
    // Held by pointer so that the test can destroy the fake at a chosen moment and time it.
    auto fake = std::make_unique<fake_flickr>();
    fake->set_image("farm5.staticflickr.com", "/1/2_3.jpg",
        { .status = 200,
            .content_type = "image/jpeg",
            .body = std::string(4096, 'x'),
            .redirect_to = {},
            .stall = seconds(30),
            .retry_after = {} });
    fake_client client(fake_transport(*fake));

    const auto started = steady_clock::now();
    EXPECT_EQ(
        client.fetch("https://farm5.staticflickr.com/1/2_3.jpg").code, CURLE_OPERATION_TIMEDOUT);
    // Well under the 30 second stall, so it was the client's own timeout that ended the fetch.
    EXPECT_LT(steady_clock::now() - started, seconds(10));

    // The client's kept-alive connection to the REST host stays open while the fake stops.
    EXPECT_EQ(client.fetch(rest_url + "&method=flickr.photos.search&api_key=k").status, 200);
    const auto stopping = steady_clock::now();
    // The stalled reply still has over 20 seconds to run, so finishing within 2 shows that the
    // destructor does not wait it out.
    fake.reset();
    EXPECT_LT(steady_clock::now() - stopping, seconds(2));
}

// Flickr's pages overlap, and past what a query reaches they repeat: every result within reach
// is on some page, the last ones on the page after the reply's `pages`, and later pages list
// only results listed before.
TEST(fake_flickr, pages_that_overlap_skip_no_result_within_reach)
{
    fake_flickr fake;
    const auto records = fake.add_standard_photos(1478, make_noise_jpeg(8, 8));
    // The reach of 4000 exceeds the 1478 photos, so it cuts nothing off and the overlap alone
    // shapes the pages.
    fake.set_search_paging({ .overlap = 40, .total_factor = 1.0, .reachable = 4000 });
    fake_client client(fake_transport(fake));
    std::set<std::string> listed;
    for (int page = 1; page <= 5; ++page) {
        const auto reply = fetch_reply(client,
            "&method=flickr.photos.search&api_key=k&text=cats&per_page=500&page="
                + std::to_string(page));
        // 1478 results at 500 a page round up to 3, and the figure stays the same on pages 4 and
        // 5.
        EXPECT_EQ(reply["photos"]["pages"], 3);
        std::size_t fresh = 0;
        // `insert` reports true just for an id not seen before, so `fresh` counts what this page
        // adds to the earlier ones.
        for (const auto& record : reply["photos"]["photo"])
            fresh += listed.insert(record["id"].get<std::string>()).second ? 1 : 0;
        // Counting results from 0, page 2 starts at 500 - 40 = 460 and runs to 959, adding 460.
        // Page 3 covers 960 to 1459, all 500 new, and page 4 starts at 1460 and adds the last 18.
        // Page 5 would start at 1960, past the end, and repeats earlier results.
        EXPECT_EQ(fresh, std::vector<std::size_t>({ 500, 460, 500, 18, 0 })[page - 1])
            << "page " << page;
    }
    // The fresh counts sum to 500 + 460 + 500 + 18 = 1478, so no photo was skipped.
    EXPECT_EQ(listed.size(), records.size());
}

} // namespace
