// The job behind START: search, save every photo it can, gather the photos' details.
#pragma once

#include "download/endpoint_settings.h"
#include "download/job_types.h"
#include "download/message_boxes.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct job_settings {
    // Asked once, after the credentials have been read.
    std::function<search_request()> read_search_request;
    endpoint_settings endpoints = built_in_endpoints;
    transport_settings transport;
    message_boxes messages;
};

struct collected_photos {
    std::filesystem::path base_path;
    search_request request;
    std::string term_on_disk;
    std::size_t result_count = 0;
    std::vector<detail_row> image_details;
};

// Runs the job up to the end of its photo loop; nothing when no credentials are stored.
std::optional<collected_photos> collect_photos(const job_settings& settings);

void download_images(const job_settings& settings);
