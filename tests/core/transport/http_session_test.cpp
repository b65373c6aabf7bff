// The transport: what a transfer may reach and how long it may take, how it ends when it fails,
// and the connections it keeps. Then both protocols a host may offer: HTTP/1.1 straight to the
// fake, and HTTP/2 through a TLS front before it. A transfer that ends early must leave libcurl
// before anything it points to is freed, and no later transfer may receive a reply meant for it.
#include "core/transport/http_session.h"

#include "core/disk/credentials_store.h"
#include "core/job/download_job.h"
#include "core/disk/error_log.h"
#include "core/flickr/licences.h"
#include "support/fake_flickr.h"
#include "support/http2_front.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A plain-HTTP server on loopback that serves one body at every path, and counts its requests.
struct plain_http_listener {
    explicit plain_http_listener(std::string body)
    {
        server.Get(".*", [this, body](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.set_content(body, "image/jpeg");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // A stop that comes before the server runs is lost, and the join would wait forever.
        while (port > 0 && !server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~plain_http_listener()
    {
        server.stop();
        thread.join();
    }
    httplib::Server server;
    std::atomic<int> requests { 0 };
    int port = 0;
    std::thread thread;
};

class http_session_test : public job_on_fake_flickr { };

TEST_F(http_session_test, a_redirect_to_plain_http_is_refused)
{
    auto records = fake.add_standard_photos(1, jpeg);
    const std::string path = fake_flickr::image_path(records[0]);
    // The target is a real plain-HTTP server with a good photo, so that only the refusal of the
    // redirect keeps the photo out.
    plain_http_listener plain(jpeg);
    ASSERT_GT(plain.port, 0);
    {
        httplib::Client check("127.0.0.1", plain.port);
        auto answered = check.Get(path);
        ASSERT_TRUE(answered);
        ASSERT_EQ(answered->body, jpeg);
        plain.requests = 0;
    }
    fake_image downgrade;
    downgrade.redirect_to = "http://farm66.staticflickr.com" + path;
    fake.set_image(fake_flickr::farm_image_host(records[0]), path, downgrade);
    job_settings settings = make_settings();
    settings.transport.connect_to.insert(settings.transport.connect_to.begin(),
        "farm66.staticflickr.com:80:127.0.0.1:" + std::to_string(plain.port));

    auto outcome = run_job(settings);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->image_details.empty());
    EXPECT_TRUE(list_files_but_job_files("downloaded_images/cats").empty());
    EXPECT_EQ(plain.requests, 0);
    EXPECT_NE(
        log_text().find(" - ERROR - Error downloading image https://farm66."), std::string::npos)
        << log_text();
}

TEST_F(http_session_test, connections_are_kept_for_the_whole_job)
{
    for (int farm = 1; farm <= 6; ++farm)
        fake.add_standard_photos(3, jpeg, farm);
    request.per_page_text = "18";
    // One transfer at a time, one connection serves each host. Overlapped transfers need more,
    // but never more than 8 to a host.
    for (int in_flight : { 1, 16 }) {
        fake.clear_requests();
        job_settings settings = make_settings();
        settings.transport.transfers_in_flight = in_flight;
        auto outcome = run_job(settings);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->image_details.size(), 18u);
        auto connections = fake.connections_per_host();
        EXPECT_EQ(connections.size(), 7u);
        for (const auto& [host, count] : connections) {
            if (in_flight == 1)
                EXPECT_EQ(count, 1) << host;
            else
                EXPECT_LE(count, 8) << host;
        }
    }
}

// A host's count of transfers in flight goes down however they leave: a count that stayed up
// would starve the job of calls once 8 photos had dropped theirs.
TEST_F(http_session_test, a_host_has_room_again_once_its_transfers_are_dropped_or_ended)
{
    const std::string url = "https://farm66.staticflickr.com/65535/photo.jpg";
    const http_session_handle owned = create_http_session(fake_transport(fake));
    http_session& session = *owned;
    std::vector<transfer_id> started;
    for (int count = 0; count < 8; ++count)
        started.push_back(start_transfer(session, url));
    // The same host however the URL writes it, and another host beside it.
    EXPECT_FALSE(has_room_for(session, "https://FARM66.StaticFlickr.com/65535/other.jpg"));
    EXPECT_TRUE(has_room_for(session, "https://farm67.staticflickr.com/65535/photo.jpg"));
    for (transfer_id id : started)
        drop_transfer(session, id);
    EXPECT_TRUE(has_room_for(session, url));
    started.clear();
    for (int count = 0; count < 8; ++count)
        started.push_back(start_transfer(session, url));
    EXPECT_FALSE(has_room_for(session, url));
    while (count_transfers_in_flight(session) > 0)
        for (transfer_id id : wait_for_transfers(session, {}))
            take_body(session, id);
    EXPECT_TRUE(has_room_for(session, url));
}

// The bounds for a protocol, with the transports' transfers in flight: HTTP/1.1's are those of a
// host not yet known, and a setting of 1 stays one transfer at a time over either.
TEST(transfer_bounds, follow_the_protocol_and_the_transfers_asked_for)
{
    struct bounds_case {
        http_protocol protocol;
        int transfers_in_flight;
        transfer_bounds expected;
    };
    const transfer_bounds http1 { .transfers_per_host = 8,
        .transfers_in_flight = 16,
        .images_in_flight = 6,
        .calls_ahead = 15,
        .results_in_hand = 32 };
    const transfer_bounds http2 { .transfers_per_host = 32,
        .transfers_in_flight = 64,
        .images_in_flight = 16,
        .calls_ahead = 40,
        .results_in_hand = 64 };
    const auto with_transfers = [](transfer_bounds bounds, std::size_t transfers) {
        bounds.transfers_in_flight = transfers;
        return bounds;
    };
    const bounds_case cases[] = {
        { http_protocol::unknown, 16, http1 },
        { http_protocol::http1, 16, http1 },
        { http_protocol::http2, 16, http2 },
        { http_protocol::http1, 1, with_transfers(http1, 1) },
        { http_protocol::http2, 1, with_transfers(http2, 1) },
        { http_protocol::http2, 0, with_transfers(http2, 1) },
        { http_protocol::http2, 4, with_transfers(http2, 16) },
    };
    for (const auto& [protocol, transfers_in_flight, expected] : cases) {
        SCOPED_TRACE("protocol " + std::to_string(static_cast<int>(protocol)) + ", "
            + std::to_string(transfers_in_flight) + " transfers in flight");
        const transfer_bounds bounds = choose_transfer_bounds(protocol, transfers_in_flight);
        EXPECT_EQ(bounds.transfers_per_host, expected.transfers_per_host);
        EXPECT_EQ(bounds.transfers_in_flight, expected.transfers_in_flight);
        EXPECT_EQ(bounds.images_in_flight, expected.images_in_flight);
        EXPECT_EQ(bounds.calls_ahead, expected.calls_ahead);
        EXPECT_EQ(bounds.results_in_hand, expected.results_in_hand);
    }
}

// Over HTTP/2 the API host's calls are streams of its one connection: more at once than the 8
// connections of HTTP/1.1, and no more than the front advertises when that is fewer than 32.
class http2_streams_test : public job_on_fake_flickr, public ::testing::WithParamInterface<int> { };

TEST_P(http2_streams_test, the_api_host_carries_its_calls_on_one_connection_within_its_streams)
{
    const int advertised = GetParam();
    http2_front front(fake, advertised);
    for (int farm = 1; farm <= 3; ++farm)
        fake.add_standard_photos(20, jpeg, farm);
    request.per_page_text = "60";
    // Long enough for the calls to overlap however busy the machine.
    fake.set_reply_delay(40ms);
    job_settings settings = make_settings();
    const auto stall_time = settings.transport.stall_time;
    settings.transport = front_transport(front);
    settings.transport.stall_time = stall_time;

    auto outcome = run_job(settings);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->image_details.size(), 60u);
    const int most_calls = fake.peak_requests_per_host().at("api.flickr.com");
    EXPECT_GT(most_calls, 8);
    EXPECT_LE(most_calls, std::min(advertised, 32));
    EXPECT_EQ(read_front_connections(front).at("api.flickr.com").connections, 1);
}

// While a failing getInfo reply is held over HTTP/2, the later photos' calls go out as far as
// the HTTP/2 bound of calls ahead, and none past it.
TEST_F(
    http_session_test, over_http2_calls_for_later_photos_stop_at_40_while_a_failing_reply_is_held)
{
    http2_front front(fake);
    auto records = fake.add_standard_photos(80, jpeg);
    request.per_page_text = "80";
    const std::string failing_id = records[3]["id"];
    fake.set_photo_info(failing_id,
        json::parse(R"({"stat":"fail","code":105,"message":"Service currently unavailable"})"));
    fake.hold_replies("photo_id", failing_id, 2000ms);
    job_settings settings = make_settings();
    settings.transport = front_transport(front);
    EXPECT_THROW(run_job(settings), std::runtime_error);

    const std::size_t later_calls = count_calls_past(fake, records, 4);
    EXPECT_LE(later_calls, 40u);
    // Past HTTP/1.1's bound of 15, or the HTTP/2 bound was never put to the test.
    EXPECT_GT(later_calls, 15u);
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats").size(), 4u);
}

// Over HTTP/2 one connection carries every transfer to a host. Transfers to a farm host that
// start together, before its protocol is known, would each open one of their own, with a full
// handshake.
TEST_F(http_session_test, over_http2_each_host_has_one_connection_with_one_full_handshake)
{
    http2_front front(fake);
    for (int farm = 1; farm <= 3; ++farm)
        fake.add_standard_photos(12, jpeg, farm);
    request.per_page_text = "36";
    // Long enough for the transfers to each farm to overlap however busy the machine.
    fake.set_reply_delay(30ms);
    job_settings settings = make_settings();
    settings.transport = front_transport(front);

    auto outcome = run_job(settings);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->image_details.size(), 36u);
    const auto connections = read_front_connections(front);
    EXPECT_EQ(connections.size(), 4u);
    for (const auto& [host, seen] : connections) {
        EXPECT_EQ(seen.connections, 1) << host;
        EXPECT_EQ(seen.full_handshakes, 1) << host;
    }
}

// Over HTTP/1.1 each transfer to a host at once takes a connection of its own, and each further
// connection resumes a TLS session: a TLS 1.3 ticket resumes one connection only, so a connection
// opened before the last one's ticket has come would make a full handshake, while a TLS 1.2
// session resumes them all. A server that sends no ticket gets its connections all the same,
// each with a full handshake.
TEST_F(http_session_test, over_http1_only_the_first_connection_to_a_host_has_a_full_handshake)
{
    struct server_case {
        const char* name;
        int tickets;
        bool tls_1_2;
    };
    for (int farm = 1; farm <= 3; ++farm)
        fake.add_standard_photos(12, jpeg, farm);
    request.per_page_text = "36";
    // Long enough for the transfers to each host to overlap however busy the machine.
    fake.set_reply_delay(30ms);
    for (const server_case& server : { server_case { "TLS 1.3, 2 tickets", 2, false },
             server_case { "TLS 1.3, 1 ticket", 1, false },
             server_case { "TLS 1.3, no ticket", 0, false }, server_case { "TLS 1.2", 2, true } }) {
        SCOPED_TRACE(server.name);
        fake.set_tls_tickets(server.tickets);
        fake.limit_tls_to_1_2(server.tls_1_2);
        fake.clear_requests();
        auto outcome = run_job(make_settings());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->image_details.size(), 36u);
        const auto connections = fake.connections_per_host();
        const auto full_handshakes = fake.full_handshakes_per_host();
        EXPECT_EQ(connections.size(), 4u);
        // Several at once, or no further connection was put to the test.
        EXPECT_GE(connections.at("api.flickr.com"), 4);
        for (const auto& [host, count] : connections) {
            const auto full = full_handshakes.find(host);
            EXPECT_EQ(
                full == full_handshakes.end() ? 0 : full->second, server.tickets > 0 ? 1 : count)
                << host;
        }
    }
}

// A front that rotates its connections ends each with GOAWAY after a few requests, and the
// streams past GOAWAY's last one were never processed: they go out again on the next
// connection, however many times that takes, and the job completes.
TEST_F(http_session_test, a_front_that_ends_each_connection_after_5_requests_loses_no_photo)
{
    http2_front front(fake, 100, 5);
    fake.add_standard_photos(100, jpeg);
    request.per_page_text = "100";
    job_settings settings = make_settings();
    const auto stall_time = settings.transport.stall_time;
    settings.transport = front_transport(front);
    settings.transport.stall_time = stall_time;

    auto outcome = run_job(settings);
    ASSERT_TRUE(outcome) << standard_error;
    EXPECT_EQ(outcome->image_details.size(), 100u);
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats").size(), 100u);
    EXPECT_EQ(log_text(), "");
    // The search and two calls a photo, and each photo once: the front answers every request it
    // takes, so that one sent twice would be a request it had processed sent again.
    EXPECT_EQ(fake.requests().size(), 301u);
    // 201 calls at 5 a connection, or the front never ended one.
    EXPECT_GE(read_front_connections(front).at("api.flickr.com").connections, 40);
}

// A request the front passed on to the fake before dropping its connection unanswered may have
// been processed: it is not sent again past libcurl's five tries. Whether the job then stops on
// it or completes depends on where in its exchange the cut falls, and on libcurl, which from 8.x
// (Debian 13) sends such a GET once more on a fresh connection itself: the bound is what holds.
TEST_F(http_session_test, a_request_cut_off_after_the_server_took_it_is_not_sent_without_end)
{
    http2_front front(fake, 100, 5, http2_front::connection_end::cut_off);
    fake.add_standard_photos(10, jpeg);
    job_settings settings = make_settings();
    const auto stall_time = settings.transport.stall_time;
    settings.transport = front_transport(front);
    settings.transport.stall_time = stall_time;

    try {
        run_job(settings);
    } catch (const std::runtime_error&) {
    }
    std::map<std::string, int> sent;
    for (const recorded_request& request : fake.requests()) {
        std::string what = request.path;
        for (const char* name : { "method", "photo_id", "user_id" })
            if (auto found = request.params.find(name); found != request.params.end())
                what += " " + found->second;
        ++sent[what];
    }
    for (const auto& [what, times] : sent)
        EXPECT_LE(times, 6) << what;
}

// A host's stream limit is what its one connection was found to take. The streams still
// draining a connection the server has ended with GOAWAY say nothing of the next one, which
// takes as many transfers at once as the first did.
TEST_F(http_session_test, a_host_takes_its_full_streams_again_once_its_connection_has_gone)
{
    http2_front front(fake, 100, 40);
    fake.set_reply_delay(30ms);
    const std::string url = "https://api.flickr.com/services/rest/"
                            "?method=flickr.photos.getInfo&photo_id=1&format=json&nojsoncallback=1";
    const http_session_handle owned = create_http_session(front_transport(front));
    http_session& session = *owned;
    const auto run_transfers = [&session, &url](int count) {
        for (int started = 0; started < count; ++started)
            start_transfer(session, url);
        while (count_transfers_in_flight(session) > 0)
            for (transfer_id id : wait_for_transfers(session, {}))
                take_body(session, id);
    };
    // The first transfer tells the session the host speaks HTTP/2; of the next 45, the front
    // takes 39 and leaves the rest to another connection.
    run_transfers(1);
    run_transfers(45);
    ASSERT_GE(read_front_connections(front).at("api.flickr.com").connections, 2);

    std::size_t admitted = 0;
    for (; has_room_for(session, url); ++admitted)
        start_transfer(session, url);
    EXPECT_EQ(admitted, 32u);
    run_transfers(0);
}

INSTANTIATE_TEST_SUITE_P(advertising, http2_streams_test, ::testing::Values(100, 10),
    [](const ::testing::TestParamInfo<int>& info) {
        return std::to_string(info.param) + "_streams";
    });

} // namespace

// The same fixture name for the tests that run over both routes, which gtest lists as
// over/http_session_test. Its functions are static, file-local as those above are.
namespace over_both_protocols {

enum class route { http1_direct, http2_front };

static std::string name_route(const ::testing::TestParamInfo<route>& info)
{
    return info.param == route::http1_direct ? "http1" : "http2";
}

// Names the route in ctest's list of tests.
static void PrintTo(route value, std::ostream* out)
{
    *out << (value == route::http1_direct ? "HTTP/1.1 to the fake" : "HTTP/2 through the front");
}

static std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The Via header nghttpx adds names the protocol the client spoke to it.
static bool came_over_http2(const recorded_request& request)
{
    for (const auto& [name, value] : request.headers)
        if (lower(name) == "via" && value.rfind("2 ", 0) == 0)
            return true;
    return false;
}

class http_session_test : public ::testing::TestWithParam<route> {
protected:
    http_session_test()
    {
        if (GetParam() == route::http2_front)
            front.emplace(fake);
    }

    transport_settings make_transport() const
    {
        transport_settings settings = front ? front_transport(*front) : fake_transport(fake);
        settings.stall_time = 2s;
        return settings;
    }

    void expect_requests_took_their_route()
    {
        const auto requests = fake.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests)
            EXPECT_EQ(came_over_http2(request), GetParam() == route::http2_front)
                << request.host << request.path;
    }

    scoped_working_directory directory;
    fake_flickr fake;
    std::optional<http2_front> front;
    std::string jpeg = make_noise_jpeg(40, 30);
};

INSTANTIATE_TEST_SUITE_P(over, http_session_test,
    ::testing::Values(route::http1_direct, route::http2_front), name_route);

// A whole job over each route, for the transport's limits as a job meets them.
class http_session_job_test : public job_on_fake_flickr,
                              public ::testing::WithParamInterface<route> {
protected:
    void SetUp() override
    {
        job_on_fake_flickr::SetUp();
        if (GetParam() == route::http2_front)
            front.emplace(fake);
    }

    job_settings make_settings()
    {
        job_settings settings = job_on_fake_flickr::make_settings();
        if (front) {
            const auto stall_time = settings.transport.stall_time;
            settings.transport = front_transport(*front);
            settings.transport.stall_time = stall_time;
        }
        return settings;
    }

    void expect_requests_took_their_route()
    {
        for (const auto& request : fake.requests())
            EXPECT_EQ(came_over_http2(request), GetParam() == route::http2_front)
                << request.host << request.path;
    }

    std::optional<http2_front> front;
};

INSTANTIATE_TEST_SUITE_P(over, http_session_job_test,
    ::testing::Values(route::http1_direct, route::http2_front), name_route);

TEST_P(http_session_job_test, a_body_over_64_mib_is_refused_as_unexpected)
{
    auto records = fake.add_standard_photos(2, jpeg);
    std::string huge = jpeg;
    huge.resize(64 * 1024 * 1024 + 1, '\0');
    fake.set_image(fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]),
        make_image(std::move(huge)));
    auto outcome = run_job(make_settings());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        std::vector<std::string> { "cats_2.jpg" });
    std::string log = log_text();
    EXPECT_NE(log.find(" - ERROR - Unexpected error with image https://"), std::string::npos)
        << log;
    EXPECT_NE(log.find("64 MiB"), std::string::npos) << log;
    expect_requests_took_their_route();
}

TEST_P(http_session_job_test, a_stalled_transfer_ends_within_its_bound)
{
    auto records = fake.add_standard_photos(2, jpeg);
    fake.set_image(
        fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]), [this] {
            fake_image stalled = make_image(jpeg);
            stalled.stall = std::chrono::seconds(20);
            return stalled;
        }());
    auto started = std::chrono::steady_clock::now();
    auto outcome = run_job(make_settings());
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome);
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        std::vector<std::string> { "cats_2.jpg" });
    EXPECT_NE(log_text().find("Error downloading image https://"), std::string::npos);
    expect_requests_took_their_route();
}

static std::string fetch_url(const json& record)
{
    return "https://" + fake_flickr::farm_image_host(record) + fake_flickr::image_path(record);
}

// Moves the session on until the transfer has ended, and takes its body.
static std::string wait_for_body(http_session& session, transfer_id id)
{
    for (;;) {
        const auto ended = wait_for_transfers(session, {});
        if (std::find(ended.begin(), ended.end(), id) != ended.end())
            return take_body(session, id);
        if (count_transfers_in_flight(session) == 0)
            throw std::logic_error("the transfer never ended");
    }
}

TEST_P(http_session_test, a_transfer_dropped_while_running_leaves_later_ones_their_own_replies)
{
    auto records = fake.add_standard_photos(4, jpeg);
    // The dropped transfer's reply comes in part and then holds back the rest, so that it is
    // still running, with a reply under way, when it is dropped.
    const std::string held_back = make_noise_jpeg(64, 48, 85, 7);
    fake_image stalled = make_image(held_back);
    stalled.stall = 300ms;
    fake.set_image(
        fake_flickr::farm_image_host(records[0]), fake_flickr::image_path(records[0]), stalled);
    {
        const http_session_handle owned = create_http_session(make_transport());
        http_session& session = *owned;
        const transfer_id dropped = start_transfer(session, fetch_url(records[0]));
        // An ended transfer on another host shows that the first one's request has gone out.
        const transfer_id other = start_transfer(
            session, "https://api.flickr.com/services/rest/?method=flickr.test.echo");
        wait_for_body(session, other);
        drop_transfer(session, dropped);
        for (int index = 1; index < 3; ++index)
            EXPECT_EQ(
                wait_for_body(session, start_transfer(session, fetch_url(records[index]))), jpeg)
                << "result " << index + 1;
        // The session closes with a transfer running.
        start_transfer(session, fetch_url(records[0]));
        start_transfer(session, fetch_url(records[3]));
    }
    expect_requests_took_their_route();
}

// Photo page, owner and licence differ between the photos, so that a reply given to the wrong
// call shows in every field it fills.
static std::vector<json> add_distinct_photos(fake_flickr& fake, int count, const std::string& jpeg)
{
    auto records = fake.add_standard_photos(count, jpeg);
    for (std::size_t index = 0; index < records.size(); ++index) {
        const std::string id = records[index]["id"];
        json info = fake.photo_info(id);
        info["photo"]["license"] = std::to_string(index % 11);
        fake.set_photo_info(id, info);
    }
    return records;
}

static std::string join_tags(const json& tags)
{
    std::string text;
    for (const auto& tag : tags)
        text += (text.empty() ? "" : ", ") + tag["_content"].get<std::string>();
    return text.empty() ? "no tags" : text;
}

// Every field of the row against what the fake served for the photo at that position.
static void expect_row_of(
    const detail_row& row, const fake_flickr& fake, const json& record, std::size_t position)
{
    SCOPED_TRACE("the row of " + row.img_name);
    const json info = fake.photo_info(record["id"])["photo"];
    const json person = fake.person_info(record["owner"])["person"];
    const std::string flickr_url = info["urls"]["url"][0]["_content"];
    EXPECT_EQ(row.img_name, "cats_" + std::to_string(position) + ".jpg");
    EXPECT_EQ(row.user_name, person["username"]["_content"].get<std::string>());
    EXPECT_EQ(row.full_name, person["realname"]["_content"].get<std::string>());
    EXPECT_EQ(
        row.user_url, "https://www.flickr.com/people/" + record["owner"].get<std::string>() + "/");
    EXPECT_EQ(row.title, info["title"]["_content"].get<std::string>());
    EXPECT_EQ(row.description, info["description"]["_content"].get<std::string>());
    EXPECT_EQ(row.photo_tags, join_tags(info["tags"]["tag"]));
    EXPECT_EQ(row.flickr_url, flickr_url);
    EXPECT_EQ(row.img_url, fetch_url(record));
    EXPECT_EQ(row.license_id, std::stoll(info["license"].get<std::string>()));
    EXPECT_EQ(row.license_name, get_license_name(row.license_id));
    EXPECT_NE(row.embed_code.find("href=\"" + flickr_url + "\""), std::string::npos);
    EXPECT_NE(
        row.embed_code.find("https://live.staticflickr.com" + fake_flickr::image_path(record)),
        std::string::npos);
}

TEST_P(http_session_test,
    photos_that_cannot_take_their_names_after_their_calls_went_out_leave_every_row_its_own_credits)
{
    open_error_log();
    replace_api_credentials("transport-key", "transport-secret");
    const auto records = add_distinct_photos(fake, 44, jpeg);
    // A folder holds the final name of each of these, so their renames fail once their images
    // are checked and their details calls have gone out.
    const std::set<std::size_t> blocked { 3, 9, 16, 24, 31, 38 };
    for (std::size_t position : blocked)
        fs::create_directories(
            "downloaded_images/cats/cats_" + std::to_string(position) + ".jpg/kept");
    for (unsigned seed : { 5u, 77u, 2029u }) {
        SCOPED_TRACE("reply delays drawn from seed " + std::to_string(seed));
        fake.clear_requests();
        fake.set_reply_delay(10ms);
        fake.set_random_reply_delay(seed, 40ms);
        recorded_messages boxes;
        job_settings settings {
            .read_search_request =
                [] {
                    return search_request { "cats", "44" };
                },
            .endpoints = built_in_endpoints,
            .transport = make_transport(),
            .reporter = boxes.record(),
        };
        std::optional<job_outcome> job;
        {
            captured_output output;
            job = download_images_without_closing(settings);
        }
        ASSERT_TRUE(job);
        ASSERT_EQ(job->image_details.size(), records.size() - blocked.size());
        std::size_t row = 0;
        for (std::size_t position = 1; position <= records.size(); ++position)
            if (!blocked.count(position))
                expect_row_of(job->image_details[row++], fake, records[position - 1], position);
        // The blocked photos' calls went out, so the test tried what it means to.
        std::size_t blocked_calls = 0;
        for (const auto& request : fake.requests())
            for (std::size_t position : blocked)
                blocked_calls += request.params.count("photo_id")
                    && request.params.at("photo_id")
                        == records[position - 1]["id"].get<std::string>();
        EXPECT_GT(blocked_calls, 0u);
        expect_requests_took_their_route();
    }
}

} // namespace over_both_protocols
