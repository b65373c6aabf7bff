/*
 * Sets up whole download jobs against the fake Flickr, runs them, and picks out of the requests
 * the fake recorded the ones a test asks about. The fixture opens the log and stores a key before
 * each test, builds settings from its own members, and keeps what a run printed in standard_output
 * and standard_error. The filters read fake.requests() at the moment they are called, so they
 * belong after the run.
 */
#include "support/job_on_fake_flickr.h"

#include "core/disk/credentials_store.h"
#include "core/disk/error_log.h"

#include <chrono>
#include <set>

job_settings prepare_cats_job(const fake_flickr& fake, recorded_messages& messages, int photos)
{
    open_error_log();
    replace_api_credentials("key", "secret");
    return job_settings {
        .read_search_request =
            [photos] {
                return search_request { "cats", std::to_string(photos) };
            },
        .endpoints = built_in_endpoints,
        .transport = fake_transport(fake),
        .reporter = messages.record(),
    };
}

void job_on_fake_flickr::SetUp()
{
    open_error_log();
    replace_api_credentials("test-key", test_secret);
}

job_settings job_on_fake_flickr::make_settings()
{
    transport_settings transport = fake_transport(fake);
    transport.stall_time = std::chrono::seconds(2);
    // The settings point back into the fixture: request is read when the job asks for it, so a
    // test may still change it after this call, and the fixture must outlive the settings.
    return job_settings {
        .read_search_request = [this] { return request; },
        .endpoints = built_in_endpoints,
        .transport = transport,
        .reporter = messages.record(),
    };
}

std::optional<job_outcome> job_on_fake_flickr::run_job(job_settings settings)
{
    captured_output output;
    std::optional<job_outcome> job;
    try {
        job = download_images_without_closing(settings);
    } catch (...) {
        // Both texts are taken before the rethrow, because output and its files are gone once the
        // exception leaves this function.
        standard_output = output.standard_output();
        standard_error = output.standard_error();
        throw;
    }
    standard_output = output.standard_output();
    standard_error = output.standard_error();
    return job;
}

std::vector<recorded_request> job_on_fake_flickr::requests_for(const std::string& method)
{
    std::vector<recorded_request> found;
    for (const auto& request : fake.requests())
        if (request.params.count("method") && request.params.at("method") == method)
            found.push_back(request);
    return found;
}

std::vector<recorded_request> job_on_fake_flickr::image_requests()
{
    std::vector<recorded_request> found;
    for (const auto& request : fake.requests())
        if (request.host != "api.flickr.com")
            found.push_back(request);
    return found;
}

std::size_t count_calls_past(
    const fake_flickr& fake, const std::vector<nlohmann::json>& records, std::size_t handled)
{
    // Photo ids and owner ids share one set. With three records and handled at 2, only the last
    // one's two ids go in, and a photo_id call and a user_id call for it count 2. A handled at or
    // past the end gives 0. An owner who also stands among the handled records is counted too, so
    // owners should differ.
    std::set<std::string> later_ids;
    for (std::size_t index = handled; index < records.size(); ++index) {
        later_ids.insert(records[index]["id"].get<std::string>());
        later_ids.insert(records[index]["owner"].get<std::string>());
    }
    std::size_t later_calls = 0;
    for (const auto& call : fake.requests())
        for (const char* name : { "photo_id", "user_id" })
            later_calls += call.params.count(name) && later_ids.count(call.params.at(name));
    return later_calls;
}
