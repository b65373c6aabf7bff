// HTTPS GETs that overlap, driven on the caller's thread through one libcurl multi handle.
#pragma once

#include "core/transport/endpoint_settings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A failure of the transfer itself: connection, name resolution, TLS, redirects, time bounds.
struct transfer_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using transfer_id = std::uint64_t;

// The protocol a host answered its first finished transfer in; unknown until then.
enum class http_protocol { unknown, http1, http2 };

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

using waiting_hook = std::function<void()>;

// The transfers under way and the connections, hosts and TLS sessions they share; its members are
// the transport's own.
struct http_session;
struct http_session_deleter {
    void operator()(http_session* session) const;
};
using http_session_handle = std::unique_ptr<http_session, http_session_deleter>;

http_session_handle create_http_session(const transport_settings& transport);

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
