// The job's photo loop: every search result fetched, saved and credited, with the transfers
// overlapped and everything the user can see done in search order.
#pragma once

#include "core/job/job_types.h"
#include "core/flickr/flickr_client.h"
#include "core/job/search_walk.h"

#include <exception>
#include <functional>
#include <string>

// Makes the failure of a photo's step from what was raised; nothing is logged until its turn.
photo_failure make_photo_failure(
    const std::string& shown_url, photo_step stage, const std::exception& failure);

// Handles the walk's photos in order, asking for its further pages as the photos in hand run
// out. A photo whose image can't be fetched or saved is logged and skipped; one whose image host
// answered 429 is fetched once more after the last result, under the name its turn gave it, and
// logged only if that fails too. Three 429s from an image server within a minute pause its
// fetches for its Retry-After, on the job's clock. A failure of its details raises, with the
// photos before it and itself on disk.
// before_page, when set, runs before each further page is asked for. A paced loop lets every
// result in hand be done with first, so that before_page runs with nothing in flight and may
// wait.
void run_photo_loop(const job_settings& settings, flickr_client& client, job_outcome& job,
    search_walk& walk, const std::function<void()>& before_page = {}, bool paced = false);

// Asks Flickr for a page of the job's search; the loop's transfers that end meanwhile go to
// other_ended.
page_fetcher make_page_fetcher(const job_settings& settings, flickr_client& client,
    const search_request& request, ended_transfer_hook other_ended,
    std::function<void()> before_page = {});
