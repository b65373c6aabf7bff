// Times the closing stage of a job of 500 photos: the workbook written, checked and renamed, and
// the credits page beside it, with the workbook alone as the page's reference.
#include "core/credits_page.h"
#include "core/details_workbook.h"
#include "core/download_job.h"

#include "support/test_environment.h"
#include "support/test_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int photo_count = 500;
constexpr int run_count = 25;
constexpr double budget_milliseconds = 100;
constexpr double page_budget_milliseconds = 30;

template <typename action> double time_median(action run_once)
{
    std::vector<double> milliseconds;
    for (int run = 0; run < run_count; ++run) {
        auto start = std::chrono::steady_clock::now();
        run_once();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        milliseconds.push_back(took.count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    return milliseconds[milliseconds.size() / 2];
}

}

int main()
{
    scoped_working_directory directory;
    job_result photos;
    photos.base_path = std::filesystem::path("downloaded_images") / "cats";
    photos.request = { "cats", std::to_string(photo_count) };
    photos.term_on_disk = "cats";
    photos.result_count = photo_count;
    for (int position = 1; position <= photo_count; ++position)
        photos.image_details.push_back(make_flickr_sized_row(position));
    std::filesystem::create_directories(photos.base_path);

    std::vector<double> milliseconds;
    {
        captured_output quiet;
        for (int run = 0; run < run_count; ++run) {
            auto start = std::chrono::steady_clock::now();
            finish_download_job(photos,
                job_reporter {
                    .print_line = print_on_standard_output,
                });
            std::chrono::duration<double, std::milli> took
                = std::chrono::steady_clock::now() - start;
            milliseconds.push_back(took.count());
        }
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    double median = milliseconds[milliseconds.size() / 2];
    std::uintmax_t bytes = std::filesystem::file_size(photos.base_path / "cats_details.xlsx");
    std::printf("details workbook of %d rows (%ju bytes): median %.1f ms, slowest %.1f ms over %d "
                "runs (budget %.0f ms)\n",
        photo_count, bytes, median, milliseconds.back(), run_count, budget_milliseconds);

    // The page and the workbook alone, run by turns so that both meet the same machine.
    const std::filesystem::path page = build_credits_page_path(photos.base_path, "cats");
    const std::filesystem::path workbook = photos.base_path / "cats_details.xlsx";
    double page_median = time_median(
        [&] { write_credits_page(photos.request.query, photos.image_details, page); });
    double workbook_median
        = time_median([&] { write_details_workbook(photos.image_details, workbook); });
    std::printf("credits page of %d photos (%ju bytes): median %.1f ms, %.2f times the workbook "
                "alone (median %.1f ms) in the same run (budget %.0f ms)\n",
        photo_count, std::filesystem::file_size(page), page_median, page_median / workbook_median,
        workbook_median, page_budget_milliseconds);
    return median < budget_milliseconds && page_median < page_budget_milliseconds ? 0 : 1;
}
