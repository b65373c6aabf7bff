// The job's photo loop: every search result fetched, saved and credited, with the transfers
// overlapped and everything the user can see done in search order.
#pragma once

#include "core/job/job_types.h"
#include "core/flickr/flickr_client.h"

#include <nlohmann/json.hpp>

// Handles the search's photos in order. A photo whose image can't be fetched or saved is logged
// and skipped; a failure of its details raises, with the photos before it and itself on disk.
void run_photo_loop(const job_settings& settings, flickr_client& client, job_outcome& job,
    const nlohmann::json& photos);
