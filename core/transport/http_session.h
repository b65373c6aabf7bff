// HTTPS GETs that overlap, driven on the caller's thread through one libcurl multi handle.
#pragma once

#include "core/platform/c_handles.h"
#include "core/transport/endpoint_settings.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A failure of the transfer itself: connection, name resolution, TLS, redirects, time bounds.
struct transfer_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using transfer_id = std::uint64_t;

// The protocol a host answered its first finished transfer in; unknown until then.
enum class http_protocol { unknown, http1, http2 };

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

// How much of the job may be under way at once, for the protocol the hosts speak.
struct transfer_bounds {
    // Transfers to one host: over HTTP/1.1 each takes a connection of its own, over HTTP/2 a
    // stream of the host's one connection.
    std::size_t transfers_per_host = 0;
    std::size_t transfers_in_flight = 0;
    // What the photo loop keeps going ahead of the photo whose turn it is.
    std::size_t images_in_flight = 0;
    std::size_t calls_ahead = 0;
    std::size_t results_in_hand = 0;
};

// The bounds for a host of the protocol, with the transport's transfers in flight (which stays
// the bound over HTTP/1.1, and 1 stays one transfer at a time over either).
transfer_bounds choose_transfer_bounds(http_protocol protocol, int transfers_in_flight);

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
    // connection had no stream free: it waits out of the multi handle instead, unended.
    bool waits_for_stream = false;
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

// The members are destroyed in reverse order: the transfers leave the multi handle before it
// goes (each takes itself out of it first), and the share and the connection list, which libcurl
// reads at every transfer, outlive them all.
struct http_session {
    transport_settings transport;
    // Every host transfers went to, a handful per job, and the protocol of each as learned from
    // its first finished transfer.
    std::vector<std::unique_ptr<known_host>> known_hosts;
    std::unique_ptr<curl_slist, curl_slist_deleter> connect_to;
    std::unique_ptr<CURLSH, curl_share_deleter> share;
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

using waiting_hook = std::function<void()>;

http_session create_http_session(const transport_settings& transport);

// on_resend, when given, is called each time libcurl sends the request again after its first.
transfer_id start_transfer(
    http_session& session, const std::string& url, std::function<void()> on_resend = {});

// Transfers started and not yet ended.
std::size_t count_transfers_in_flight(const http_session& session);

// Whether a transfer to the URL may start now: fewer than the session's bound are in flight, and
// fewer than its host's bound go to the URL's host: 1 until a transfer to the host has ended, 8
// until the host is known to speak HTTP/2, so that an HTTP/1.1 host never gets more than 8
// connections, and then 32 streams on its one connection, or as many as that connection has been
// found to take.
bool has_room_for(const http_session& session, const std::string& url);

// The bounds for the URL's host, as far as the session knows its protocol.
transfer_bounds find_transfer_bounds(const http_session& session, const std::string& url);

// The protocol the URL's host answered in, unknown before a transfer to it has ended with a
// reply.
http_protocol find_protocol(const http_session& session, std::string_view url);

// Moves the transfers on until at least one has ended, calling the hook (when given) at least
// every 20 ms meanwhile, and returns those that ended.
std::vector<transfer_id> wait_for_transfers(http_session& session, const waiting_hook& hook);

// Returns an ended transfer's body whatever the status code, with transfer and content codings
// undone, or raises its failure; either way the transfer is forgotten.
std::string take_body(http_session& session, transfer_id id);

// The HTTP status of an ended transfer that take_body has not yet taken; 0 when no reply came.
long read_status_code(const http_session& session, transfer_id id);

// A header of an ended transfer's last reply (after any redirect), as the server sent it, or
// nothing when the reply had none of that name. Read before take_body forgets the transfer.
std::optional<std::string> read_reply_header(
    const http_session& session, transfer_id id, const char* name);

// Drops a transfer, ended or not, and whatever it received.
void drop_transfer(http_session& session, transfer_id id);
