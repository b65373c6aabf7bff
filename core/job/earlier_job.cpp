/*
 * Works out what a new job can reuse of an unfinished one, then merges it in. find_earlier_job
 * reads the job file, then the manifest, then the listed photos' files, and leaves the job itself
 * unchanged. take_earlier_photos makes the changes in a separate call and ends with
 * order_saved_photos. Rows and files are matched by index throughout, so a change to the order of
 * one list needs the same change to the other.
 */
#include "core/job/earlier_job.h"

#include "core/disk/file_names.h"
#include "core/job/job_record.h"
#include "core/job/photo_rows.h"
#include "core/platform/sha256.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream bytes;
    // An empty file sets failbit on bytes, not on file, so it gives an empty string rather than
    // nothing.
    bytes << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    return std::move(bytes).str();
}

// Whether the photo's file holds exactly the bytes the manifest hashed.
bool is_file_as_listed(const std::filesystem::path& path, const saved_file& file)
{
    std::error_code failure;
    // The size is compared first, so that a file of another length is turned down without being
    // read and hashed.
    if (std::filesystem::file_size(path, failure) != file.bytes || failure)
        return false;
    const std::optional<std::string> bytes = read_file(path);
    return bytes && hash_sha256(*bytes) == file.sha256;
}

// The manifest's photos sorted into those that stay and those to fetch again under their names.
// A photo listed twice, by id or by name, counts once, as first listed.
earlier_job sort_listed_photos(std::vector<listed_photo> listed, const job_outcome& job,
    const endpoint_settings& endpoints, const std::function<void()>& check_stop)
{
    earlier_job earlier;
    std::set<std::string> names;
    for (listed_photo& photo : listed) {
        const std::optional<std::size_t> number
            = read_photo_number(photo.row.img_name, job.term_on_disk);
        // The name is claimed last, once the other tests have passed, so a row turned down for its
        // id doesn't block its name for a later row.
        if (!number || photo.file.photo_id.empty() || earlier.kept_ids.contains(photo.file.photo_id)
            || earlier.photos.names_by_id.contains(photo.file.photo_id)
            || !names.insert(photo.row.img_name).second)
            continue;
        // Names to be fetched again count too: with cat_2.jpg kept and cat_5.jpg gone, the number
        // is 5, so no new photo is given the missing one's name.
        earlier.photos.last_name_number = std::max(earlier.photos.last_name_number, *number);
        check_stop();
        std::optional<detail_row> row = rebuild_listed_row(photo, job.request.query, endpoints);
        if (!row || !is_file_as_listed(job.base_path / photo.row.img_name, photo.file)) {
            earlier.photos.names_by_id.emplace(photo.file.photo_id, photo.row.img_name);
            continue;
        }
        // The id is copied before photo.file is moved from below, which may leave photo_id empty.
        earlier.kept_ids.insert(photo.file.photo_id);
        earlier.rows.push_back(std::move(*row));
        earlier.files.push_back(std::move(photo.file));
    }
    earlier.photos.kept = earlier.rows.size();
    return earlier;
}

}

std::optional<earlier_job> find_earlier_job(const job_outcome& job,
    const endpoint_settings& endpoints, const std::function<void()>& check_stop)
{
    const std::optional<std::string> record
        = read_file(build_job_record_path(job.base_path, job.term_on_disk));
    if (!record || !is_unfinished_same_job(*record, job.request, job.count))
        return std::nullopt;
    const std::optional<std::string> manifest
        = read_file(build_manifest_path(job.base_path, job.term_on_disk));
    std::optional<std::vector<listed_photo>> listed
        = manifest ? read_photo_manifest(*manifest) : std::nullopt;
    if (!listed)
        return std::nullopt;
    earlier_job earlier = sort_listed_photos(std::move(*listed), job, endpoints, check_stop);
    // With no photo kept, the names to fetch again are dropped as well.
    if (earlier.photos.kept == 0)
        return std::nullopt;
    return earlier;
}

void take_earlier_photos(job_outcome& job, earlier_job earlier)
{
    // Names are copied while the rows still hold them; the insert below moves the rows' contents
    // out.
    for (const detail_row& row : earlier.rows)
        job.placed_names.push_back(row.img_name);
    job.image_details.insert(job.image_details.begin(),
        std::make_move_iterator(earlier.rows.begin()), std::make_move_iterator(earlier.rows.end()));
    job.saved_files.insert(job.saved_files.begin(), std::make_move_iterator(earlier.files.begin()),
        std::make_move_iterator(earlier.files.end()));
    // Kept photos count as handled as well as saved, so they add nothing to the job file's skipped
    // count.
    job.results_handled += earlier.photos.kept;
    job.earlier = std::move(earlier.photos);
    order_saved_photos(job);
}

void order_saved_photos(job_outcome& job)
{
    std::vector<std::size_t> numbers;
    // A name without a readable number counts as 0 and sorts to the front.
    for (const detail_row& row : job.image_details)
        numbers.push_back(read_photo_number(row.img_name, job.term_on_disk).value_or(0));
    if (std::is_sorted(numbers.begin(), numbers.end()))
        return;
    std::vector<std::size_t> order(numbers.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    // Indexes are sorted instead of rows, so that one order serves both lists: numbers 1, 4, 2
    // give the order 0, 2, 1. Equal numbers keep their relative places.
    std::stable_sort(order.begin(), order.end(),
        [&numbers](std::size_t left, std::size_t right) { return numbers[left] < numbers[right]; });
    std::vector<detail_row> rows;
    std::vector<saved_file> files;
    for (std::size_t index : order) {
        rows.push_back(std::move(job.image_details[index]));
        if (index < job.saved_files.size())
            files.push_back(std::move(job.saved_files[index]));
    }
    job.image_details = std::move(rows);
    job.saved_files = std::move(files);
}
