// A local stand-in for Flickr's REST API and image hosts, served over TLS for tests and the
// benchmark.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
class ThreadPool;
}

struct fake_listener;

// What an image URL answers.
struct fake_image {
    int status = 200;
    std::string content_type = "image/jpeg";
    std::string body;
    // When set, the reply is a 302 to this absolute URL.
    std::string redirect_to;
    // When set, a few bytes of the body go out and then nothing for this long.
    std::chrono::milliseconds stall { 0 };
    // When set, sent as the reply's Retry-After header, as it stands.
    std::optional<std::string> retry_after;
};

// The image host limiting its callers: from the image request after the first `after`, `count`
// of them in a row are answered with reply, whatever image they ask for.
struct fake_image_burst {
    std::size_t after = 0;
    std::size_t count = 0;
    fake_image reply;
};

// A 429 as Flickr's image hosts send it, with an HTML body, and this Retry-After when given.
fake_image make_limited_image(std::optional<std::string> retry_after = std::nullopt);

// An image reply with this body, status and content type.
fake_image make_image(std::string body, int status = 200, std::string content_type = "image/jpeg");

struct recorded_request {
    std::string host;
    std::string path;
    // The query parameters, URL-decoded.
    std::map<std::string, std::string> params;
    // Every header line as it arrived, by name.
    std::multimap<std::string, std::string> headers;
    // Where the client's end of the connection is, and which of the fake's addresses it reached.
    std::string remote_address;
    int remote_port = 0;
    std::string local_address;
    // The request line's protocol, such as "HTTP/1.1".
    std::string version;
    // Whether its connection's TLS handshake resumed an earlier session, rather than a full one.
    bool resumed_session = false;
    // How long the fake waited before answering: the fixed delay and any random one.
    std::chrono::milliseconds delay { 0 };
};

// A Flickr host that the fake serves on a loopback address of its own.
struct fake_host_address {
    std::string host;
    std::string address;
};

// How the standard search pages past its first page, as Flickr does.
struct fake_paging {
    // Each page after the first starts this many results before the previous one ended.
    std::size_t overlap = 0;
    // The reply's total is the true count times this, rounded down.
    double total_factor = 1.0;
    // Only the first this many results of a query are reached; later pages repeat earlier ones.
    std::size_t reachable = 4000;
};

class fake_flickr {
public:
    // Every Flickr host has a loopback address of its own, as it has a name of its own in real
    // use, all on the same port: libcurl groups the connections it sends elsewhere by where it
    // sends them, so that hosts sharing an address would share its pool, and an HTTP/2 host's
    // transfers would not wait for its own connection. The REST host is on rest_address, live and
    // farm1 to farm99 on host_addresses(), and any other host on image_address.
    static constexpr const char* rest_address = "127.0.0.1";
    static constexpr const char* image_address = "127.0.0.2";
    // The REST host first, as the connection lists name it.
    static const std::vector<fake_host_address>& host_addresses();
    // Where the fake serves the host, named in lower case.
    static std::string find_address(const std::string& host);

    // Serves the "server" certificate (every Flickr host) or "other-host" (a name no client asks
    // for).
    explicit fake_flickr(std::string certificate = "server");
    ~fake_flickr();
    fake_flickr(const fake_flickr&) = delete;
    fake_flickr& operator=(const fake_flickr&) = delete;

    int port() const;

    // Added to every reply.
    void set_reply_delay(std::chrono::milliseconds delay);
    // Adds to every reply a delay drawn uniformly from [0, most] by a generator seeded with the
    // seed, one draw per request in arrival order, so that a seed repeats its sequence.
    void set_random_reply_delay(unsigned seed, std::chrono::milliseconds most);
    // Adds this delay to the reply of every request whose query parameter has this value, such as
    // "photo_id" and one photo's id, so that one reply is held while the others go on.
    void hold_replies(std::string parameter, std::string value, std::chrono::milliseconds delay);
    // The TLS 1.3 tickets each host sends a connection after its handshake: OpenSSL's 2 after a
    // full one and 1 after a resumption unless set, none at 0.
    void set_tls_tickets(int tickets);
    // TLS 1.2 at most, whose sessions resume any number of connections; TLS 1.3 again when false.
    void limit_tls_to_1_2(bool limited);
    // Ends each of the next `connections` connections to the REST host that carry a second request
    // when it arrives, leaving that request recorded and unanswered, as a server does that closes
    // an idle connection just as the client reuses it.
    void drop_second_requests(int connections);
    // Without this every key is accepted, even an empty one; with it, any other key fails with code
    // 100.
    void set_accepted_api_key(std::string api_key);

    // GET /services/rest/ on api.flickr.com, answered by method name.
    void set_search_reply(nlohmann::json reply);
    void set_photo_info(std::string photo_id, nlohmann::json reply);
    void set_person_info(std::string user_id, nlohmann::json reply);
    // Any other method name, answered with this instead of code 112.
    void set_method_reply(std::string method, nlohmann::json reply);
    // Replaces every REST reply with this raw status and body, such as a 429 with HTML.
    void set_rest_failure(int status, std::string content_type, std::string body);
    void clear_rest_failure();
    // Answers every call of one method with this raw status and body, the others as before.
    void set_method_failure(
        std::string method, int status, std::string content_type, std::string body);

    // For example "farm5.staticflickr.com", "/65535/123_abc.jpg".
    void set_image(std::string host, std::string path, fake_image image);
    // Answers a run of image requests, on any image host, with a 429 burst; the requests
    // before and after it are answered as usual.
    void set_image_burst(fake_image_burst burst);

    // Adds photos with Flickr-shaped search, getInfo and people replies and a JPEG each on
    // farm<farm>.staticflickr.com (and live.staticflickr.com). Unless set_search_reply was called,
    // the search lists every added photo in order, as many as per_page asks for (100 when it is
    // absent or no number, at most 500), the way Flickr pages. Returns the search records so that
    // tests can change one afterwards.
    std::vector<nlohmann::json> add_standard_photos(
        int count, const std::string& jpeg_body, int farm = 66);
    // The same, with the licence ids of their getInfo replies taken in turn from the list, which
    // must not be empty. The standard search honours "license": it lists only the photos whose
    // getInfo licence is one of its ids, as many as per_page asks for.
    std::vector<nlohmann::json> add_photos_with_licences(
        int count, const std::string& jpeg_body, const std::vector<long long>& licence_ids);
    // The standard search honours "page" (from 1), and "min_upload_date" and "max_upload_date"
    // (Unix times, both included): the n-th photo added was uploaded at 1,300,000,000 + 60 n.
    void set_search_paging(fake_paging paging);
    // From now on the standard search lists every photo whatever "license" asks for, as Flickr
    // does when the parameter is misspelt. Asked for the extra "license", a standard search gives
    // each record its getInfo licence either way.
    void ignore_licence_filter();
    // The pixel size of a standard photo's original, 2048 x 1536 unless set. A standard search
    // that asks for extras=url_z,url_c,url_l lists in each record only the sizes the photo has
    // (640, 800 and 1024 px on the longest side; none larger than the original), with their URLs
    // on live.staticflickr.com, where each is a JPEG of that size.
    void set_photo_size(const std::string& photo_id, int width, int height);
    // The stored replies, to change one member and set them again; null when there is none.
    nlohmann::json photo_info(const std::string& photo_id) const;
    nlohmann::json person_info(const std::string& user_id) const;

    // A search reply listing these records, for set_search_reply.
    static nlohmann::json make_search_reply(const std::vector<nlohmann::json>& records);
    // Where a search record's image lives: "farm<farm>.staticflickr.com" and
    // "/<server>/<id>_<secret>.jpg".
    static std::string farm_image_host(const nlohmann::json& record);
    static std::string image_path(const nlohmann::json& record);
    // Where a larger size lives on live.staticflickr.com: "/<server>/<id>_<secret>_<suffix>.jpg",
    // the suffix being z (640 px), c (800 px) or b (1024 px).
    static std::string size_image_path(const nlohmann::json& record, char suffix);

    // Every request, in arrival order. A GET of /__stats on any host is not recorded: it answers
    // {"connections_per_host":{...},"full_handshakes_per_host":{...},
    // "peak_connections_per_host":{...},"protocols_per_host":{...},"connection_count":N,
    // "request_count":N,"requests_per_host":{...},"requests_per_method":{...},
    // "distinct_images":N,"most_requests_of_an_image":N,"shortest_reply_ms":MS or null} for the
    // benchmark: the methods are the REST host's, the images every other host's paths.
    std::vector<recorded_request> requests() const;
    // Distinct connections that carried a request for the host.
    std::map<std::string, int> connections_per_host() const;
    // Those of them whose TLS handshake was a full one, resuming no earlier session.
    std::map<std::string, int> full_handshakes_per_host() const;
    // The most connections per host that were open at once, each counted from the arrival of its
    // first request to the end of its last reply.
    std::map<std::string, int> peak_connections_per_host() const;
    // The most requests for the host that were being answered at once, each counted from its
    // arrival to the end of its reply. Behind the HTTP/2 front, the streams in flight.
    std::map<std::string, int> peak_requests_per_host() const;
    // Distinct connections overall.
    int connection_count() const;
    // The shortest time a reply was held, from its request's arrival to the end of its handling;
    // zero before any reply.
    std::chrono::milliseconds shortest_reply_time() const;
    // Forgets the requests and every figure drawn from them.
    void clear_requests();

private:
    void answer(const httplib::Request& request, httplib::Response& response);
    void answer_rest(const recorded_request& recorded, httplib::Response& response);
    void answer_image(const recorded_request& recorded, httplib::Response& response);
    nlohmann::json answer_method(const std::map<std::string, std::string>& params);
    nlohmann::json make_standard_search(const std::map<std::string, std::string>& params) const;
    std::vector<nlohmann::json> filter_by_licence(
        const std::map<std::string, std::string>& params) const;
    std::vector<nlohmann::json> filter_by_upload(
        std::vector<nlohmann::json> found, const std::map<std::string, std::string>& params) const;
    std::string find_licence(const nlohmann::json& record) const;
    void add_credit_extras(
        nlohmann::json& reply, const std::map<std::string, std::string>& params) const;
    nlohmann::json make_stats() const;
    void add_listed_sizes(
        nlohmann::json& reply, const std::map<std::string, std::string>& params) const;
    std::pair<int, int> find_photo_size(const nlohmann::json& record) const;
    const fake_image* find_size_image(const std::string& host, const std::string& path);
    void start_listeners(const std::string& certificate);
    std::chrono::milliseconds draw_delay();
    std::chrono::milliseconds find_held_delay(
        const std::map<std::string, std::string>& params) const;
    void note_reply_end(
        const recorded_request& recorded, std::chrono::steady_clock::time_point arrived);
    void shut_down_open_connections();

    // One for each address, the REST address first, sharing one pool of threads, which each
    // connection holds while it is kept alive.
    std::vector<std::unique_ptr<fake_listener>> listeners_;
    std::unique_ptr<httplib::ThreadPool> connection_threads_;
    int port_ = 0;
    std::shared_ptr<std::atomic<bool>> stopping_;

    // One connection as the fake sees it: the host it was asked for and both of its ends.
    struct connection_key {
        std::string host;
        std::string local_address;
        std::string remote_address;
        int remote_port = 0;
        auto operator<=>(const connection_key&) const = default;
    };
    struct connection_span {
        std::chrono::steady_clock::time_point first_arrival;
        std::chrono::steady_clock::time_point last_end;
    };
    // The two ends of a socket that carried a request, to tell it from a later one that reuses
    // its descriptor.
    struct socket_ends {
        std::string local_address;
        int local_port = 0;
        std::string remote_address;
        int remote_port = 0;
        bool operator==(const socket_ends&) const = default;
    };

    mutable std::mutex mutex_;
    std::chrono::milliseconds reply_delay_ { 0 };
    int second_requests_to_drop_ = 0;
    // The REST requests each connection has carried, by its local address and its client's end.
    std::map<std::tuple<std::string, std::string, int>, int> rest_requests_on_connection_;
    std::mt19937 random_delays_;
    std::chrono::milliseconds random_delay_most_ { 0 };
    std::map<std::pair<std::string, std::string>, std::chrono::milliseconds> held_replies_;
    std::optional<std::string> accepted_api_key_;
    std::optional<nlohmann::json> search_reply_;
    std::map<std::string, nlohmann::json> photo_infos_;
    std::map<std::string, nlohmann::json> person_infos_;
    std::map<std::string, nlohmann::json> method_replies_;
    std::optional<fake_image> rest_failure_;
    std::map<std::string, fake_image> method_failures_;
    std::map<std::pair<std::string, std::string>, fake_image> images_;
    std::optional<fake_image_burst> image_burst_;
    // Image requests answered so far, which the burst is counted against.
    std::size_t image_requests_answered_ = 0;
    std::vector<nlohmann::json> standard_photos_;
    std::map<std::string, long long> upload_times_;
    fake_paging paging_;
    bool licence_filter_ignored_ = false;
    std::vector<recorded_request> requests_;
    std::map<connection_key, connection_span> connection_spans_;
    // Each answered request's host, arrival and end of reply.
    std::vector<std::pair<std::string, connection_span>> request_spans_;
    std::optional<std::chrono::steady_clock::duration> shortest_reply_;
    // Sockets that carried a request, by descriptor.
    std::map<int, socket_ends> open_sockets_;
    int next_photo_number_ = 0;
    // The originals' sizes set by set_photo_size, by photo id, and the JPEGs served for the
    // larger sizes, made when first asked for and kept by their pixel size.
    std::map<std::string, std::pair<int, int>> photo_sizes_;
    std::map<std::pair<int, int>, fake_image> size_images_;
};
