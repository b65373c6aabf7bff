// Times the closing stage of a job of 500 photos: the workbook written, checked and renamed, and
// the credits page beside it, with the workbook alone as the page's reference. Then the page of
// 500 photos whose every text is as long as a cell keeps, against the ordinary page: its size,
// its time, and the memory its writing takes beyond the rows it is given.
#include "core/disk/cell_text.h"
#include "core/disk/credits_page.h"
#include "core/disk/details_workbook.h"
#include "core/job/download_job.h"
#include "core/platform/memory_use.h"

#include "support/test_environment.h"
#include "support/test_rows.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int photos_per_bench = 500;
constexpr int run_count = 25;
constexpr double budget_milliseconds = 100;
constexpr double page_budget_milliseconds = 30;
// Each text of a reply 32,774 characters of '"', which the job keeps as much of as a cell holds
// and the page escapes as six bytes each.
constexpr std::size_t long_text_characters = 32774;
constexpr double long_page_goal_mb = 20;
constexpr double long_page_memory_goal_mb = 100;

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

// A row as the job keeps it for a reply whose every text is long_text_characters of '"'.
detail_row make_long_text_row(int position)
{
    const std::string quotes(long_text_characters, '"');
    detail_row row = make_flickr_sized_row(position);
    for (std::string* text : { &row.user_name, &row.full_name, &row.title, &row.description,
             &row.photo_tags, &row.embed_code })
        *text = cut_to_cell_source(quotes);
    row.flickr_url = cut_to_cell_source("https://www.flickr.com/photos/" + quotes);
    row.user_url = cut_to_cell_source("https://www.flickr.com/people/" + quotes);
    return row;
}

// A figure of this process from /proc/self/status, such as VmRSS or VmHWM, in megabytes.
double read_memory_mb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

struct long_page_figures {
    double milliseconds = 0;
    double rows_mb = 0;
    // The peak resident memory while the page was written, above what the rows held before.
    double added_peak_mb = 0;
};

// Written in a child of its own, so that its memory is measured apart from the runs above.
long_page_figures measure_long_text_page(const std::filesystem::path& page)
{
    int figures_pipe[2];
    if (::pipe(figures_pipe) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(figures_pipe[0]);
        return_large_blocks_when_freed();
        const double empty_mb = read_memory_mb("VmRSS");
        std::vector<detail_row> rows;
        for (int position = 1; position <= photos_per_bench; ++position)
            rows.push_back(make_long_text_row(position));
        // Sets the high-water mark to the memory held now, the rows included.
        std::ofstream("/proc/self/clear_refs") << "5";
        const double before_mb = read_memory_mb("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        write_credits_page("cats", rows, {}, page);
        const std::chrono::duration<double, std::milli> took
            = std::chrono::steady_clock::now() - start;
        const long_page_figures figures { took.count(), before_mb - empty_mb,
            read_memory_mb("VmHWM") - before_mb };
        const bool written = ::write(figures_pipe[1], &figures, sizeof figures) == sizeof figures;
        ::_exit(written ? 0 : 1);
    }
    ::close(figures_pipe[1]);
    long_page_figures figures;
    const bool read = ::read(figures_pipe[0], &figures, sizeof figures) == sizeof figures;
    ::close(figures_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the page of long texts was not written");
    return figures;
}

// The page of long texts beside the ordinary page of the same number of photos from this run.
bool report_long_text_page(
    const std::filesystem::path& page, double page_median, std::uintmax_t page_bytes)
{
    const long_page_figures figures = measure_long_text_page(page);
    const double megabytes = static_cast<double>(std::filesystem::file_size(page)) / 1e6;
    const bool small = megabytes <= long_page_goal_mb;
    const bool lean = figures.added_peak_mb <= long_page_memory_goal_mb;
    std::printf("credits page of %d photos with every text %zu characters of '\"': %.1f MB (%.1f "
                "times the ordinary page; goal %.0f MB), %.0f ms (%.1f times its median), peak "
                "memory %.1f MB above its rows' %.1f MB (%.2f times them; goal %.0f MB)\n",
        photos_per_bench, long_text_characters, megabytes,
        megabytes * 1e6 / static_cast<double>(page_bytes), long_page_goal_mb, figures.milliseconds,
        figures.milliseconds / page_median, figures.added_peak_mb, figures.rows_mb,
        figures.added_peak_mb / figures.rows_mb, long_page_memory_goal_mb);
    std::printf("  premise: page <= %.0f MB %s, page writing's peak memory <= %.0f MB %s\n",
        long_page_goal_mb, small ? "held" : "FAILED", long_page_memory_goal_mb,
        lean ? "held" : "FAILED");
    return small && lean;
}

}

int main()
{
    scoped_working_directory directory;
    job_outcome photos;
    photos.base_path = std::filesystem::path("downloaded_images") / "cats";
    photos.request = { "cats", std::to_string(photos_per_bench) };
    photos.term_on_disk = "cats";
    photos.result_count = photos_per_bench;
    for (int position = 1; position <= photos_per_bench; ++position)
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
        photos_per_bench, bytes, median, milliseconds.back(), run_count, budget_milliseconds);

    // The page and the workbook alone, run by turns so that both meet the same machine.
    const std::filesystem::path page = build_credits_page_path(photos.base_path, "cats");
    const std::filesystem::path workbook = photos.base_path / "cats_details.xlsx";
    double page_median = time_median([&] {
        write_credits_page(photos.request.query, photos.image_details, photos.saved_files, page);
    });
    double workbook_median
        = time_median([&] { write_details_workbook(photos.image_details, workbook); });
    std::printf("credits page of %d photos (%ju bytes): median %.1f ms, %.2f times the workbook "
                "alone (median %.1f ms) in the same run (budget %.0f ms)\n",
        photos_per_bench, std::filesystem::file_size(page), page_median,
        page_median / workbook_median, workbook_median, page_budget_milliseconds);
    const bool long_page_held = report_long_text_page(
        photos.base_path / "long_credits.html", page_median, std::filesystem::file_size(page));
    return median < budget_milliseconds && page_median < page_budget_milliseconds && long_page_held
        ? 0
        : 1;
}
