/*
 * Runs an HTTPS server inside the test process that answers as Flickr's REST API and as its image
 * hosts, each on a loopback address of its own and all on one port. The constructor binds the
 * addresses and starts a thread for each listener; the listeners hand their connections to one
 * shared pool, whose threads call answer. That method records the request, waits out its delay and
 * passes it on by Host header to the REST or the image side. The setters, the counters and the
 * answers share the fake's data under one mutex, which is released while a delay is slept. Tearing
 * down has a fixed order: stop listening, shut the open sockets down, join the listeners, then end
 * the pool.
 */
#include "support/fake_flickr.h"

#include "core/platform/c_handles.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

namespace {

using json = nlohmann::json;
using parameter_map = std::map<std::string, std::string>;

// Compared with the Host header once its port is gone: a request for this host goes to the REST
// side, and one for another host counts as an image request.
const std::string rest_host = "api.flickr.com";
// Serves each standard photo a second time, beside its farm host, and is the one host that serves
// the larger sizes.
const std::string live_host = "live.staticflickr.com";
// Answered on whichever host it is asked of and before anything is recorded, so that reading the
// figures does not change them.
const std::string stats_path = "/__stats";
// Enough for the parallel clients of any test: each kept-alive connection holds a thread. Behind
// the HTTP/2 front, every stream in flight takes a connection of the front's to the fake, and
// those it has left idle keep theirs.
constexpr std::size_t server_threads = 128;
// The farm hosts with an address of their own: farm<N> is on 127.0.0.<100 + N>.
constexpr int farms_with_own_address = 99;
// The front opens a connection to the fake for each of a burst of streams at once. httplib
// listens with a backlog of 5, past which the kernel drops a connection's first packet and the
// front tries again only a second later.
constexpr int listen_backlog = 128;
// The second address's bind fails only when another listener holds that port there.
constexpr int bind_attempts = 20;

// An API error as Flickr gives it, in the body: answer_rest still sends it with status 200.
json make_failure(int code, const std::string& message)
{
    return { { "stat", "fail" }, { "code", code }, { "message", message } };
}

std::string strip_port(const std::string& host)
{
    const auto colon = host.rfind(':');
    // A closing bracket after the last colon means that the colon belongs to an IPv6 address and
    // not to a port: "[::1]" stays whole, while "[::1]:8443" becomes "[::1]".
    if (colon == std::string::npos || host.find(']', colon) != std::string::npos)
        return host;
    return host.substr(0, colon);
}

// A parameter given twice keeps its first value, as emplace leaves an existing key alone. The
// methods below can then look each name up without minding repeats.
parameter_map first_values(const httplib::Params& params)
{
    parameter_map values;
    for (const auto& [name, value] : params)
        values.emplace(name, value);
    return values;
}

// Flickr's paging: per_page is 100 unless it is a positive number, and never above 500.
std::size_t read_per_page(const parameter_map& params)
{
    const auto found = params.find("per_page");
    if (found == params.end())
        return 100;
    std::size_t used = 0;
    long value = 0;
    try {
        // Throws for text without a leading number and for one too large for a long, so a number
        // of thirty digits gives 100 and not 500.
        value = std::stol(found->second, &used);
    } catch (const std::exception&) {
        return 100;
    }
    // The number must be the whole text: "50abc" parses as 50 with 2 characters used out of 5, and
    // so falls back to 100.
    if (used != found->second.size() || value <= 0)
        return 100;
    return static_cast<std::size_t>(std::min(value, 500L));
}

std::string make_secret(int number)
{
    // Ten digits and the terminator. The product has at most eight hex digits, so the padding puts
    // at least two zeros in front.
    char secret[11];
    // The unsigned product wraps at 32 bits, and as the factor is odd, different numbers keep
    // different secrets. Number 1 gives "009e3779b1". The same number gives the same secret on
    // each run, so image paths are repeatable.
    std::snprintf(secret, sizeof secret, "%010x", static_cast<unsigned>(number) * 2654435761U);
    return secret;
}

// Number 13 gives the id 51246100013 and the owner 10000013@N07. As the owner comes from the
// number, no two standard photos share one unless a test changes the records.
json make_standard_record(int number, int farm)
{
    return { { "id", std::to_string(51246100000LL + number) },
        { "owner", std::to_string(10000000 + number) + "@N07" }, { "secret", make_secret(number) },
        { "server", "65535" }, { "farm", farm }, { "title", "Photo " + std::to_string(number) },
        { "ispublic", 1 }, { "isfriend", 0 }, { "isfamily", 0 } };
}

// The larger sizes a standard search lists when asked, by the extra that asks for each.
struct fake_size {
    // The fifth character also names the width and height fields that go with the address: "url_z"
    // comes with width_z and height_z.
    const char* extra;
    // The letter in the image's file name, which is not always the extra's own: url_l is served
    // from a name that ends in _b.
    char suffix;
    // In pixels. It is also the least longest side an original needs for the size to be listed and
    // served.
    int longest_side;
};
const fake_size fake_sizes[]
    = { { "url_z", 'z', 640 }, { "url_c", 'c', 800 }, { "url_l", 'b', 1024 } };

// The original scaled down to the size's longest side, as Flickr scales it.
std::pair<int, int> scale_to_size(std::pair<int, int> original, int longest_side)
{
    const auto [width, height] = original;
    // Adding half the divisor rounds to the nearest pixel: 1000 by 667 at 640 gives (426880 + 500)
    // / 1000 = 427. The floor of 1 keeps a very flat picture from a height of zero, as 5000 by 1
    // would otherwise get.
    if (width >= height)
        return { longest_side, std::max(1, (height * longest_side + width / 2) / width) };
    return { std::max(1, (width * longest_side + height / 2) / height), longest_side };
}

// Compares whole entries of the comma-separated list, so that an extra is not taken as asked for
// because its name is part of a longer one. Spaces around an entry are not trimmed.
bool asks_for_extra(const parameter_map& params, const std::string& extra)
{
    const auto found = params.find("extras");
    if (found == params.end())
        return false;
    std::size_t at = 0;
    while (at <= found->second.size()) {
        // After the last comma find returns npos, which min turns into the end of the text. The
        // next start is then one past the end, and the loop stops.
        const std::size_t end = std::min(found->second.find(',', at), found->second.size());
        if (found->second.substr(at, end - at) == extra)
            return true;
        at = end + 1;
    }
    return false;
}

// The id joins the photo's id and the tag's text, as in 51246100013-cat, so a tag's id differs
// between photos and between the tags of one photo.
json make_tag(const json& record, const std::string& raw, const std::string& content)
{
    return { { "id", record["id"].get<std::string>() + "-" + content },
        { "author", record["owner"] }, { "raw", raw }, { "_content", content },
        { "machine_tag", 0 } };
}

// Takes the id, secret, server, farm and title from the search record, so that the two replies
// agree about a photo. It gives no owner, which add_credit_extras reads as an owner without a path
// alias.
json make_standard_photo_info(const json& record, int number)
{
    const std::string photo_page = "https://www.flickr.com/photos/"
        + record["owner"].get<std::string>() + "/" + record["id"].get<std::string>() + "/";
    return { { "photo",
                 { { "id", record["id"] }, { "secret", record["secret"] },
                     { "server", record["server"] }, { "farm", record["farm"] }, { "license", "4" },
                     { "title", { { "_content", record["title"] } } },
                     { "description",
                         { { "_content", "Description of photo " + std::to_string(number) } } },
                     { "tags",
                         { { "tag",
                             json::array({ make_tag(record, "Cat", "cat"),
                                 make_tag(record, "Kitten", "kitten") }) } } },
                     { "urls",
                         { { "url",
                             json::array(
                                 { { { "type", "photopage" }, { "_content", photo_page } } }) } } },
                     { "media", "photo" } } },
        { "stat", "ok" } };
}

// Stored under the record's owner. The username given here is also what a search returns as
// ownername, so both ways to a photographer's name lead to the same text.
json make_standard_person_info(const json& record, int number)
{
    const auto owner = record["owner"].get<std::string>();
    return { { "person",
                 { { "id", owner }, { "nsid", owner },
                     { "username", { { "_content", "user" + std::to_string(number) } } },
                     { "realname", { { "_content", "Real Name " + std::to_string(number) } } },
                     { "photosurl",
                         { { "_content", "https://www.flickr.com/photos/" + owner + "/" } } } } },
        { "stat", "ok" } };
}

// Writes a few bytes, then holds the rest back for the stall unless the fake is stopping.
httplib::ContentProvider make_stalling_provider(
    std::string body, std::chrono::milliseconds stall, std::shared_ptr<std::atomic<bool>> stopping)
{
    // The closure owns its copy of the body and a share of the stop flag, because httplib calls it
    // after the handler has returned. Each call gets the offset reached so far: the first writes
    // the opening bytes and stalls, the second sends the rest.
    return [body = std::move(body), stall, stopping](
               std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset == 0) {
            // A body of 16 bytes or fewer goes out whole before the stall.
            const std::size_t first = std::min<std::size_t>(16, length);
            if (!sink.write(body.data(), first))
                return false;
            const auto until = std::chrono::steady_clock::now() + stall;
            while (std::chrono::steady_clock::now() < until) {
                // Looked at every 10 ms, so that a long stall does not keep a pool thread, and
                // with it the fake's destructor, waiting. Returning false makes httplib give the
                // reply up.
                if (*stopping)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return true;
        }
        return sink.write(body.data() + offset, length);
    };
}

// Gives the body and sets content_type to match it, so the caller must have this return before it
// reads the type.
std::string encode_reply(const json& reply, const parameter_map& params, std::string& content_type)
{
    const auto format = params.find("format");
    if (format != params.end() && format->second == "json") {
        content_type = "application/json; charset=utf-8";
        const auto callback = params.find("nojsoncallback");
        // Bare JSON needs nojsoncallback to be exactly "1". Otherwise the reply is wrapped in a
        // function call, which a JSON parser rejects, so a client that leaves the parameter out
        // fails here as well.
        if (callback != params.end() && callback->second == "1")
            return reply.dump();
        return "jsonFlickrApi(" + reply.dump() + ")";
    }
    // Flickr's default is its XML format, which is of no use to a JSON client.
    content_type = "text/xml; charset=utf-8";
    // The reply built by the caller is dropped here: a request without format=json gets this empty
    // document even when the method failed.
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<rsp stat=\"ok\">\n</rsp>\n";
}

// getsockname or getpeername: the address and port at this or at the other end of the socket.
std::pair<std::string, int> end_of(int descriptor, int (*look_up)(int, sockaddr*, socklen_t*))
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    // A failed look-up, such as on a descriptor closed in the meantime, gives an empty address and
    // port -1, which does not equal the ends recorded for a real connection.
    if (look_up(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0
        || address.sin_family != AF_INET
        || !inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return { "", -1 };
    return { text, ntohs(address.sin_port) };
}

// Every listener shares one port, which SO_REUSEPORT (httplib's default) would let a second
// process share as well; without it, a port already held on a further address fails the bind.
void reuse_address_only(socket_t descriptor)
{
    int yes = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

} // namespace

// One address's server with the thread that runs it. The socket callback and the thread both keep
// a plain pointer to this object, so it is held by unique_ptr and stays in place while the vector
// that owns it grows or is moved.
struct fake_listener {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    // Set once the server's loop has returned. Without it, start_listening would wait forever for
    // a server that ended before it was seen running. Atomic, as one thread writes it and another
    // reads it.
    std::atomic<bool> ended { false };
    // The listening socket, once made.
    socket_t descriptor = -1;
};

namespace {

// Hands a listener's connections to the fake's one pool of threads. Each listener shuts its queue
// down as it stops; the pool is shut down by the fake once every listener has stopped.
class shared_task_queue : public httplib::TaskQueue {
public:
    // Keeps only a reference, so the pool has to outlive every listener that was made with it.
    explicit shared_task_queue(httplib::ThreadPool& pool)
        : pool_(pool)
    {
    }
    // cpp-httplib's queues say whether they took a task from 0.15 on (Debian 13) and return
    // nothing before (Debian 12); the pool's answer is passed on either way.
    using enqueue_result
        = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));
    enqueue_result enqueue(std::function<void()> task) override
    {
        // The cast lets one line serve both versions: a call that returns nothing may be cast to
        // void and returned.
        return static_cast<enqueue_result>(pool_.enqueue(std::move(task)));
    }
    void shutdown() override { }

private:
    httplib::ThreadPool& pool_;
};

// A certificate and its key, read once for the fake's hundred listeners.
struct served_certificate {
    // OpenSSL takes its own reference when a context is given the certificate and the key, so
    // these handles may be freed once the listeners are made.
    x509_handle certificate;
    private_key_handle key;
};

// A file that cannot be opened and one that cannot be parsed both leave their handle empty, so the
// one check at the end covers all four failures.
served_certificate read_served_certificate(const std::string& name)
{
    const auto directory = test_certificate_dir();
    served_certificate read;
    if (FILE* file = std::fopen((directory / (name + ".pem")).c_str(), "r")) {
        read.certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    if (FILE* file = std::fopen((directory / (name + ".key")).c_str(), "r")) {
        read.key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    if (!read.certificate || !read.key)
        throw std::runtime_error("the fake Flickr could not load certificate " + name);
    return read;
}

std::unique_ptr<fake_listener> make_listener(const served_certificate& certificate,
    const httplib::Server::Handler& handler, httplib::ThreadPool& pool)
{
    auto listener = std::make_unique<fake_listener>();
    listener->server = std::make_unique<httplib::SSLServer>(
        certificate.certificate.get(), certificate.key.get());
    auto& server = *listener->server;
    // False when the TLS context could not be made or would not take the certificate and key.
    // Checked here because a bind on such a server fails too, and would look like a port that is
    // taken.
    if (!server.is_valid())
        throw std::runtime_error("the fake Flickr could not set up its TLS");
    // httplib owns and deletes the queue it gets from this callback, so it is given a thin wrapper
    // of its own and not the shared pool.
    server.new_task_queue = [&pool] { return new shared_task_queue(pool); };
    // Runs while the socket is being made, before it is bound, which is when the address option
    // must be set. It replaces httplib's default options and keeps the descriptor for the later
    // listen call.
    server.set_socket_options([raw = listener.get()](socket_t descriptor) {
        reuse_address_only(descriptor);
        raw->descriptor = descriptor;
    });
    // httplib closes a connection after this many requests. A low limit would make clients
    // reconnect in a long test and so spoil the connection counts.
    server.set_keep_alive_max_count(100000);
    // In seconds. Long enough for a connection to stay open between a test's steps; the price is
    // that the destructor has to shut idle connections down itself.
    server.set_keep_alive_timeout(120);
    // Sends small replies at once instead of letting the kernel hold them back to fill a packet,
    // which would add waits that no test asked for.
    server.set_tcp_nodelay(true);
    // The pattern matches every path, so the one handler decides by host and path what to answer.
    // Only GET, and the HEAD that httplib routes with it, gets there.
    server.Get(".*", handler);
    return listener;
}

// Starts every listener's thread, then waits for all of them to run.
void start_listening(const std::vector<std::unique_ptr<fake_listener>>& listeners)
{
    for (const auto& listener : listeners) {
        // Listening again on a bound socket sets its backlog anew.
        if (listener->descriptor >= 0)
            ::listen(listener->descriptor, listen_backlog);
        // Captures the listener's own address and not the loop variable, which is gone by the time
        // the thread runs. The listener must therefore stay alive until its thread is joined.
        listener->thread = std::thread([raw = listener.get()] {
            raw->server->listen_after_bind();
            raw->ended = true;
        });
    }
    // A stop that comes before a server runs is lost, and the destructor would wait forever.
    for (const auto& listener : listeners)
        while (!listener->server->is_running() && !listener->ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void stop_listening(const std::vector<std::unique_ptr<fake_listener>>& listeners)
{
    // All are told to stop before the first is joined, so that the listeners wind down side by
    // side and not one after another.
    for (const auto& listener : listeners)
        listener->server->stop();
    for (const auto& listener : listeners)
        if (listener->thread.joinable())
            listener->thread.join();
}

} // namespace

fake_image make_image(std::string body, int status, std::string content_type)
{
    fake_image image;
    image.status = status;
    image.content_type = std::move(content_type);
    image.body = std::move(body);
    return image;
}

// The certificates have to be there before the listeners read them. The stop flag is shared
// because stalling replies keep a copy of it. Once this returns, the fake answers on every
// address.
fake_flickr::fake_flickr(std::string certificate)
    : stopping_(std::make_shared<std::atomic<bool>>(false))
{
    ensure_test_certificates();
    start_listeners(certificate);
}

const std::vector<fake_host_address>& fake_flickr::host_addresses()
{
    // Built once, on first use. Its order matters: the REST host comes first, and the bind loop
    // takes its port from the first address.
    static const std::vector<fake_host_address> addresses = [] {
        std::vector<fake_host_address> made { { rest_host, rest_address },
            { live_host, "127.0.0.3" } };
        for (int farm = 1; farm <= farms_with_own_address; ++farm)
            made.push_back({ "farm" + std::to_string(farm) + ".staticflickr.com",
                "127.0.0." + std::to_string(100 + farm) });
        return made;
    }();
    return addresses;
}

// A host without an address of its own, such as farm100, gets the common image address. The Host
// header still tells such hosts apart when the request comes in.
std::string fake_flickr::find_address(const std::string& host)
{
    for (const auto& [name, address] : host_addresses())
        if (name == host)
            return address;
    return image_address;
}

namespace {

// Every address the fake listens on, the REST address first.
std::vector<std::string> list_listened_addresses()
{
    std::vector<std::string> addresses;
    for (const auto& [host, address] : fake_flickr::host_addresses())
        addresses.push_back(address);
    // Belongs to no named host in the table, yet find_address sends every unlisted host there, so
    // it needs a listener as well.
    addresses.push_back(fake_flickr::image_address);
    return addresses;
}

}

// Binds the REST address to any free port, then every other address to the same one, and starts
// over with another port when one of them has it taken. The listeners bound then run and stop
// because httplib closes a bound socket only once it has listened on it: stopping it is what
// gives the port back.
void fake_flickr::start_listeners(const std::string& certificate)
{
    // Keeps a plain pointer to the fake, so the fake must stay where it is while its listeners
    // run. All of them share this handler, which is why answer can be running on several threads
    // at once.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    };
    // Made before the listeners, whose task queues refer to it, and kept over all the attempts.
    connection_threads_ = std::make_unique<httplib::ThreadPool>(server_threads);
    const served_certificate served = read_served_certificate(certificate);
    const std::vector<std::string> addresses = list_listened_addresses();
    for (int attempt = 0; attempt < bind_attempts; ++attempt) {
        std::vector<std::unique_ptr<fake_listener>> listeners;
        int port = 0;
        for (const std::string& address : addresses) {
            auto listener = make_listener(served, handler, *connection_threads_);
            // The first address takes any free port and stores it in port as part of the test; the
            // others must then get that same number. A failed first bind gives no positive port
            // and ends the loop with an empty list.
            const bool bound = port == 0 ? (port = listener->server->bind_to_any_port(address)) > 0
                                         : listener->server->bind_to_port(address, port);
            if (!bound)
                break;
            listeners.push_back(std::move(listener));
        }
        start_listening(listeners);
        // Only a full set is kept. With one address missing, requests to the hosts on it would
        // find no server.
        if (listeners.size() == addresses.size()) {
            listeners_ = std::move(listeners);
            port_ = port;
            return;
        }
        stop_listening(listeners);
        // An empty list means that the first address got no port at all. That is no clash over a
        // number, which is what the retries are for, so it ends at once.
        if (listeners.empty())
            throw std::runtime_error("the fake Flickr could not bind a port");
    }
    throw std::runtime_error("the fake Flickr found no port free on all of its addresses");
}

// The connections' threads answer through the listeners' servers, so the pool ends before them.
fake_flickr::~fake_flickr()
{
    *stopping_ = true;
    // New connections are refused first, so that the set of open ones does not grow while it is
    // being shut down.
    for (auto& listener : listeners_)
        listener->server->stop();
    shut_down_open_connections();
    for (auto& listener : listeners_)
        listener->thread.join();
    // Waits for the connection threads, which may still be inside answer. The mutex, the maps and
    // the servers they use are members and are destroyed only after this body ends.
    connection_threads_->shutdown();
}

// The servers wait out the keep-alive timeout of every idle connection before they stop, so the
// connections they still hold are shut down here. A descriptor counts as one of them only while
// it still joins the same two ends.
void fake_flickr::shut_down_open_connections()
{
    std::lock_guard lock(mutex_);
    for (const auto& [descriptor, ends] : open_sockets_) {
        const auto [local_address, local_port] = end_of(descriptor, getsockname);
        const auto [remote_address, remote_port] = end_of(descriptor, getpeername);
        // The kernel gives a closed descriptor's number to the next file or socket, so the number
        // alone could hit a stranger. The socket is shut down and not closed: that wakes the
        // thread reading it, which then closes its own descriptor.
        if (socket_ends { local_address, local_port, remote_address, remote_port } == ends)
            ::shutdown(descriptor, SHUT_RDWR);
    }
    open_sockets_.clear();
}

// Needs no lock, as the port is set before the constructor returns and stays the same afterwards.
int fake_flickr::port() const { return port_; }

// Applies to requests that arrive after this, for the API and the images alike. Random and held
// delays are added on top of it.
void fake_flickr::set_reply_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    reply_delay_ = delay;
}

// The same seed gives the same sequence of delays, handed out in the order in which requests
// arrive. A most of zero turns the random part off again.
void fake_flickr::set_random_reply_delay(unsigned seed, std::chrono::milliseconds most)
{
    std::lock_guard lock(mutex_);
    random_delays_.seed(seed);
    random_delay_most_ = most;
}

// Delays each request that carries this parameter with this value. Setting the same pair again
// replaces its delay, while different pairs that match one request add up.
void fake_flickr::hold_replies(
    std::string parameter, std::string value, std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    held_replies_[{ std::move(parameter), std::move(value) }] = delay;
}

// Each connection's TLS is made from its listener's context as it is accepted, so the count
// holds for the connections accepted after this.
void fake_flickr::set_tls_tickets(int tickets)
{
    // Goes without the mutex, since the list of listeners does not change after construction.
    for (const auto& listener : listeners_)
        SSL_CTX_set_num_tickets(listener->server->ssl_context(), static_cast<size_t>(tickets));
}

void fake_flickr::limit_tls_to_1_2(bool limited)
{
    // To OpenSSL a maximum of 0 means the highest version it supports, so false lifts the limit.
    // Connections already open keep the version they agreed on.
    for (const auto& listener : listeners_)
        SSL_CTX_set_max_proto_version(
            listener->server->ssl_context(), limited ? TLS1_2_VERSION : 0);
}

// The number of connections to cut at their second API request. Each cut uses one up, and at zero
// the requests are answered again.
void fake_flickr::drop_second_requests(int connections)
{
    std::lock_guard lock(mutex_);
    second_requests_to_drop_ = connections;
}

// Until this is called, every api_key passes, but a request without one is still refused.
void fake_flickr::set_accepted_api_key(std::string api_key)
{
    std::lock_guard lock(mutex_);
    accepted_api_key_ = std::move(api_key);
}

// Takes the place of the whole standard search: the reply is sent as it is, whatever page, filter
// or extras were asked for.
void fake_flickr::set_search_reply(nlohmann::json reply)
{
    std::lock_guard lock(mutex_);
    search_reply_ = std::move(reply);
}

// Also changes what a standard search says about the photo, since its licence filter and its
// credit extras are read from this reply.
void fake_flickr::set_photo_info(std::string photo_id, nlohmann::json reply)
{
    std::lock_guard lock(mutex_);
    photo_infos_[std::move(photo_id)] = std::move(reply);
}

void fake_flickr::set_person_info(std::string user_id, nlohmann::json reply)
{
    std::lock_guard lock(mutex_);
    person_infos_[std::move(user_id)] = std::move(reply);
}

// Serves methods that answer_method does not handle itself. A reply set here for the search or for
// either getInfo is not used, as those return earlier.
void fake_flickr::set_method_reply(std::string method, nlohmann::json reply)
{
    std::lock_guard lock(mutex_);
    method_replies_[std::move(method)] = std::move(reply);
}

// Goes before the failures of single methods and before the check of the API key, and lasts until
// clear_rest_failure.
void fake_flickr::set_rest_failure(int status, std::string content_type, std::string body)
{
    std::lock_guard lock(mutex_);
    rest_failure_ = fake_image { .status = status,
        .content_type = std::move(content_type),
        .body = std::move(body),
        .redirect_to = {},
        .stall = {},
        .retry_after = {} };
}

void fake_flickr::clear_rest_failure()
{
    std::lock_guard lock(mutex_);
    rest_failure_.reset();
}

// Looked up by method name before the API key is checked, so it shows even for a request whose key
// would be refused.
void fake_flickr::set_method_failure(
    std::string method, int status, std::string content_type, std::string body)
{
    std::lock_guard lock(mutex_);
    method_failures_[std::move(method)] = fake_image { .status = status,
        .content_type = std::move(content_type),
        .body = std::move(body),
        .redirect_to = {},
        .stall = {},
        .retry_after = {} };
}

// Without a value the reply has no Retry-After header, so a test can see how a client waits when
// it is not told for how long.
fake_image make_limited_image(std::optional<std::string> retry_after)
{
    fake_image image = make_image(
        "<html><body>You have sent too many requests in a given amount of time.</body></html>", 429,
        "text/html");
    image.retry_after = std::move(retry_after);
    return image;
}

void fake_flickr::set_image_burst(fake_image_burst burst)
{
    std::lock_guard lock(mutex_);
    image_burst_ = std::move(burst);
    // The burst's positions count from this call, so images fetched earlier do not shift it.
    image_requests_answered_ = 0;
}

// Keyed by host and path without the query. An image set here is also found before a generated
// larger size at the same path.
void fake_flickr::set_image(std::string host, std::string path, fake_image image)
{
    std::lock_guard lock(mutex_);
    images_[{ std::move(host), std::move(path) }] = std::move(image);
}

std::vector<nlohmann::json> fake_flickr::add_standard_photos(
    int count, const std::string& jpeg_body, int farm)
{
    std::vector<json> records;
    for (int index = 0; index < count; ++index) {
        std::lock_guard lock(mutex_);
        // The numbers run on over calls, so a second batch gets new ids, owners and secrets and
        // does not overwrite the first.
        const int number = ++next_photo_number_;
        json record = make_standard_record(number, farm);
        const auto id = record["id"].get<std::string>();
        photo_infos_[id] = make_standard_photo_info(record, number);
        person_infos_[record["owner"].get<std::string>()]
            = make_standard_person_info(record, number);
        const fake_image image { .status = 200,
            .content_type = "image/jpeg",
            .body = jpeg_body,
            .redirect_to = {},
            .stall = {},
            .retry_after = {} };
        // The same picture under both addresses a client may build: the farm host and the shared
        // live host.
        images_[{ farm_image_host(record), image_path(record) }] = image;
        images_[{ live_host, image_path(record) }] = image;
        // One minute apart in the order of the numbers: photo 1 was uploaded at 1300000060 and
        // photo 2 at 1300000120. Upload windows can thus cut the photos exactly.
        upload_times_[id] = 1300000000LL + 60LL * number;
        standard_photos_.push_back(record);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<nlohmann::json> fake_flickr::add_photos_with_licences(
    int count, const std::string& jpeg_body, const std::vector<long long>& licence_ids)
{
    // This call locks the mutex itself, so it is done before the lock below is taken.
    std::vector<json> records = add_standard_photos(count, jpeg_body);
    std::lock_guard lock(mutex_);
    // Deals the licences out in turn: with ids 4 and 5, five photos get 4, 5, 4, 5, 4. The list
    // must have at least one id when photos are asked for. The returned records do not carry the
    // licence; it shows in getInfo and in a search that asks for it.
    for (std::size_t index = 0; index < records.size(); ++index)
        photo_infos_[records[index]["id"].get<std::string>()]["photo"]["license"]
            = std::to_string(licence_ids[index % licence_ids.size()]);
    return records;
}

// A copy, so a test may change it and give it back through set_photo_info. An unknown id gives a
// null value.
nlohmann::json fake_flickr::photo_info(const std::string& photo_id) const
{
    std::lock_guard lock(mutex_);
    const auto found = photo_infos_.find(photo_id);
    return found == photo_infos_.end() ? json() : found->second;
}

nlohmann::json fake_flickr::person_info(const std::string& user_id) const
{
    std::lock_guard lock(mutex_);
    const auto found = person_infos_.find(user_id);
    return found == person_infos_.end() ? json() : found->second;
}

// Puts all the records on one page and counts them as the total. make_standard_search starts from
// this and then writes its own paging numbers over it.
nlohmann::json fake_flickr::make_search_reply(const std::vector<nlohmann::json>& records)
{
    const auto count = static_cast<long long>(records.size());
    return { { "photos",
                 { { "page", 1 }, { "pages", 1 }, { "perpage", count }, { "total", count },
                     { "photo", records } } },
        { "stat", "ok" } };
}

std::string fake_flickr::farm_image_host(const nlohmann::json& record)
{
    return "farm" + std::to_string(record.at("farm").get<long long>()) + ".staticflickr.com";
}

// Photo 1 is at /65535/51246100001_009e3779b1.jpg. Both the stored images and the larger sizes
// depend on this form, so it must stay in step with the addresses a client builds.
std::string fake_flickr::image_path(const nlohmann::json& record)
{
    return "/" + record.at("server").get<std::string>() + "/" + record.at("id").get<std::string>()
        + "_" + record.at("secret").get<std::string>() + ".jpg";
}

std::string fake_flickr::size_image_path(const nlohmann::json& record, char suffix)
{
    return "/" + record.at("server").get<std::string>() + "/" + record.at("id").get<std::string>()
        + "_" + record.at("secret").get<std::string>() + "_" + suffix + ".jpg";
}

// Decides which larger sizes are listed and served and how many pixels they have. The photo's
// stored picture is left as it is.
void fake_flickr::set_photo_size(const std::string& photo_id, int width, int height)
{
    std::lock_guard lock(mutex_);
    photo_sizes_[photo_id] = { width, height };
}

// Called with the mutex held.
std::pair<int, int> fake_flickr::find_photo_size(const nlohmann::json& record) const
{
    const auto found = photo_sizes_.find(record.at("id").get<std::string>());
    // The size taken for a photo without one of its own is large enough for all three sizes, which
    // come out as 640 by 480, 800 by 600 and 1024 by 768.
    return found == photo_sizes_.end() ? std::pair { 2048, 1536 } : found->second;
}

// Called with the mutex held. Flickr lists a size only when the original is at least that large.
void fake_flickr::add_listed_sizes(
    nlohmann::json& reply, const std::map<std::string, std::string>& params) const
{
    for (json& record : reply["photos"]["photo"]) {
        const auto original = find_photo_size(record);
        for (const fake_size& size : fake_sizes) {
            // The second half must agree with the test in find_size_image: a size listed but not
            // served would send clients to a 404.
            if (!asks_for_extra(params, size.extra)
                || std::max(original.first, original.second) < size.longest_side)
                continue;
            const auto [width, height] = scale_to_size(original, size.longest_side);
            const std::string suffix(1, size.extra[4]);
            record[size.extra] = "https://" + live_host + size_image_path(record, size.suffix);
            record["width_" + suffix] = width;
            record["height_" + suffix] = height;
        }
    }
}

// Called with the mutex held: the JPEG of a standard photo's larger size, when it has that size.
const fake_image* fake_flickr::find_size_image(const std::string& host, const std::string& path)
{
    if (host != live_host)
        return nullptr;
    // Works backwards from the path by building each photo's size paths and comparing them, so no
    // table of sizes has to follow when a photo's size is changed.
    for (const json& record : standard_photos_)
        for (const fake_size& size : fake_sizes) {
            const auto original = find_photo_size(record);
            if (size_image_path(record, size.suffix) != path
                || std::max(original.first, original.second) < size.longest_side)
                continue;
            const auto pixels = scale_to_size(original, size.longest_side);
            // Kept by pixel size, so photos of equal dimensions share one JPEG, and it is made
            // only at the first request for such a size.
            auto [made, fresh] = size_images_.try_emplace(pixels);
            if (fresh)
                made->second = make_image(make_noise_jpeg(pixels.first, pixels.second));
            return &made->second;
        }
    return nullptr;
}

std::vector<recorded_request> fake_flickr::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// Works from the recorded requests: a connection that carried none is not seen, and one that
// carried requests for two hosts counts once for each. The local address is part of the key, since
// a client may use the same port number towards two addresses.
std::map<std::string, int> fake_flickr::connections_per_host() const
{
    std::lock_guard lock(mutex_);
    std::set<connection_key> connections;
    for (const auto& request : requests_)
        connections.insert(
            { request.host, request.local_address, request.remote_address, request.remote_port });
    std::map<std::string, int> counts;
    for (const auto& connection : connections)
        ++counts[connection.host];
    return counts;
}

std::map<std::string, int> fake_flickr::full_handshakes_per_host() const
{
    std::lock_guard lock(mutex_);
    std::set<connection_key> connections;
    // Whether a session was resumed is settled when a connection opens, so all requests on one
    // connection agree, and leaving out the resumed ones leaves those with a full handshake.
    for (const auto& request : requests_)
        if (!request.resumed_session)
            connections.insert({ request.host, request.local_address, request.remote_address,
                request.remote_port });
    std::map<std::string, int> counts;
    for (const auto& connection : connections)
        ++counts[connection.host];
    return counts;
}

namespace {

using span_changes
    = std::map<std::string, std::vector<std::pair<std::chrono::steady_clock::time_point, int>>>;

// The most spans of each host open at once, from each span's opening (+1) and closing (-1).
std::map<std::string, int> count_peaks(span_changes changes)
{
    std::map<std::string, int> peaks;
    for (auto& [host, host_changes] : changes) {
        // Orders by time and then by change, so -1 comes before +1 at the same moment. Spans of 0
        // to 10 and 10 to 20 peak at 1; 0 to 10 and 5 to 15 peak at 2.
        std::sort(host_changes.begin(), host_changes.end());
        int open = 0;
        for (const auto& change : host_changes) {
            open += change.second;
            peaks[host] = std::max(peaks[host], open);
        }
    }
    return peaks;
}

}

std::map<std::string, int> fake_flickr::peak_connections_per_host() const
{
    // Each span opens at its first arrival and closes at its last end; at equal times the close
    // comes first, so that back-to-back connections do not count as overlapping.
    span_changes changes;
    std::lock_guard lock(mutex_);
    // Spans are written when a reply is finished, so a request still being answered does not count
    // yet.
    for (const auto& [connection, span] : connection_spans_) {
        changes[connection.host].emplace_back(span.first_arrival, 1);
        changes[connection.host].emplace_back(span.last_end, -1);
    }
    return count_peaks(std::move(changes));
}

std::map<std::string, int> fake_flickr::peak_requests_per_host() const
{
    span_changes changes;
    std::lock_guard lock(mutex_);
    // One span a request and not one a connection.
    for (const auto& [host, span] : request_spans_) {
        changes[host].emplace_back(span.first_arrival, 1);
        changes[host].emplace_back(span.last_end, -1);
    }
    return count_peaks(std::move(changes));
}

// Leaves the host out of the key, so a connection that served several hosts counts once here, and
// the total may be lower than the sum of the counts per host.
int fake_flickr::connection_count() const
{
    std::lock_guard lock(mutex_);
    std::set<std::tuple<std::string, std::string, int>> connections;
    for (const auto& request : requests_)
        connections.emplace(request.local_address, request.remote_address, request.remote_port);
    return static_cast<int>(connections.size());
}

std::chrono::milliseconds fake_flickr::shortest_reply_time() const
{
    std::lock_guard lock(mutex_);
    // Cuts to whole milliseconds, so 1.9 ms gives 1, and gives zero when nothing has been
    // answered. The stats keep the fraction.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        shortest_reply_.value_or(std::chrono::steady_clock::duration::zero()));
}

// Forgets what was observed and leaves what was set up. A connection still open is counted again
// from its next request on.
void fake_flickr::clear_requests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
    connection_spans_.clear();
    request_spans_.clear();
    shortest_reply_.reset();
}

nlohmann::json fake_flickr::make_stats() const
{
    // Stays null when nothing has been answered, which tells that apart from a very quick reply.
    json shortest_ms;
    {
        std::lock_guard lock(mutex_);
        if (shortest_reply_)
            shortest_ms = std::chrono::duration<double, std::milli>(*shortest_reply_).count();
    }
    // The lock above is released first because this and the counters below each take it
    // themselves. The figures are thus read one after another, and agree fully only when no
    // request comes in between.
    const std::vector<recorded_request> recorded = requests();
    std::map<std::string, std::string> protocols;
    std::map<std::string, int> per_host, per_method;
    std::map<std::pair<std::string, std::string>, int> per_image;
    for (const auto& request : recorded) {
        // Keeps the protocol of the first request to each host.
        protocols.try_emplace(request.host, request.version);
        ++per_host[request.host];
        // API requests are grouped by method, those without one under an empty name. All others
        // count as images by host and path, found or not.
        if (request.host == rest_host)
            ++per_method[request.params.count("method") ? request.params.at("method") : ""];
        else
            ++per_image[{ request.host, request.path }];
    }
    const auto most_of_an_image = std::max_element(per_image.begin(), per_image.end(),
        [](const auto& one, const auto& other) { return one.second < other.second; });
    return { { "connections_per_host", connections_per_host() },
        { "full_handshakes_per_host", full_handshakes_per_host() },
        { "peak_connections_per_host", peak_connections_per_host() },
        { "protocols_per_host", protocols }, { "connection_count", connection_count() },
        { "request_count", recorded.size() }, { "requests_per_host", per_host },
        { "requests_per_method", per_method }, { "distinct_images", per_image.size() },
        { "most_requests_of_an_image",
            most_of_an_image == per_image.end() ? 0 : most_of_an_image->second },
        { "shortest_reply_ms", shortest_ms } };
}

// Called with the mutex held.
std::chrono::milliseconds fake_flickr::draw_delay()
{
    // Without a random part nothing is drawn, so the generator stays where it is.
    if (random_delay_most_.count() <= 0)
        return reply_delay_;
    // Both ends are included, so a delay of zero and one of the full length can both come up.
    std::uniform_int_distribution<long long> draw(0, random_delay_most_.count());
    return reply_delay_ + std::chrono::milliseconds(draw(random_delays_));
}

// Called with the mutex held.
std::chrono::milliseconds fake_flickr::find_held_delay(
    const std::map<std::string, std::string>& params) const
{
    std::chrono::milliseconds delay { 0 };
    for (const auto& [name, value] : params) {
        const auto held = held_replies_.find({ name, value });
        if (held != held_replies_.end())
            delay += held->second;
    }
    return delay;
}

void fake_flickr::answer(const httplib::Request& request, httplib::Response& response)
{
    // Taken before the delay, so that the spans and the shortest reply time include it.
    const auto arrived = std::chrono::steady_clock::now();
    if (request.path == stats_path) {
        response.set_content(make_stats().dump(), "application/json");
        return;
    }
    recorded_request recorded { .host = strip_port(request.get_header_value("Host")),
        .path = request.path,
        .params = first_values(request.params),
        .headers = { request.headers.begin(), request.headers.end() },
        .remote_address = request.remote_addr,
        .remote_port = request.remote_port,
        .local_address = request.local_addr,
        .version = request.version,
        .resumed_session = request.ssl && SSL_session_reused(request.ssl) == 1,
        .delay = {} };
    {
        // Recorded before the delay is slept, so a test can see a request that is still being held
        // back.
        std::lock_guard lock(mutex_);
        recorded.delay = draw_delay() + find_held_delay(recorded.params);
        requests_.push_back(recorded);
        if (request.ssl)
            open_sockets_[SSL_get_fd(request.ssl)] = { request.local_addr, request.local_port,
                request.remote_addr, request.remote_port };
        // The host is compared first, so only API requests raise the connection's count. It equals
        // 2 just once on a connection, which therefore uses up no more than one of the drops.
        const bool second = recorded.host == rest_host
            && ++rest_requests_on_connection_[{
                   request.local_addr, request.remote_addr, request.remote_port }]
                == 2;
        // The reply then goes nowhere.
        if (second && second_requests_to_drop_ > 0 && request.ssl) {
            --second_requests_to_drop_;
            ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
            // The dropped request stays among the recorded ones but gets no span and no reply
            // time, as note_reply_end is not reached.
            return;
        }
    }
    // Slept without the mutex, so that other requests are taken in and answered meanwhile. Under
    // the lock, parallel requests would wait in line.
    if (recorded.delay.count() > 0)
        std::this_thread::sleep_for(recorded.delay);
    if (recorded.host == rest_host)
        answer_rest(recorded, response);
    else
        answer_image(recorded, response);
    note_reply_end(recorded, arrived);
}

void fake_flickr::note_reply_end(
    const recorded_request& recorded, std::chrono::steady_clock::time_point arrived)
{
    // The handler is done at this point, but httplib has yet to send the body, so the time of a
    // stalled body is not part of the span.
    const auto ended = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    shortest_reply_ = std::min(shortest_reply_.value_or(ended - arrived), ended - arrived);
    const connection_key connection { recorded.host, recorded.local_address,
        recorded.remote_address, recorded.remote_port };
    request_spans_.emplace_back(recorded.host, connection_span { arrived, ended });
    // A connection here takes its requests in turn, so the first one noted has the earliest
    // arrival. Later ones only move the end.
    const auto [span, added] = connection_spans_.try_emplace(connection, arrived, ended);
    if (!added)
        span->second.last_end = std::max(span->second.last_end, ended);
}

void fake_flickr::answer_rest(const recorded_request& recorded, httplib::Response& response)
{
    // The path is tested first, so even a set failure does not show on a wrong path. After it come
    // the failure of the whole API, that of the method, and then the normal answer.
    if (recorded.path != "/services/rest/" && recorded.path != "/services/rest") {
        response.status = 404;
        response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
    }
    std::lock_guard lock(mutex_);
    if (rest_failure_) {
        response.status = rest_failure_->status;
        response.set_content(rest_failure_->body, rest_failure_->content_type);
        return;
    }
    const auto method = recorded.params.find("method");
    const auto failure = method == recorded.params.end() ? method_failures_.end()
                                                         : method_failures_.find(method->second);
    if (failure != method_failures_.end()) {
        response.status = failure->second.status;
        response.set_content(failure->second.body, failure->second.content_type);
        return;
    }
    std::string content_type;
    const std::string body
        = encode_reply(answer_method(recorded.params), recorded.params, content_type);
    // Also for a reply that reports an error, which the client has to find in the body.
    response.status = 200;
    response.set_content(body, content_type);
}

// Called with the mutex held.
nlohmann::json fake_flickr::answer_method(const std::map<std::string, std::string>& params)
{
    const auto api_key = params.find("api_key");
    if (api_key == params.end() || (accepted_api_key_ && api_key->second != *accepted_api_key_))
        return make_failure(100, "Invalid API Key (Key has invalid format)");
    const auto method_entry = params.find("method");
    const std::string method = method_entry == params.end() ? "" : method_entry->second;
    // A missing parameter reads as empty text, so a getInfo call without its id ends in the usual
    // not-found reply.
    const auto parameter = [&params](const std::string& name) {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    };
    if (method == "flickr.photos.search")
        return search_reply_ ? *search_reply_ : make_standard_search(params);
    if (method == "flickr.photos.getInfo") {
        const auto found = photo_infos_.find(parameter("photo_id"));
        if (found != photo_infos_.end())
            return found->second;
        return make_failure(1, "Photo \"" + parameter("photo_id") + "\" not found (invalid ID)");
    }
    if (method == "flickr.people.getInfo") {
        const auto found = person_infos_.find(parameter("user_id"));
        return found != person_infos_.end() ? found->second : make_failure(1, "User not found");
    }
    const auto found = method_replies_.find(method);
    if (found != method_replies_.end())
        return found->second;
    return make_failure(112, "Method \"" + method + "\" not found");
}

// Called with the mutex held.
nlohmann::json fake_flickr::make_standard_search(
    const std::map<std::string, std::string>& params) const
{
    const std::size_t per_page = read_per_page(params);
    const std::vector<json> found = filter_by_upload(filter_by_licence(params), params);
    // The total further down comes from all that was found, while pages serve only this many, so a
    // search can promise more than it gives.
    const std::size_t reachable = std::min(found.size(), paging_.reachable);
    const auto asked_page = params.find("page");
    const std::size_t page
        = asked_page == params.end() ? 1 : std::max<std::size_t>(std::stoul(asked_page->second), 1);
    // A page overlaps the one before it, and only then repeats, once it starts past what the
    // query reaches: so every result within reach is on some page, as the overlap of Flickr's
    // pages repeats results and skips none.
    std::size_t start = (page - 1) * per_page;
    // With 100 a page and an overlap of 10, page 3 starts at 190 and not at 200. Taking off no
    // more than start itself keeps the unsigned value from wrapping below zero.
    if (page > 1)
        start -= std::min(start, paging_.overlap);
    // With 150 within reach, a start of 190 becomes 40, so a page past the end repeats earlier
    // photos instead of being empty. The first test keeps the remainder from dividing by zero.
    if (reachable > 0 && start >= reachable)
        start %= reachable;
    const std::size_t end = std::min(reachable, start + per_page);
    // When nothing is within reach, page 2 has a start of 100 and an end of 0; the smaller of the
    // two makes that an empty range and not a backward one.
    json reply = make_search_reply(
        std::vector<json>(found.begin() + static_cast<long>(std::min(start, end)),
            found.begin() + static_cast<long>(end)));
    const auto total
        = static_cast<long long>(static_cast<double>(found.size()) * paging_.total_factor);
    reply["photos"]["page"] = page;
    reply["photos"]["perpage"] = per_page;
    reply["photos"]["total"] = total;
    // Rounds up: a total of 501 at 500 a page makes 2 pages. The count follows the scaled total
    // and not what is within reach.
    reply["photos"]["pages"] = total == 0
        ? 0
        : (total + static_cast<long long>(per_page) - 1) / static_cast<long long>(per_page);
    add_listed_sizes(reply, params);
    if (asks_for_extra(params, "license"))
        for (json& record : reply["photos"]["photo"])
            if (std::string licence = find_licence(record); !licence.empty())
                record["license"] = licence;
    add_credit_extras(reply, params);
    return reply;
}

// Called with the mutex held. The credits' extras, each as Flickr gives it, from the same
// getInfo and people.getInfo replies that the fake answers those calls with.
void fake_flickr::add_credit_extras(
    nlohmann::json& reply, const std::map<std::string, std::string>& params) const
{
    for (json& record : reply["photos"]["photo"]) {
        const auto info = photo_infos_.find(record["id"].get<std::string>());
        const auto person = person_infos_.find(record["owner"].get<std::string>());
        // A record is left without these extras when either reply is unknown, so a client sees a
        // record that falls short.
        if (info == photo_infos_.end() || person == person_infos_.end())
            continue;
        const json& photo = info->second["photo"];
        if (asks_for_extra(params, "description") && photo.contains("description"))
            record["description"] = photo["description"];
        if (asks_for_extra(params, "owner_name"))
            record["ownername"] = person->second["person"]["username"]["_content"];
        if (asks_for_extra(params, "path_alias"))
            record["pathalias"]
                = photo.contains("owner") ? photo["owner"].value("path_alias", "") : "";
        // The tags' plain texts joined by spaces, "cat kitten" for a standard photo, and not their
        // raw forms.
        if (asks_for_extra(params, "tags") && photo.contains("tags")) {
            std::string tags;
            for (const json& tag : photo["tags"]["tag"])
                tags += (tags.empty() ? "" : " ") + tag["_content"].get<std::string>();
            record["tags"] = tags;
        }
    }
}

// Called with the mutex held. Flickr's "license" is a comma-separated list of ids; without it
// every photo is found. A photo's licence is the one its getInfo reply gives now.
std::vector<nlohmann::json> fake_flickr::filter_by_licence(
    const std::map<std::string, std::string>& params) const
{
    const auto asked = params.find("license");
    if (asked == params.end() || licence_filter_ignored_)
        return standard_photos_;
    std::set<std::string> ids;
    std::stringstream list(asked->second);
    // Splits "4,5" into two ids that are compared whole, so 1 does not match 10. An empty list
    // finds no photo, unlike a missing parameter, which finds them all.
    for (std::string id; std::getline(list, id, ',');)
        ids.insert(id);
    std::vector<json> found;
    for (const json& record : standard_photos_)
        if (ids.count(find_licence(record)))
            found.push_back(record);
    return found;
}

// Called with the mutex held. The search keeps its order within a window.
std::vector<nlohmann::json> fake_flickr::filter_by_upload(
    std::vector<nlohmann::json> found, const std::map<std::string, std::string>& params) const
{
    const auto first = params.find("min_upload_date");
    const auto last = params.find("max_upload_date");
    if (first == params.end() && last == params.end())
        return found;
    // A missing bound leaves its side open. Both bounds are part of the window: from 1300000060 to
    // 1300000120 finds photos 1 and 2.
    const long long from = first == params.end() ? 0 : std::stoll(first->second);
    const long long to = last == params.end() ? LLONG_MAX : std::stoll(last->second);
    std::erase_if(found, [&](const json& record) {
        const long long uploaded = upload_times_.at(record["id"].get<std::string>());
        return uploaded < from || uploaded > to;
    });
    return found;
}

// Shapes the standard searches that follow; a reply set with set_search_reply is not paged.
void fake_flickr::set_search_paging(fake_paging paging)
{
    std::lock_guard lock(mutex_);
    paging_ = paging;
}

// Called with the mutex held: the licence id of the record's getInfo reply as a text, or empty.
std::string fake_flickr::find_licence(const nlohmann::json& record) const
{
    const auto info = photo_infos_.find(record["id"].get<std::string>());
    if (info == photo_infos_.end())
        return {};
    const json licence = info->second.value(json::json_pointer("/photo/license"), json());
    // A licence given as the number 4 and one given as the text "4" both come out as 4, so the
    // filter can compare texts.
    return licence.is_string() ? licence.get<std::string>() : licence.dump();
}

// Searches then return photos of every licence whatever was asked, while the licence in each
// record stays true, so a client's own check can be tested.
void fake_flickr::ignore_licence_filter()
{
    std::lock_guard lock(mutex_);
    licence_filter_ignored_ = true;
}

void fake_flickr::answer_image(const recorded_request& recorded, httplib::Response& response)
{
    std::lock_guard lock(mutex_);
    // Counts every image request, those that end in a 404 included. With after at 2 and a count of
    // 3, the third, fourth and fifth get the burst's reply.
    const std::size_t number = ++image_requests_answered_;
    if (image_burst_ && number > image_burst_->after
        && number <= image_burst_->after + image_burst_->count) {
        response.status = image_burst_->reply.status;
        if (image_burst_->reply.retry_after)
            response.set_header("Retry-After", *image_burst_->reply.retry_after);
        response.set_content(image_burst_->reply.body, image_burst_->reply.content_type);
        return;
    }
    const auto found = images_.find({ recorded.host, recorded.path });
    const fake_image* sized
        = found == images_.end() ? find_size_image(recorded.host, recorded.path) : nullptr;
    if (found == images_.end() && !sized) {
        response.status = 404;
        response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
    }
    // Refers into the fake's maps without a copy, which holds because the mutex is kept until the
    // response has taken what it needs.
    const fake_image& image = sized ? *sized : found->second;
    if (!image.redirect_to.empty()) {
        // A status outside the 300s, such as 200, becomes 302, so setting redirect_to is enough to
        // make an image redirect.
        response.set_redirect(
            image.redirect_to, image.status >= 300 && image.status < 400 ? image.status : 302);
        return;
    }
    response.status = image.status;
    if (image.retry_after)
        response.set_header("Retry-After", *image.retry_after);
    // The provider gets its own copy of the body, since it runs after this method has let go of
    // the mutex and the image may be replaced by then.
    if (image.stall.count() > 0)
        response.set_content_provider(image.body.size(), image.content_type,
            make_stalling_provider(image.body, image.stall, stopping_));
    else
        response.set_content(image.body, image.content_type);
}
