// Rows of credits made up without a job, for the tests and the benchmark of what is written
// from them.
#pragma once

#include "core/job/download_job.h"

#include <cstddef>
#include <string>
#include <vector>

// The row of result position for "cats": short texts that differ between positions, a
// description over two lines, licence position % 10.
detail_row make_detail_row(int position);
// The rows of positions 1 to count.
std::vector<detail_row> make_detail_rows(int count);

// A job for "cats" that saved these rows of result_count results, its folder made, as its
// closing stage takes it.
job_outcome make_saved_job(std::vector<detail_row> rows, std::size_t result_count);

// A row about as long as Flickr's: a paragraph of description, a dozen tags, the whole embed
// snippet; licence position % 11.
detail_row make_flickr_sized_row(int position);

// The owner's and the photo's pages in make_credited_row's row.
inline const std::string credited_photo_page = "https://www.flickr.com/photos/owner7/51246100007/";
inline const std::string credited_owner_page = "https://www.flickr.com/people/owner7/";

// The members a credit is made of, for a photo "Cat" by Ada Lovelace under this licence; the
// URLs and the snippet left empty.
detail_row make_credited_row(long long license_id);
