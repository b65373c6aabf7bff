// Everything the job says to Flickr: the three REST methods and the image fetch.
#pragma once

#include "core/call_ledger.h"
#include "core/credentials_store.h"
#include "core/endpoint_settings.h"
#include "core/flickr_replies.h"
#include "core/http_session.h"
#include "core/job_types.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct flickr_client {
    // The secret is kept but never sent: these methods need the key alone.
    api_credentials credentials;
    std::string rest_endpoint;
    http_session session;
    // Where every call is counted as it goes out; none for a client that counts nothing.
    call_ledger* ledger = nullptr;
};

flickr_client create_flickr_client(const api_credentials& credentials,
    const endpoint_settings& endpoints, const transport_settings& transport);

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

// A REST call in flight.
struct method_call {
    transfer_id transfer = 0;
    std::string method;
};

// Returns the reply's photos.photo array; the hook runs while the search is waited for.
nlohmann::json search_photos(
    flickr_client& client, const search_request& request, const waiting_hook& hook);

// Each starts a call on the client's session; finish_method_call reads it once it has ended.
method_call start_photo_info(flickr_client& client, const std::string& photo_id);
method_call start_person_info(flickr_client& client, const std::string& user_id);
nlohmann::json finish_method_call(flickr_client& client, const method_call& call);

using method_parameters = std::vector<std::pair<std::string, std::string>>;

std::string build_method_url(const std::string& rest_endpoint, const std::string& method,
    const method_parameters& parameters, const std::string& api_key);
