// The hosts the program talks to, and how its transfers reach them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct endpoint_settings {
    std::string rest_endpoint;
    std::string farm_image_domain;
    std::string live_image_host;
    std::string web_host;
    std::string embed_script_host;
};

inline const endpoint_settings built_in_endpoints {
    .rest_endpoint = "https://api.flickr.com/services/rest/",
    .farm_image_domain = "staticflickr.com",
    .live_image_host = "live.staticflickr.com",
    .web_host = "www.flickr.com",
    .embed_script_host = "embedr.flickr.com",
};

// The program always uses the defaults. Tests name their own trust root and send every
// connection to a local address instead, and may shorten the bounds.
struct transport_settings {
    std::string trust_root_file;
    // Entries in curl's CONNECT_TO form, such as "::127.0.0.1:4433".
    std::vector<std::string> connect_to;
    std::chrono::seconds connect_timeout { 15 };
    // A transfer that moves under 1 KB/s for this long has stalled.
    std::chrono::seconds stall_time { 30 };
    std::chrono::seconds total_timeout { 600 };
    // How many transfers a job keeps in flight at once. Tests set 1 to compare a job with the
    // same job run one transfer at a time.
    int transfers_in_flight = 16;
};
