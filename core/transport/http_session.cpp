#include "core/transport/http_session.h"

#include "core/platform/c_handles.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// A host the session has started transfers to, named in lower case. On the heap, so that
// libcurl's callbacks reach it through the transfers when the session moves.
struct known_host {
    std::string name;
    http_protocol protocol = http_protocol::unknown;
    // Its transfers started and not ended, those waiting for a stream among them, so that a room
    // check counts them without comparing every transfer's host.
    std::size_t in_flight = 0;
    // Its transfers in the multi handle: on its connections, or on their way to one.
    std::size_t attached = 0;
    // Those of them that libcurl has put on a connection: its requests are out or going.
    std::size_t on_connection = 0;
    // Set once a transfer to it has ended, however it ended. Until then its first transfer goes
    // alone: transfers started beside it would each open a connection of their own with a full
    // handshake, before libcurl knows that one HTTP/2 connection could carry them all, or has a
    // TLS session to resume on further HTTP/1.1 connections.
    bool has_ended_a_transfer = false;
    // The streams its HTTP/2 connection has been found to take, once libcurl found it full:
    // fewer than 32 when the server advertises fewer.
    std::optional<std::size_t> stream_limit;
    // The TLS tickets its server has sent and no connection has used yet, the newest last. A TLS
    // 1.3 ticket resumes one connection only: OpenSSL marks it spent once a handshake has resumed
    // it, and the server may refuse it a second time.
    std::vector<tls_session_handle> tls_tickets;
    // Its connections that may yet bring a ticket: opened, and with neither a ticket nor a reply
    // from the server so far.
    std::size_t connections_awaiting_ticket = 0;
};

// A connection's part in its host's TLS resumption. It is opened as its socket is, and owned by
// the transfer opening it until libcurl sets up the connection's TLS context, and then by that
// context, which lives as long as the connection does.
struct tls_connection {
    known_host* host = nullptr;
    // The ticket its handshake offers, taken from its host's when it opened; none for the first.
    tls_session_handle ticket;
    // Counted in its host's connections awaiting a ticket.
    bool awaited = false;
};

struct tls_connection_deleter {
    void operator()(tls_connection* connection) const
    {
        if (connection->awaited)
            --connection->host->connections_awaiting_ticket;
        delete connection;
    }
};

// Takes a handle out of its multi handle. libcurl asks for that before a transfer's handle, or
// anything the handle points to, is freed: a handle cleaned up while still added may leave its
// connection pooled with a reply half read, or be written to after it has gone.
struct transfer;
struct multi_membership_deleter {
    CURLM* multi = nullptr;
    // Whose host counts the transfers in the multi handle.
    transfer* state = nullptr;
    void operator()(CURL* handle) const;
};

// The sockets libcurl asks to be watched, and when it next wants to be called without one. The
// session waits on these and tells libcurl which are ready, rather than calling
// curl_multi_perform: that visits every transfer at each wake-up, and each visit polls its
// socket, which with 16 transfers in flight was most of a job's system calls.
struct socket_watch {
    std::map<curl_socket_t, int> sockets;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One GET and what it has received so far.
struct transfer {
    std::unique_ptr<CURL, curl_deleter> handle;
    // As given, for sending it again on a handle of its own.
    std::string url;
    // Against the transport's total bound, which a transfer sent again keeps.
    std::chrono::steady_clock::time_point started;
    // Requests libcurl has sent for it on this handle, redirects' among them: more than those
    // once libcurl sent it again on its own, as it does when a connection dies under a request
    // that had no reply yet.
    long requests_sent = 0;
    // Times the session sent it again: after libcurl's own tries were spent on refusals, and
    // after HTTP/2's framing layer failed it before any reply, which tells nothing of whether
    // the server processed it and so keeps to five.
    int sent_again_after_refusals = 0;
    int framing_retries = 0;
    // The host the URL names, in lower case: lowered once, as the transfer starts, to find the
    // host's record, whose counts the room checks read.
    std::string host;
    known_host* host_record = nullptr;
    // Set when the transfer would have opened a second connection to an HTTP/2 host whose one
    // connection had no stream free, or a further one to an HTTP/1.1 host while a ticket to
    // resume is on its way: it waits out of the multi handle instead, unended.
    bool waits_for_stream = false;
    // The connection it is opening, until libcurl sets up the connection's TLS.
    std::unique_ptr<tls_connection, tls_connection_deleter> opening_connection;
    // Set once libcurl has put it on a connection, until it leaves the multi handle.
    bool on_connection = false;
    // How often its request has gone out on every handle it had, redirects' among them: the
    // server counts each, also one it refused.
    std::size_t requests_sent_in_all = 0;
    // Called each time the request goes out again; none for a transfer nobody counts.
    std::function<void()> on_resend;
    std::string body;
    bool body_too_large = false;
    bool ended = false;
    CURLcode result = CURLE_OK;
    char error_text[CURL_ERROR_SIZE] = {};
    // Set while the handle is in the session's multi handle. Declared last, so that it is
    // destroyed first: whichever way a transfer goes, ended, dropped or with its session, it
    // leaves libcurl before its handle, body and error text are freed. A transfer removed before
    // it ended has its HTTP/1.1 connection closed, not pooled, and its HTTP/2 stream reset.
    std::unique_ptr<CURL, multi_membership_deleter> membership;
};

}

// The members are destroyed in reverse order: the transfers leave the multi handle before it
// goes (each takes itself out of it first), and the connection list, which libcurl reads at
// every transfer, outlives them all, as the hosts outlive the connections that count on them.
struct http_session {
    transport_settings transport;
    // Every host transfers went to, a handful per job, and the protocol of each as learned from
    // its first finished transfer.
    std::vector<std::unique_ptr<known_host>> known_hosts;
    std::unique_ptr<curl_slist, curl_slist_deleter> connect_to;
    // On the heap, so that libcurl's callbacks keep reaching it when the session moves.
    std::unique_ptr<socket_watch> watch;
    std::unique_ptr<CURLM, curl_multi_deleter> multi;
    std::map<transfer_id, std::unique_ptr<transfer>> transfers;
    // Transfers waiting for a stream of their host's connection, in the order they were held.
    std::vector<transfer_id> waiting_for_streams;
    // Handles of ended transfers, kept with their options for the next ones.
    std::vector<std::unique_ptr<CURL, curl_deleter>> idle_handles;
    transfer_id next_id = 1;
    // When the waiting hook last ran, so that it runs often enough between busy stretches too.
    std::chrono::steady_clock::time_point last_hook_call;
};

namespace {

// A body this large is no photo; refusing it keeps a broken server from filling memory.
constexpr std::size_t largest_body_bytes = 64 * 1024 * 1024;
// HTTP/1.1 servers are asked for no more connections than browsers open to one host. libcurl
// has a limit of its own, but it counts per address connected to, and its eviction of idle
// connections to other hosts of that address would cost a handshake for each; the limit is
// therefore kept here, per host name.
constexpr std::size_t transfers_per_host = 8;
// An HTTP/2 host carries every transfer to it on one connection, as streams. libcurl puts no more
// on a connection than this, nor than the server's SETTINGS_MAX_CONCURRENT_STREAMS.
constexpr std::size_t streams_per_host = 32;
// libcurl's own tries do not say whether a stream was refused or its connection reset under it
// (ECONNRESET, after the server may have processed it), so a request whose tries all ended so is
// sent anew this many times at most: a server that refuses a stream 100 times running is gone,
// and one that resets every connection under its requests is not sent each without end.
constexpr int rounds_after_refusals = 20;
// Several farm hosts in one job must not push the API host's idle connections out.
constexpr long cached_connections = 32;
constexpr int waiting_hook_interval_ms = 20;
// A host's unused tickets past these are the oldest, and their lifetime may be near its end.
constexpr std::size_t tickets_per_host = 16;

size_t append_to_body(char* data, size_t size, size_t count, void* user)
{
    auto* state = static_cast<transfer*>(user);
    size_t bytes = size * count;
    if (state->body.size() + bytes > largest_body_bytes) {
        state->body_too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    state->body.append(data, bytes);
    return bytes;
}

void set_option_checked(CURLcode result, const char* option)
{
    if (result != CURLE_OK)
        throw std::runtime_error(
            std::string("libcurl refused ") + option + ": " + curl_easy_strerror(result));
}

void check_multi(CURLMcode result, const char* what)
{
    if (result != CURLM_OK)
        throw std::runtime_error(std::string(what) + " failed: " + curl_multi_strerror(result));
}

#define SET_OPTION(handle, option, value)                                                          \
    set_option_checked(curl_easy_setopt(handle, option, value), #option)

#define SET_MULTI_OPTION(handle, option, value)                                                    \
    check_multi(curl_multi_setopt(handle, option, value), "setting " #option)

// The slot of libcurl's TLS context of a connection that holds its tls_connection, which goes
// with the context.
void free_tls_connection(void*, void* connection, CRYPTO_EX_DATA*, int, long, void*)
{
    if (connection)
        tls_connection_deleter {}(static_cast<tls_connection*>(connection));
}

int tls_connection_slot()
{
    static const int slot
        = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_tls_connection);
    return slot;
}

tls_connection* find_tls_connection(const SSL* ssl)
{
    return static_cast<tls_connection*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tls_connection_slot()));
}

void stop_awaiting(tls_connection& connection)
{
    if (std::exchange(connection.awaited, false))
        --connection.host->connections_awaiting_ticket;
}

// A host's newest resumable ticket. A TLS 1.2 session resumes any number of connections and
// stays; a TLS 1.3 ticket is each connection's own.
tls_session_handle take_ticket(known_host& host)
{
    while (!host.tls_tickets.empty()) {
        tls_session_handle ticket = std::move(host.tls_tickets.back());
        host.tls_tickets.pop_back();
        if (!SSL_SESSION_is_resumable(ticket.get()))
            continue;
        if (SSL_SESSION_get_protocol_version(ticket.get()) < TLS1_3_VERSION
            && SSL_SESSION_up_ref(ticket.get()) == 1)
            host.tls_tickets.emplace_back(ticket.get());
        return ticket;
    }
    return {};
}

// Over HTTP/1.1 each further transfer to a host at once takes a connection of its own. A TLS 1.3
// server sends its tickets after the handshake, before its first reply, and each is for one
// connection: a connection opened while none is in hand would make a full handshake, so it waits
// for one while any of the host's connections may yet bring one. It waits only while others of
// the host's transfers are with libcurl, whose ends bring a ticket or free a connection: a host
// whose server answers in a way that clears no connection's wait still has its transfers go on.
bool must_wait_for_ticket(const known_host& host, std::size_t others_attached)
{
    return host.protocol == http_protocol::http1 && host.tls_tickets.empty()
        && host.connections_awaiting_ticket > 0 && others_attached > 0;
}

std::unique_ptr<tls_connection, tls_connection_deleter> open_tls_connection(known_host& host)
{
    std::unique_ptr<tls_connection, tls_connection_deleter> connection(new tls_connection);
    connection->host = &host;
    connection->ticket = take_ticket(host);
    connection->awaited = true;
    ++host.connections_awaiting_ticket;
    return connection;
}

// OpenSSL hands over each session the server sends: after the handshake for TLS 1.2, and for
// each TLS 1.3 ticket as it arrives. Returning 1 keeps it.
int keep_ticket(SSL* ssl, SSL_SESSION* session)
{
    tls_connection* connection = find_tls_connection(ssl);
    if (!connection)
        return 0;
    stop_awaiting(*connection);
    if (!SSL_SESSION_is_resumable(session))
        return 0;
    std::vector<tls_session_handle>& tickets = connection->host->tls_tickets;
    if (tickets.size() >= tickets_per_host)
        tickets.erase(tickets.begin());
    tickets.emplace_back(session);
    return 1;
}

// Called as the handshake starts, before the hello that offers a session is written. OpenSSL
// gives the callback its connection as const, but nothing has read the connection's session yet,
// and setting it then is what a client does before its handshake.
void offer_ticket(const SSL* ssl, int where, int)
{
    if ((where & SSL_CB_HANDSHAKE_START) == 0)
        return;
    tls_connection* connection = find_tls_connection(ssl);
    if (!connection || !connection->ticket)
        return;
    SSL_set_session(const_cast<SSL*>(ssl), connection->ticket.get());
    connection->ticket.reset();
}

// libcurl's own session cache keeps one session a host on 7.88 and hands it to every further
// connection, though OpenSSL spends a TLS 1.3 one at its first resumption: the connection's
// resumption is kept here instead. A redirect's connection, to another host, resumes nothing.
CURLcode prepare_tls_context(CURL*, void* context, void* user)
{
    auto* state = static_cast<transfer*>(user);
    if (!state || !state->opening_connection)
        return CURLE_OK;
    long redirects = 0;
    curl_easy_getinfo(state->handle.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0)
        return CURLE_OK;
    auto* tls_context = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_session_cache_mode(tls_context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(tls_context, keep_ticket);
    SSL_CTX_set_info_callback(tls_context, offer_ticket);
    if (SSL_CTX_set_ex_data(tls_context, tls_connection_slot(), state->opening_connection.get())
        != 1)
        return CURLE_OUT_OF_MEMORY;
    [[maybe_unused]] tls_connection* now_the_contexts = state->opening_connection.release();
    return CURLE_OK;
}

// The status line of a reply: the server has said what it will before the reply, and a
// connection that brought no ticket by then brings none.
size_t note_reply_header(char* data, size_t size, size_t count, void* user)
{
    const size_t bytes = size * count;
    if (bytes < 5 || std::memcmp(data, "HTTP/", 5) != 0)
        return bytes;
    auto* state = static_cast<transfer*>(user);
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(state->handle.get(), CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info
        && info->backend == CURLSSLBACKEND_OPENSSL && info->internals)
        if (tls_connection* connection = find_tls_connection(static_cast<SSL*>(info->internals)))
            stop_awaiting(*connection);
    return bytes;
}

void apply_transport_settings(CURL* handle, const http_session& session)
{
    const transport_settings& transport = session.transport;
    SET_OPTION(
        handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(transport.connect_timeout.count()));
    SET_OPTION(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    SET_OPTION(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transport.stall_time.count()));
    SET_OPTION(handle, CURLOPT_TIMEOUT, static_cast<long>(transport.total_timeout.count()));
    if (!transport.trust_root_file.empty())
        SET_OPTION(handle, CURLOPT_CAINFO, transport.trust_root_file.c_str());
    // The trust root is the bundle alone, without the hashed folder beside it: libcurl then
    // reads the bundle once per job rather than once per connection.
    SET_OPTION(handle, CURLOPT_CAPATH, nullptr);
    if (session.connect_to)
        SET_OPTION(handle, CURLOPT_CONNECT_TO, session.connect_to.get());
    SET_OPTION(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    SET_OPTION(handle, CURLOPT_SSL_CTX_FUNCTION, prepare_tls_context);
}

// The options every transfer of the session shares.
void prepare_handle(CURL* handle, const http_session& session)
{
    // Without it, libcurl may time a name lookup out with SIGALRM, which is not safe in a
    // process with several threads, as a Qt program's is.
    SET_OPTION(handle, CURLOPT_NOSIGNAL, 1L);
    SET_OPTION(handle, CURLOPT_PROTOCOLS_STR, "https");
    SET_OPTION(handle, CURLOPT_FOLLOWLOCATION, 1L);
    SET_OPTION(handle, CURLOPT_MAXREDIRS, 10L);
    // A redirect to plain http would drop the certificate check.
    SET_OPTION(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    SET_OPTION(handle, CURLOPT_ACCEPT_ENCODING, "");
    SET_OPTION(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    SET_OPTION(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // HTTP/2 where the host offers it, and then one connection carries every transfer to it.
    SET_OPTION(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    SET_OPTION(handle, CURLOPT_PIPEWAIT, 1L);
    SET_OPTION(handle, CURLOPT_WRITEFUNCTION, append_to_body);
    // A photo arrives in a few reads rather than a dozen.
    SET_OPTION(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    apply_transport_settings(handle, session);
}

std::unique_ptr<CURL, curl_deleter> take_handle(http_session& session)
{
    if (!session.idle_handles.empty()) {
        std::unique_ptr<CURL, curl_deleter> handle = std::move(session.idle_handles.back());
        session.idle_handles.pop_back();
        return handle;
    }
    std::unique_ptr<CURL, curl_deleter> handle(curl_easy_init());
    if (!handle)
        throw std::runtime_error("libcurl could not create a transfer handle");
    prepare_handle(handle.get(), session);
    return handle;
}

// The requests libcurl sent again on its own for the transfer, on its handle: those past the
// first that no redirect asked for.
long count_requests_sent_again(const transfer& state)
{
    long redirects = 0;
    curl_easy_getinfo(state.handle.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    return std::max(0L, state.requests_sent - 1 - redirects);
}

// An ended transfer's handle, already out of the multi handle, serves the next transfer: its
// options are set once per job, not once per transfer. A handle that libcurl sent a request
// again on is not kept: libcurl counts those tries per handle, not per transfer, and gives up at
// its fifth, so that a kept one would bring the tries of earlier transfers to the next.
void keep_handle(http_session& session, transfer& state)
{
    if (count_requests_sent_again(state) > 0) {
        state.handle.reset();
        return;
    }
    curl_easy_setopt(state.handle.get(), CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(state.handle.get(), CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(state.handle.get(), CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(state.handle.get(), CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(state.handle.get(), CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(state.handle.get(), CURLOPT_HEADERDATA, nullptr);
    session.idle_handles.push_back(std::move(state.handle));
}

// Host names are ASCII; international ones are written in Punycode.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "https://farm5.staticflickr.com/..." gives "farm5.staticflickr.com", as the URL writes it.
std::string_view find_host(std::string_view url)
{
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of(":/?#", start);
    return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// In lower case, since host names compare so, and a host written in two ways must not get twice
// its connections.
std::string read_host(const std::string& url)
{
    std::string host(find_host(url));
    for (char& c : host)
        c = lower_ascii(c);
    return host;
}

// Whether a host as a URL writes it is the host named in lower case, without making a copy: the
// room checks run for every waiting result at every turn of the photo loop.
bool is_same_host(std::string_view written, const std::string& lower_case)
{
    return written.size() == lower_case.size()
        && std::equal(written.begin(), written.end(), lower_case.begin(),
            [](char a, char b) { return lower_ascii(a) == b; });
}

http_protocol read_protocol(CURL* handle)
{
    long version = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_2_0)
        return http_protocol::http2;
    return version == 0 ? http_protocol::unknown : http_protocol::http1;
}

// A host's first reply tells the session its protocol. A redirected transfer's reply came from
// the host it was sent to, which may not be the one it named, so it tells nothing.
void learn_protocol(transfer& state)
{
    long redirects = 0;
    curl_easy_getinfo(state.handle.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    const http_protocol protocol = read_protocol(state.handle.get());
    if (redirects == 0 && state.host_record->protocol == http_protocol::unknown)
        state.host_record->protocol = protocol;
}

const known_host* find_known_host(const http_session& session, std::string_view host)
{
    for (const auto& known : session.known_hosts)
        if (is_same_host(host, known->name))
            return known.get();
    return nullptr;
}

known_host& note_host(http_session& session, const std::string& host)
{
    for (const auto& known : session.known_hosts)
        if (known->name == host)
            return *known;
    auto known = std::make_unique<known_host>();
    known->name = host;
    session.known_hosts.push_back(std::move(known));
    return *session.known_hosts.back();
}

// HTTP/2 when any host speaks it, so that calls on one host's streams leave room for images
// fetched from hosts of either protocol.
http_protocol find_widest_protocol(const http_session& session)
{
    for (const auto& host : session.known_hosts)
        if (host->protocol == http_protocol::http2)
            return http_protocol::http2;
    return http_protocol::http1;
}

// libcurl opens a further connection to a host when the streams of its HTTP/2 connection are
// all taken, as they are when the server advertises fewer than the session allows. The host
// gets one connection nonetheless: the transfer is refused its socket before any is made, which
// ends it in libcurl without a byte sent, and waits for a stream instead; the host's stream
// limit is then the streams its connection carries. A host whose connection has gone, as after
// the server's GOAWAY, has its limit learned anew on the next, lest the few streams left
// draining the old one bound it for the rest of the job.
curl_socket_t open_socket_unless_streams_taken(
    void* user, curlsocktype, struct curl_sockaddr* address)
{
    auto* state = static_cast<transfer*>(user);
    known_host& host = *state->host_record;
    // A redirect's connection goes to another host, whose streams this one's don't tell.
    long redirects = 0;
    curl_easy_getinfo(state->handle.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    if (host.protocol == http_protocol::http2 && host.on_connection > 0 && redirects == 0) {
        host.stream_limit
            = std::min(host.stream_limit.value_or(streams_per_host), host.on_connection);
        state->waits_for_stream = true;
        return CURL_SOCKET_BAD;
    }
    if (redirects == 0) {
        host.stream_limit.reset();
        // A connection tried again, or on another address, keeps what it took.
        if (!state->opening_connection) {
            if (must_wait_for_ticket(host, host.attached - 1)) {
                state->waits_for_stream = true;
                return CURL_SOCKET_BAD;
            }
            state->opening_connection = open_tls_connection(host);
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called once the transfer has a connection, new or shared, before each of its requests goes
// out.
int note_on_connection(void* user, char*, char*, int, int)
{
    auto* state = static_cast<transfer*>(user);
    ++state->requests_sent;
    if (!std::exchange(state->on_connection, true))
        ++state->host_record->on_connection;
    // Each request past the first counts for whoever counts them, on whichever handle it went.
    if (++state->requests_sent_in_all > 1 && state->on_resend)
        state->on_resend();
    return CURL_PREREQFUNC_OK;
}

// The options that tie a handle to its transfer.
void aim_handle(transfer& state, transfer_id id)
{
    CURL* handle = state.handle.get();
    SET_OPTION(handle, CURLOPT_WRITEDATA, &state);
    SET_OPTION(handle, CURLOPT_ERRORBUFFER, state.error_text);
    SET_OPTION(handle, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
    SET_OPTION(handle, CURLOPT_URL, state.url.c_str());
    SET_OPTION(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket_unless_streams_taken);
    SET_OPTION(handle, CURLOPT_OPENSOCKETDATA, &state);
    SET_OPTION(handle, CURLOPT_PREREQFUNCTION, note_on_connection);
    SET_OPTION(handle, CURLOPT_PREREQDATA, &state);
    SET_OPTION(handle, CURLOPT_SSL_CTX_DATA, &state);
    SET_OPTION(handle, CURLOPT_HEADERFUNCTION, note_reply_header);
    SET_OPTION(handle, CURLOPT_HEADERDATA, &state);
}

// Counted before libcurl sees the handle, and uncounted as it leaves, whichever way that is.
void attach(http_session& session, transfer& state)
{
    ++state.host_record->attached;
    state.membership = std::unique_ptr<CURL, multi_membership_deleter>(state.handle.get(),
        multi_membership_deleter { .multi = session.multi.get(), .state = &state });
    check_multi(
        curl_multi_add_handle(session.multi.get(), state.handle.get()), "starting a transfer");
}

// A transfer that waits for a stream goes back to libcurl once its host has one free.
void attach_waiting_transfers(http_session& session)
{
    std::erase_if(session.waiting_for_streams, [&session](transfer_id id) {
        auto found = session.transfers.find(id);
        if (found == session.transfers.end())
            return true;
        transfer& state = *found->second;
        const known_host& host = *state.host_record;
        if (host.attached >= host.stream_limit.value_or(streams_per_host)
            || must_wait_for_ticket(host, host.attached))
            return false;
        state.error_text[0] = '\0';
        attach(session, state);
        return true;
    });
}

std::unique_ptr<curl_slist, curl_slist_deleter> build_connect_to(
    const std::vector<std::string>& entries)
{
    std::unique_ptr<curl_slist, curl_slist_deleter> connect_to;
    for (const std::string& entry : entries) {
        curl_slist* list = curl_slist_append(connect_to.get(), entry.c_str());
        if (!list)
            throw std::runtime_error("out of memory building the connection list");
        // The list now starts at `list`, which already holds the old entries: the old head is
        // let go, not freed.
        [[maybe_unused]] curl_slist* previous_head = connect_to.release();
        connect_to.reset(list);
    }
    return connect_to;
}

// libcurl sends a request again on its own when its connection went before a byte of the reply
// came, and gives up on the fifth try. Over HTTP/2 it does so only for a stream the server never
// processed: one it refused (REFUSED_STREAM), or one past the last stream its GOAWAY names,
// which nghttp2 reports as refused. A stream the server took and then reset, or that its
// connection's end cut off, fails instead (CURLE_HTTP2_STREAM), on 7.88 as on 8.x. A server
// that ends its connections after a few requests refuses many streams, and a transfer may meet
// that five times running; such a transfer has cost the server nothing, so it is sent again on
// a handle of its own, whose tries start anew, for as long as its total time bound allows.
// Over HTTP/1.1 a request that got no reply may have been processed, and libcurl's five tries
// stay the rule.
bool send_again_if_never_processed(
    http_session& session, transfer& state, transfer_id id, CURLcode result)
{
    // A redirect's target may speak another protocol than the host its transfer named.
    long redirects = 0;
    curl_easy_getinfo(state.handle.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    if (state.host_record->protocol != http_protocol::http2 || redirects > 0)
        return false;
    long status = 0;
    curl_easy_getinfo(state.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    const bool nothing_came = status == 0 && state.body.empty();
    const bool refused = (result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR)
        && count_requests_sent_again(state) > 0 && nothing_came
        && state.sent_again_after_refusals < rounds_after_refusals;
    const bool cut_off = result == CURLE_HTTP2 && nothing_came && state.framing_retries < 5;
    if (!refused && !cut_off)
        return false;
    state.sent_again_after_refusals += refused ? 1 : 0;
    state.framing_retries += cut_off ? 1 : 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        session.transport.total_timeout - (std::chrono::steady_clock::now() - state.started));
    if (left.count() <= 0)
        return false;
    state.handle.reset(curl_easy_init());
    if (!state.handle)
        throw std::runtime_error("libcurl could not create a transfer handle");
    prepare_handle(state.handle.get(), session);
    aim_handle(state, id);
    SET_OPTION(state.handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    state.body.clear();
    state.requests_sent = 0;
    return true;
}

// Marks the transfers libcurl reports ended, and hands their connections back to the pool.
void collect_ended_transfers(http_session& session, std::vector<transfer_id>& ended)
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(session.multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        void* private_data = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &private_data);
        auto id = static_cast<transfer_id>(reinterpret_cast<std::uintptr_t>(private_data));
        auto found = session.transfers.find(id);
        if (found == session.transfers.end())
            continue;
        transfer& state = *found->second;
        // Read before the handle leaves the multi handle, after which libcurl may reuse the
        // message.
        const CURLcode result = message->data.result;
        state.membership.reset();
        // A connection that never came as far as its TLS gives its ticket back.
        if (state.opening_connection && state.opening_connection->ticket)
            state.host_record->tls_tickets.push_back(std::move(state.opening_connection->ticket));
        state.opening_connection.reset();
        if (std::exchange(state.waits_for_stream, false)) {
            session.waiting_for_streams.push_back(id);
            continue;
        }
        if (send_again_if_never_processed(session, state, id, result)) {
            session.waiting_for_streams.push_back(id);
            continue;
        }
        state.ended = true;
        --state.host_record->in_flight;
        state.host_record->has_ended_a_transfer = true;
        state.result = result;
        learn_protocol(state);
        ended.push_back(id);
    }
    attach_waiting_transfers(session);
}

int note_socket(CURL*, curl_socket_t socket, int what, void* user, void*)
{
    auto* watch = static_cast<socket_watch*>(user);
    if (what == CURL_POLL_REMOVE)
        watch->sockets.erase(socket);
    else
        watch->sockets[socket] = what;
    return 0;
}

int note_timer(CURLM*, long timeout_ms, void* user)
{
    auto* watch = static_cast<socket_watch*>(user);
    if (timeout_ms < 0)
        watch->deadline.reset();
    else
        watch->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
}

void act_on(http_session& session, curl_socket_t socket, int events)
{
    int running = 0;
    check_multi(curl_multi_socket_action(session.multi.get(), socket, events, &running),
        "moving the transfers on");
}

void act_on_expired_timer(http_session& session)
{
    const auto& deadline = session.watch->deadline;
    if (deadline && *deadline <= std::chrono::steady_clock::now()) {
        session.watch->deadline.reset();
        act_on(session, CURL_SOCKET_TIMEOUT, 0);
    }
}

int count_until_timer(const http_session& session, int most_ms)
{
    if (!session.watch->deadline)
        return most_ms;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *session.watch->deadline - std::chrono::steady_clock::now());
    return std::clamp(static_cast<int>(left.count()), 0, most_ms);
}

// Waits for the watched sockets and tells libcurl which are ready.
void poll_sockets(http_session& session, int most_ms)
{
    std::vector<pollfd> watched;
    for (const auto& [socket, what] : session.watch->sockets)
        watched.push_back(pollfd { .fd = socket,
            .events = static_cast<short>(
                ((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0)),
            .revents = 0 });
    int ready = ::poll(watched.data(), watched.size(), count_until_timer(session, most_ms));
    if (ready < 0 && errno != EINTR)
        throw std::runtime_error(
            std::string("waiting for the transfers failed: ") + std::strerror(errno));
    for (const pollfd& entry : watched) {
        if (entry.revents == 0)
            continue;
        int events = ((entry.revents & POLLIN) ? CURL_CSELECT_IN : 0)
            | ((entry.revents & POLLOUT) ? CURL_CSELECT_OUT : 0)
            | ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
        act_on(session, entry.fd, events);
    }
    act_on_expired_timer(session);
}

// Runs the hook when it is due, and returns how long until it is due next.
int call_hook_when_due(http_session& session, const waiting_hook& hook)
{
    const auto interval = std::chrono::milliseconds(waiting_hook_interval_ms);
    if (!hook)
        return waiting_hook_interval_ms;
    auto elapsed = std::chrono::steady_clock::now() - session.last_hook_call;
    if (elapsed >= interval) {
        hook();
        session.last_hook_call = std::chrono::steady_clock::now();
        return waiting_hook_interval_ms;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(interval - elapsed);
    return std::max(1, static_cast<int>(left.count()));
}

}

void multi_membership_deleter::operator()(CURL* handle) const
{
    curl_multi_remove_handle(multi, handle);
    known_host& host = *state->host_record;
    --host.attached;
    if (std::exchange(state->on_connection, false))
        --host.on_connection;
}

void http_session_deleter::operator()(http_session* session) const { delete session; }

// The session itself, which create_http_session hands over on the heap.
static http_session build_http_session(const transport_settings& transport)
{
    http_session session;
    session.transport = transport;
    session.connect_to = build_connect_to(transport.connect_to);
    session.multi.reset(curl_multi_init());
    CURLM* multi = session.multi.get();
    if (!multi)
        throw std::runtime_error("libcurl could not create a multi handle");
    SET_MULTI_OPTION(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    SET_MULTI_OPTION(multi, CURLMOPT_MAXCONNECTS, cached_connections);
    SET_MULTI_OPTION(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(streams_per_host));
    session.watch = std::make_unique<socket_watch>();
    SET_MULTI_OPTION(multi, CURLMOPT_SOCKETFUNCTION, note_socket);
    SET_MULTI_OPTION(multi, CURLMOPT_SOCKETDATA, session.watch.get());
    SET_MULTI_OPTION(multi, CURLMOPT_TIMERFUNCTION, note_timer);
    SET_MULTI_OPTION(multi, CURLMOPT_TIMERDATA, session.watch.get());
    return session;
}

http_session_handle create_http_session(const transport_settings& transport)
{
    return http_session_handle(new http_session(build_http_session(transport)));
}

transfer_id start_transfer(
    http_session& session, const std::string& url, std::function<void()> on_resend)
{
    transfer_id id = session.next_id++;
    auto state = std::make_unique<transfer>();
    state->on_resend = std::move(on_resend);
    state->host = read_host(url);
    state->host_record = &note_host(session, state->host);
    state->url = url;
    state->started = std::chrono::steady_clock::now();
    state->handle = take_handle(session);
    aim_handle(*state, id);
    attach(session, *state);
    ++state->host_record->in_flight;
    session.transfers.emplace(id, std::move(state));
    return id;
}

std::size_t count_transfers_in_flight(const http_session& session)
{
    std::size_t count = 0;
    for (const auto& [id, state] : session.transfers)
        count += state->ended ? 0 : 1;
    return count;
}

transfer_bounds choose_transfer_bounds(http_protocol protocol, int transfers_in_flight)
{
    const auto asked = static_cast<std::size_t>(std::max(1, transfers_in_flight));
    if (protocol != http_protocol::http2)
        return { .transfers_per_host = transfers_per_host,
            .transfers_in_flight = asked,
            // The job needs about one image for every two calls, and each further image
            // transfer to a host takes a connection of its own.
            .images_in_flight = 6,
            // A failure at the turn has then cost at most this many calls for later photos.
            .calls_ahead = 15,
            // Their images wait on disk under temporary names, not in memory, so that a turn
            // held up by a slow reply does not hold dozens of images.
            .results_in_hand = 32 };
    // Each bound grows with the streams per host, as far as keeps the calls' streams full: an
    // image for every two of them, the calls ahead a little past the streams, and twice the
    // results in hand to hold both. The transfers grow as the streams do, four times HTTP/1.1's
    // 8, and leave 32 calls and 16 images a margin as 16 leave 8 calls and 6 images. The images'
    // bodies are the memory that grows: 16 at most, each checked and written as it comes.
    return { .transfers_per_host = streams_per_host,
        .transfers_in_flight = asked == 1 ? 1 : 4 * asked,
        .images_in_flight = 16,
        .calls_ahead = 40,
        .results_in_hand = 64 };
}

// The protocol the URL's host answered in, unknown before a transfer to it has ended with a
// reply.
static http_protocol find_protocol(const http_session& session, std::string_view url)
{
    const known_host* host = find_known_host(session, find_host(url));
    return host ? host->protocol : http_protocol::unknown;
}

transfer_bounds find_transfer_bounds(const http_session& session, const std::string& url)
{
    return choose_transfer_bounds(
        find_protocol(session, url), session.transport.transfers_in_flight);
}

bool has_room_for(const http_session& session, const std::string& url)
{
    const std::size_t limit = choose_transfer_bounds(
        find_widest_protocol(session), session.transport.transfers_in_flight)
                                  .transfers_in_flight;
    const std::string_view host = find_host(url);
    const known_host* known = find_known_host(session, host);
    if (known && !known->has_ended_a_transfer)
        return known->in_flight == 0 && count_transfers_in_flight(session) < limit;
    const std::size_t host_limit
        = std::min(choose_transfer_bounds(known ? known->protocol : http_protocol::unknown,
                       session.transport.transfers_in_flight)
                       .transfers_per_host,
            known && known->stream_limit ? *known->stream_limit : streams_per_host);
    const std::size_t to_host = known ? known->in_flight : 0;
    return to_host < host_limit && count_transfers_in_flight(session) < limit;
}

std::vector<transfer_id> wait_for_transfers(http_session& session, const waiting_hook& hook)
{
    std::vector<transfer_id> ended;
    act_on_expired_timer(session);
    for (;;) {
        collect_ended_transfers(session, ended);
        // Due even when transfers end back to back, so that a busy job still lets the caller in.
        int until_due = call_hook_when_due(session, hook);
        if (!ended.empty() || count_transfers_in_flight(session) == 0)
            return ended;
        poll_sockets(session, until_due);
    }
}

std::string take_body(http_session& session, transfer_id id)
{
    auto found = session.transfers.find(id);
    if (found == session.transfers.end() || !found->second->ended)
        throw std::logic_error("a transfer's body was taken before it ended");
    std::unique_ptr<transfer> state = std::move(found->second);
    session.transfers.erase(found);
    keep_handle(session, *state);
    if (state->body_too_large)
        throw std::runtime_error("the reply body is larger than 64 MiB");
    if (state->result != CURLE_OK) {
        std::string text = curl_easy_strerror(state->result);
        if (state->error_text[0] != '\0')
            text += std::string(" (") + state->error_text + ")";
        throw transfer_error(text);
    }
    return std::move(state->body);
}

long read_status_code(const http_session& session, transfer_id id)
{
    auto found = session.transfers.find(id);
    if (found == session.transfers.end() || !found->second->ended)
        throw std::logic_error("a transfer's status was read before it ended");
    long status = 0;
    curl_easy_getinfo(found->second->handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::optional<std::string> read_reply_header(
    const http_session& session, transfer_id id, const char* name)
{
    auto found = session.transfers.find(id);
    if (found == session.transfers.end() || !found->second->ended)
        throw std::logic_error("a transfer's header was read before it ended");
    curl_header* header = nullptr;
    // Request -1 is the last one: the reply that the status code and the body are from.
    if (curl_easy_header(found->second->handle.get(), name, 0, CURLH_HEADER, -1, &header)
            != CURLHE_OK
        || header == nullptr)
        return std::nullopt;
    return std::string(header->value);
}

void drop_transfer(http_session& session, transfer_id id)
{
    auto found = session.transfers.find(id);
    if (found == session.transfers.end())
        return;
    // An ended transfer is already out of the multi handle, and its handle serves the next one.
    // One still running leaves the multi handle as it is destroyed, before its handle goes; its
    // connection may hold the rest of its reply, so libcurl is told not to pool it whatever its
    // version does with a transfer removed early.
    if (found->second->ended)
        keep_handle(session, *found->second);
    else {
        curl_easy_setopt(found->second->handle.get(), CURLOPT_FORBID_REUSE, 1L);
        --found->second->host_record->in_flight;
    }
    session.transfers.erase(found);
}
