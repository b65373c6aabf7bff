// The values a download job passes between its stages.
#pragma once

#include <string>

// Both texts exactly as typed into the main window.
struct search_request {
    std::string query;
    std::string per_page_text;
};

// The members of one search result that the job uses.
struct photo_record {
    std::string id;
    std::string owner;
    std::string secret;
    std::string server;
    long long farm = 0;
};

// One row of the details workbook, in column order.
struct detail_row {
    std::string img_name;
    std::string user_name;
    std::string full_name;
    std::string user_url;
    std::string title;
    std::string description;
    std::string photo_tags;
    std::string flickr_url;
    std::string img_url;
    long long license_id = 0;
    std::string license_name;
    std::string embed_code;
};
