// The URLs, texts and licence names built from Flickr's replies.
#pragma once

#include "download/endpoint_settings.h"
#include "download/job_types.h"

#include <nlohmann/json.hpp>

#include <string>

photo_record read_photo_record(const nlohmann::json& record);

std::string build_img_url(const photo_record& record, const endpoint_settings& endpoints);
std::string build_embed_url(const photo_record& record, const endpoint_settings& endpoints);
std::string build_user_url(const std::string& owner, const endpoint_settings& endpoints);
std::string build_embed_code(const std::string& flickr_url, const std::string& query,
    const std::string& embed_url, const endpoint_settings& endpoints);

std::string get_license_name(long long license_id);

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
