#include "core/download_job.h"

#include "core/credentials_store.h"
#include "core/details_workbook.h"
#include "core/http_session.h"
#include "core/image_files.h"
#include "core/flickr_replies.h"
#include "core/licences.h"
#include "core/photo_urls.h"
#include "core/flickr_client.h"
#include "core/file_names.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace {

// What the photo loop works with besides the job it fills.
struct photo_loop {
    const job_settings& settings;
    flickr_client client;
    int image_number = 1;
};

// What the guarded stage has fetched and saved of one photo.
struct saved_photo {
    photo_record record;
    std::string img_url;
    std::string embed_url;
    std::string img_name;
};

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
    photo_loop& loop, const job_state& job, const nlohmann::json& record, std::size_t position)
{
    const char* stage = "build the image URLs";
    std::string shown_url = describe_record(record, position);
    try {
        loop.settings.reporter.print_line(
            "Downloading Image - " + std::to_string(loop.image_number));
        saved_photo photo;
        photo.record = read_photo_record(record);
        photo.img_url = build_img_url(photo.record, loop.settings.endpoints);
        photo.embed_url = build_embed_url(photo.record, loop.settings.endpoints);
        shown_url = photo.img_url;
        stage = "fetch";
        std::string body = fetch_image(loop.client, photo.img_url);
        stage = "decode";
        std::string jpeg = convert_image_to_jpeg(body);
        stage = "write";
        photo.img_name = job.term_on_disk + "_" + std::to_string(position) + ".jpg";
        write_file_atomically(job.base_path / photo.img_name, jpeg);
        ++loop.image_number;
        return photo;
    } catch (const transfer_error& failure) {
        log_photo_failure(
            "Error downloading image " + shown_url, "transfer failure", stage, failure);
    } catch (const std::exception& failure) {
        log_photo_failure(
            "Unexpected error with image " + shown_url, "unexpected failure", stage, failure);
    }
    return std::nullopt;
}

detail_row gather_details(photo_loop& loop, const job_state& job, const saved_photo& photo)
{
    photo_info info = read_photo_info(get_photo_info(loop.client, photo.record.id));
    person_info person = read_person_info(get_person_info(loop.client, photo.record.owner));
    return detail_row {
        .img_name = photo.img_name,
        .user_name = person.user_name,
        .full_name = person.full_name,
        .user_url = build_user_url(photo.record.owner, loop.settings.endpoints),
        .title = info.title,
        .description = info.description,
        .photo_tags = info.photo_tags,
        .flickr_url = info.flickr_url,
        .img_url = photo.img_url,
        .license_id = info.license_id,
        .license_name = get_license_name(info.license_id),
        .embed_code = build_embed_code(
            info.flickr_url, job.request.query, photo.embed_url, loop.settings.endpoints),
    };
}

std::string count_images(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " image" : " images");
}

}

std::optional<job_state> collect_photos(const job_settings& settings)
{
    settings.reporter.print_line("Downloading images...");
    std::optional<api_credentials> credentials = load_stored_credentials(settings.reporter);
    if (!credentials)
        return std::nullopt;

    photo_loop loop {
        .settings = settings,
        .client = create_flickr_client(*credentials, settings.endpoints, settings.transport),
    };
    job_state job;
    job.request = settings.read_search_request();
    job.term_on_disk = convert_term_to_file_name(job.request.query);
    job.base_path = build_base_path(job.term_on_disk);

    nlohmann::json photos = search_photos(loop.client, job.request);
    if (!std::filesystem::exists(job.base_path))
        std::filesystem::create_directories(job.base_path);
    job.result_count = photos.size();

    for (std::size_t index = 0; index < photos.size(); ++index) {
        std::optional<saved_photo> photo = save_photo(loop, job, photos[index], index + 1);
        if (photo)
            job.image_details.push_back(gather_details(loop, job, *photo));
    }
    return job;
}

void finish_download_job(const job_state& job, const job_reporter& reporter)
{
    write_details_workbook(job.image_details, job.base_path / (job.term_on_disk + "_details.xlsx"));
    reporter.print_line("Downloaded " + count_images(job.image_details.size()) + " of "
        + job.request.query + " and saved details in Excel.");
}

std::optional<job_state> download_images(const job_settings& settings)
{
    std::optional<job_state> job = collect_photos(settings);
    if (job)
        finish_download_job(*job, settings.reporter);
    return job;
}

// Both messages count the images actually saved; the number typed is only what was asked for.
std::string describe_completion(const job_state& job)
{
    std::size_t saved = job.image_details.size();
    std::string text = "Downloaded " + count_images(saved) + " of " + job.request.query
        + " and saved them into the downloaded_images folder.";
    if (job.result_count > saved)
        text += " " + count_images(job.result_count - saved)
            + " could not be downloaded; see download_errors.log.";
    return text;
}

std::string describe_job_failure(const std::exception& failure)
{
    std::string text = std::string("The job stopped: ") + failure.what();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}
