// Reading the members the job uses out of Flickr's replies.
#pragma once

#include "core/job_types.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

photo_record read_photo_record(const nlohmann::json& record);

struct photo_info {
    long long license_id = 0;
    std::string flickr_url;
    std::string title;
    std::string description;
    std::string photo_tags;
};

struct person_info {
    std::string user_name;
    std::string full_name;
};

// Both raise a failure naming the member that is missing or of the wrong type.
photo_info read_photo_info(const nlohmann::json& reply);
person_info read_person_info(const nlohmann::json& reply);

// Parses a reply body; a reply that reports a failed call raises Flickr's code and message.
nlohmann::json parse_service_reply(std::string_view body);
