// Everything the job says to Flickr: the three REST methods and the image fetch.
#pragma once

#include "credentials/api_credentials.h"
#include "download/endpoint_settings.h"
#include "download/http_session.h"
#include "download/job_types.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct photo_client {
    // The secret is kept but never sent: these methods need the key alone.
    api_credentials credentials;
    std::string rest_endpoint;
    http_session session;
};

photo_client create_photo_client(const api_credentials& credentials,
    const endpoint_settings& endpoints, const transport_settings& transport);

// Returns the reply's photos.photo array.
nlohmann::json search_photos(photo_client& client, const search_request& request);
nlohmann::json get_photo_info(photo_client& client, const std::string& photo_id);
nlohmann::json get_person_info(photo_client& client, const std::string& user_id);
std::string fetch_image(photo_client& client, const std::string& img_url);

using method_parameters = std::vector<std::pair<std::string, std::string>>;

std::string build_method_url(const std::string& rest_endpoint, const std::string& method,
    const method_parameters& parameters, const std::string& api_key);

// Parses a reply body; a reply that reports a failed call raises Flickr's code and message.
nlohmann::json parse_service_reply(std::string_view body);
