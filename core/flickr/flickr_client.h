// Everything the job says to Flickr: the three REST methods and the image fetch.
#pragma once

#include "core/flickr/call_ledger.h"
#include "core/flickr/api_credentials.h"
#include "core/transport/endpoint_settings.h"
#include "core/flickr/flickr_replies.h"
#include "core/transport/http_session.h"
#include "core/flickr/licences.h"
#include "core/flickr/photo_urls.h"
#include "core/flickr/search_options.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A REST call in flight.
struct method_call {
    transfer_id transfer = 0;
    std::string method;
};

// An image fetch that has ended.
struct fetched_image {
    // 0 when no reply came.
    long status = 0;
    std::string body;
    // The Retry-After of a 429, as the host sent it, when it sent one.
    std::optional<std::string> retry_after;
};

// The job's one door to the network: every call and image fetch goes through these functions,
// so that each call is counted in the ledger, and the session's limits on transfers hold.
struct flickr_client {
    // The secret is kept but never sent: these methods need the key alone.
    api_credentials credentials;
    std::string rest_endpoint;
    http_session_handle session;
    // Where every call is counted as it goes out; none for a client that counts nothing.
    call_ledger* ledger = nullptr;
};

flickr_client create_flickr_client(const api_credentials& credentials,
    const endpoint_settings& endpoints, const transport_settings& transport,
    call_ledger* ledger = nullptr);

// A REST call that failed. what() names the method and the cause, as the console shows it.
struct service_error : std::runtime_error {
    service_error(const std::string& method, const std::exception& cause);
    std::string method;
    // The failure's own text, without the method.
    std::string cause;
    // Flickr's code and message when the service refused the call, as it gave them.
    std::optional<flickr_refusal> refusal;
    bool transfer_failed = false;
    // The HTTP status of a reply that said Flickr would not answer now, such as 429.
    long unavailable_status = 0;
};

// Photos uploaded from first to last, Unix times, both included, as Flickr's min_upload_date and
// max_upload_date take them.
struct upload_window {
    long long first = 0;
    long long last = 0;
};

// Which page of the search to ask for. page 0 sends no page at all, as a one-page job always has.
struct page_query {
    std::size_t per_page = 0;
    std::size_t page = 0;
    std::optional<upload_window> window;
};

// One page of a search's reply: its photos.photo array, and the counts the reply gave, 0 where
// it gave none that can be read.
struct search_page {
    nlohmann::json photos = nlohmann::json::array();
    std::size_t page = 0;
    std::size_t pages = 0;
    std::size_t total = 0;
};

// Called with each transfer that ends while a search is waited for and is not the search.
using ended_transfer_hook = std::function<void(transfer_id)>;

// One page of the search. The hook runs while the search is waited for; transfers already in
// flight go on meanwhile, and those that end are handed to other_ended.
search_page search_photo_page(flickr_client& client, const search_request& request,
    const page_query& query, const waiting_hook& hook, const ended_transfer_hook& other_ended);

// Each starts a call on the client's session; finish_method_call reads it once it has ended.
method_call start_photo_info(flickr_client& client, const std::string& photo_id);
method_call start_person_info(flickr_client& client, const std::string& user_id);
nlohmann::json finish_method_call(flickr_client& client, const method_call& call);
// Drops a call, ended or not, unread.
void drop_method_call(flickr_client& client, const method_call& call);

// An image fetch, and its body whatever the status code; a failure of the transfer itself raises
// transfer_error.
transfer_id start_image_fetch(flickr_client& client, const std::string& img_url);
fetched_image finish_image_fetch(flickr_client& client, transfer_id image);

// Whether a call, or a fetch of this image, may start now without passing the session's limits.
bool has_room_for_call(const flickr_client& client);
bool has_room_for_image(const flickr_client& client, const std::string& img_url);

bool has_transfers_in_flight(const flickr_client& client);
// The bounds for the REST host's protocol, which its search's reply has told.
transfer_bounds read_transfer_bounds(const flickr_client& client);
// Moves the calls and fetches on until at least one has ended, calling the hook (when given) at
// least every 20 ms meanwhile, and returns those that ended.
std::vector<transfer_id> wait_for_transfers(flickr_client& client, const waiting_hook& hook);

std::string build_method_url(const std::string& rest_endpoint, const std::string& method,
    const method_parameters& parameters, const std::string& api_key);
