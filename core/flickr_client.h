// Everything the job says to Flickr: the three REST methods and the image fetch.
#pragma once

#include "core/credentials_store.h"
#include "core/endpoint_settings.h"
#include "core/http_session.h"
#include "core/job_types.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

struct flickr_client {
    // The secret is kept but never sent: these methods need the key alone.
    api_credentials credentials;
    std::string rest_endpoint;
    http_session session;
};

flickr_client create_flickr_client(const api_credentials& credentials,
    const endpoint_settings& endpoints, const transport_settings& transport);

// Returns the reply's photos.photo array.
nlohmann::json search_photos(flickr_client& client, const search_request& request);
nlohmann::json get_photo_info(flickr_client& client, const std::string& photo_id);
nlohmann::json get_person_info(flickr_client& client, const std::string& user_id);
std::string fetch_image(flickr_client& client, const std::string& img_url);

using method_parameters = std::vector<std::pair<std::string, std::string>>;

std::string build_method_url(const std::string& rest_endpoint, const std::string& method,
    const method_parameters& parameters, const std::string& api_key);
