// STOP in the built program on a slow fake: pressed, or Escape, part way through a job, it ends
// the job with the photos saved so far credited, every call counted, and no partial file.
#include "gui/started_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class stop_button : public program_under_x11 { };

// Two jobs in one run: "cats" stopped by a click on STOP, "dogs" by Escape. Each leaves its
// folder, workbook and page agreeing on what it saved, and the ledger every call the fake saw.
TEST_F(stop_button, stop_and_escape_end_a_job_with_what_it_saved)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr, false,
        { { "FAKE_FLICKR_PHOTOS", "60" }, { "FAKE_FLICKR_TRANSFERS", "16" } }));
    struct stop_case {
        std::string term;
        std::function<void()> stop;
    };
    const stop_case cases[] = {
        { "cats", [this] { click_window_at(300, 525); } },
        { "dogs", [this] { press_keys("Escape"); } },
    };
    for (const stop_case& job : cases) {
        SCOPED_TRACE(job.term);
        click_window_at(175, 387);
        press_keys("ctrl+a BackSpace");
        type_text(job.term);
        click_window_at(425, 387);
        press_keys("ctrl+a BackSpace");
        type_text("60");
        click_window_at(300, 525);
        ASSERT_TRUE(wait_for_progress(0.05, 0.8, 30s)) << read_standard_error(program);
        job.stop();
        // The bar goes as the job ends, and no box opens.
        ASSERT_TRUE(wait_for_progress(0, 0, 5s)) << "the job did not stop";
        EXPECT_FALSE(wait_for_mapped_window(watch, "Download Complete", 500ms));
    }
    request_window_close(watch, *window);
    ASSERT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);

    for (const stop_case& job : cases) {
        SCOPED_TRACE(job.term);
        const std::size_t saved
            = expect_saved_exactly(folder / "downloaded_images" / job.term, job.term);
        EXPECT_LT(saved, 60u) << "the job ran to its end";
        EXPECT_NE(read_standard_output(program).find("Stopped at your request: saved "
                      + std::to_string(saved) + " of 60 images in downloaded_images/" + job.term),
            std::string::npos);
    }
    expect_every_call_counted(folder);
}

}
