// Reading the members the job uses out of Flickr's replies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The members of one search result that the job uses.
struct photo_record {
    std::string id;
    std::string owner;
    std::string secret;
    std::string server;
    long long farm = 0;
    // The URLs of the larger sizes, when the search asked for them with extras and the record
    // gives them as texts: url_z (640 px), url_c (800 px) and url_l (1024 px). Flickr leaves out
    // a size larger than the photo. They are checked before one is fetched (choose_image_url).
    std::optional<std::string> url_z {};
    std::optional<std::string> url_c {};
    std::optional<std::string> url_l {};
    // The licence the search gives the result when it was asked for the extra "license"; none
    // when the record gives none, or none that reads as a whole number.
    std::optional<long long> license_id {};
};

photo_record read_photo_record(const nlohmann::json& record);
// What names a search result whose image URL could not be built: its position in the search,
// and its photo id when the record gives one as a text.
std::string describe_record(const nlohmann::json& record, std::size_t position);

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

// Flickr's answer that a call failed.
struct flickr_refusal : std::runtime_error {
    flickr_refusal(std::string code, std::string message);
    // As the reply gives it, such as 100, or "none" when it gives none.
    std::string code;
    std::string message;
};

// Whether the refusal carries this code, such as "100", whether the reply gives it as a number
// (100) or as a text ("100").
bool has_refusal_code(const flickr_refusal& refusal, std::string_view code);

// An HTTP status with which Flickr says it won't answer now: 429 when it limits the calls of a
// key or a network, or a 5xx. Whatever the body holds, it is no reply.
struct service_unavailable : std::runtime_error {
    explicit service_unavailable(long status);
    long status = 0;
};

// Raises service_unavailable for a REST reply's status of 429 or 5xx.
void check_reply_status(long status);

// The body with every escaped UTF-16 surrogate that has no partner (such as \ud83d alone) written
// as U+FFFD, which a JSON parser takes; the body itself when it holds none.
std::string replace_lone_surrogates(std::string_view body);

// Parses a reply body; a reply that reports a failed call raises its flickr_refusal. A lone
// surrogate escape in a text reads as U+FFFD, as a browser reads it.
nlohmann::json parse_service_reply(std::string_view body);
