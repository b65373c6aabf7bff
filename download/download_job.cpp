/*
 * Takes a download job from stored credentials to a written details workbook. collect_photos
 * carries one photo_job through the search and the photo loop, where a result passes first through
 * save_photo, which logs a standard exception and skips the photo, and then through
 * gather_details, which catches nothing. A bad image therefore costs one row, while an exception
 * from the search or a details call ends the whole job. download_images passes the rows on to the
 * workbook only when collect_photos returned a value.
 */
#include "download/download_job.h"

#include "credentials/api_credentials.h"
#include "download/details_workbook.h"
#include "download/http_session.h"
#include "download/image_saving.h"
#include "download/photo_forms.h"
#include "download/photo_service.h"
#include "download/search_term.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <iostream>

namespace {

// Holds the caller's settings by reference, so they must outlive the job. term_on_disk and
// base_path start empty and must be filled from the request before save_photo builds a file path
// from them.
struct photo_job {
    const job_settings& settings;
    photo_client client;
    search_request request;
    std::string term_on_disk;
    std::filesystem::path base_path;
    std::vector<detail_row> image_details;
    // Number shown for the photo being tried, not its search position. It advances only after a
    // file is written, so if the second of three results fails, progress prints 1, 2, 2.
    int image_number = 1;
};

// What the guarded stage has fetched and saved of one photo.
struct saved_photo {
    photo_record record;
    std::string img_url;
    std::string embed_url;
    std::string img_name;
};

void print_progress(const std::string& line) { std::cout << line << std::endl; }

// Names a result before its image URL is known. save_photo calls this outside its try block, hence
// the type checks: a text id "77" at position 3 gives "(search result 3, photo 77)", any other
// record "(search result 3)".
std::string describe_record(const nlohmann::json& record, std::size_t position)
{
    if (record.is_object() && record.contains("id") && record["id"].is_string())
        return "(search result " + std::to_string(position) + ", photo "
            + record["id"].get<std::string>() + ")";
    return "(search result " + std::to_string(position) + ")";
}

void log_photo_failure(
    const std::string& message, const char* kind, const char* stage, const std::exception& failure)
{
    spdlog::error("{}: {}\n    kind: {}\n    stage: {}\n    cause: {}", message, failure.what(),
        kind, stage, failure.what());
}

// Fetches and saves one photo; every failure here is logged and the photo skipped.
std::optional<saved_photo> save_photo(
    photo_job& job, const nlohmann::json& record, std::size_t position)
{
    // Updated just before each step so that the handlers can tell which one threw. Reading the
    // record counts as part of this first step.
    const char* stage = "build the image URLs";
    std::string shown_url = describe_record(record, position);
    try {
        print_progress("Downloading Image - " + std::to_string(job.image_number));
        saved_photo photo;
        photo.record = read_photo_record(record);
        photo.img_url = build_img_url(photo.record, job.settings.endpoints);
        photo.embed_url = build_embed_url(photo.record, job.settings.endpoints);
        // From here on a failure is logged under the image URL instead of the result's position.
        shown_url = photo.img_url;
        stage = "fetch";
        std::string body = fetch_image(job.client, photo.img_url);
        stage = "decode";
        // Conversion happens in memory before any file is opened, so a body that makes it throw
        // leaves nothing on disk for this photo.
        std::string jpeg = convert_image_to_jpeg(body);
        stage = "write";
        // Uses the search position, so a skipped photo leaves a gap: when result 2 fails, the
        // files end in _1.jpg and _3.jpg.
        photo.img_name = job.term_on_disk + "_" + std::to_string(position) + ".jpg";
        write_file_atomically(job.base_path / photo.img_name, jpeg);
        ++job.image_number;
        return photo;
    } catch (const transfer_error& failure) {
        // This handler has to stay ahead of the std::exception one, which would otherwise catch
        // transfer errors too and log them as unexpected.
        log_photo_failure(
            "Error downloading image " + shown_url, "transfer failure", stage, failure);
    } catch (const std::exception& failure) {
        log_photo_failure(
            "Unexpected error with image " + shown_url, "unexpected failure", stage, failure);
    }
    return std::nullopt;
}

// Makes two more service calls for a photo already on disk. It runs outside save_photo's handlers,
// so an exception here leaves collect_photos before any workbook is written, while the saved
// images stay.
detail_row gather_details(photo_job& job, const saved_photo& photo)
{
    photo_info info = read_photo_info(get_photo_info(job.client, photo.record.id));
    person_info person = read_person_info(get_person_info(job.client, photo.record.owner));
    return detail_row {
        .img_name = photo.img_name,
        .user_name = person.user_name,
        .full_name = person.full_name,
        .user_url = build_user_url(photo.record.owner, job.settings.endpoints),
        .title = info.title,
        .description = info.description,
        .photo_tags = info.photo_tags,
        .flickr_url = info.flickr_url,
        .img_url = photo.img_url,
        .license_id = info.license_id,
        .license_name = get_license_name(info.license_id),
        .embed_code = build_embed_code(
            info.flickr_url, job.request.query, photo.embed_url, job.settings.endpoints),
    };
}

}

std::optional<collected_photos> collect_photos(const job_settings& settings)
{
    print_progress("Downloading images...");
    std::optional<api_credentials> credentials = api_license_in_database(settings.messages);
    if (!credentials)
        return std::nullopt;

    photo_job job {
        .settings = settings,
        .client = create_photo_client(*credentials, settings.endpoints, settings.transport),
        .request = settings.read_search_request(),
        .term_on_disk = {},
        .base_path = {},
        .image_details = {},
    };
    job.term_on_disk = convert_term_to_file_name(job.request.query);
    job.base_path = build_base_path(job.term_on_disk);

    // The search comes before the folder is created, so a search that throws leaves no new folder
    // behind.
    nlohmann::json photos = search_photos(job.client, job.request);
    if (!std::filesystem::exists(job.base_path))
        std::filesystem::create_directories(job.base_path);

    for (std::size_t index = 0; index < photos.size(); ++index) {
        std::optional<saved_photo> photo = save_photo(job, photos[index], index + 1);
        // Only saved photos get a row, and rows keep the search order.
        if (photo)
            job.image_details.push_back(gather_details(job, *photo));
    }
    // result_count includes the skipped photos; the completion message subtracts the rows from it,
    // so 50 results with 48 rows are reported as 2 images not downloaded.
    return collected_photos {
        .base_path = job.base_path,
        .request = job.request,
        .term_on_disk = job.term_on_disk,
        .result_count = photos.size(),
        .image_details = std::move(job.image_details),
    };
}

void download_images(const job_settings& settings)
{
    if (std::optional<collected_photos> photos = collect_photos(settings))
        write_details_workbook(*photos, settings.messages);
}
