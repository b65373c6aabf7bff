// A whole job run against the fake Flickr in a fresh working directory, as the job's tests and
// the transport's tests run it.
#pragma once

#include "core/job/download_job.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The stored secret, which must never show anywhere.
inline constexpr const char* test_secret = "s3cr3t-never-shown";

// A whole job for "cats" against the fake, with a key stored and the log open in the working
// directory, for tests that set up their own working directory.
job_settings prepare_cats_job(
    const fake_flickr& fake, recorded_messages& messages, int photos = 10);

// The details calls a job made for the photos after the first `handled` of the search.
std::size_t count_calls_past(
    const fake_flickr& fake, const std::vector<nlohmann::json>& records, std::size_t handled);

// Opens the error log and stores a key before each test; the job searches for "cats".
class job_on_fake_flickr : public ::testing::Test {
protected:
    void SetUp() override;

    // Stalls end after 2 s rather than the program's longer bound, so that a test of one is quick.
    job_settings make_settings();

    // Runs download_images_without_closing and keeps what it printed, also when it raises.
    std::optional<job_outcome> run_job(job_settings settings);
    std::optional<job_outcome> run_job() { return run_job(make_settings()); }

    std::string log_text() { return read_whole_file("download_errors.log"); }
    std::vector<recorded_request> requests_for(const std::string& method);
    std::vector<recorded_request> image_requests();

    scoped_working_directory directory;
    fake_flickr fake;
    search_request request { "cats", "10" };
    recorded_messages messages;
    std::string standard_output;
    std::string standard_error;
    std::string jpeg = make_noise_jpeg(40, 30);
};
