// The number typed into "Number of Images", read once into the count that the budget and the job
// share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The most photos one job may ask for.
constexpr std::size_t most_photos_per_job = 10000;
// The most results one search page returns: Flickr gives no more than 500 a page.
constexpr std::size_t most_results_per_page = 500;

// How many photos a job asks for: from 1 to most_photos_per_job.
struct photo_count {
    std::size_t photos = 0;
};

// The typed text as a whole number from 1 to 10,000, blanks around it allowed; nothing for any
// other text, such as "abc", "0", "-5", "1e3", "10001" or an empty one.
std::optional<photo_count> read_photo_count(const std::string& typed);

// The pages of most_results_per_page that the count needs at least: 1 up to 500 photos.
std::size_t count_pages_needed(photo_count count);
