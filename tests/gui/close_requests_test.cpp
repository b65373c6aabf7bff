// Close requests from a window manager to the built program: one made while a job runs stops it
// and ends the program once the closing files are written, and one made while the credentials
// dialog waits takes the dialog along. A job's picture part way becomes docs/screenshot-job.png.
#include "gui/started_program.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <chrono>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class close_requests : public program_under_x11 { };

// The credentials dialog in a real window: its size, a picture of it, and closing the main
// window while it waits, which takes the dialog along and ends the program normally.
TEST_F(close_requests, credentials_dialog_closes_with_the_main_window)
{
    ASSERT_NO_FATAL_FAILURE(start(built_program));
    click_window_at(300, 775);
    const auto dialog = wait_for_mapped_window(watch, "API Credentials", 20s);
    ASSERT_TRUE(dialog) << read_standard_error(program);
    const window_geometry size = read_window_geometry(watch, *dialog);
    EXPECT_EQ(size.width, 300);
    EXPECT_EQ(size.height, 200);
    const QImage picture = capture_window(watch, *dialog);
    picture.save(QString::fromStdString(
        (fs::path(SCREENSHOT_OUTPUT).parent_path() / "dialog-screenshot.png").string()));

    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
    EXPECT_FALSE(fs::exists(folder / "db" / "license.db")) << "a closed dialog stored a pair";
}

// The window repaints its progress while the job runs. The window manager's close button
// pressed then, with 16 transfers in flight, stops the job: the program writes the workbook and
// the page of the photos saved and exits normally within 5 s, with no box, and a second press
// while it writes them loses nothing.
TEST_F(close_requests, close_requested_during_a_job_stops_it_and_ends_the_program)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr, false,
        { { "FAKE_FLICKR_PHOTOS", "300" }, { "FAKE_FLICKR_TRANSFERS", "16" } }));
    click_window_at(175, 387);
    type_text("lighthouse");
    click_window_at(425, 387);
    type_text("300");
    click_window_at(300, 525);
    ASSERT_TRUE(wait_for_progress(0.3, 0.7, 30s)) << read_standard_error(program);
    const QImage screenshot = capture_window(watch, *window);
    screenshot.save(QString::fromStdString(JOB_SCREENSHOT_OUTPUT));
    expect_job_picture(screenshot);

    request_window_close(watch, *window);
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 5s), 0) << read_standard_error(program);
    EXPECT_LT(
        expect_saved_exactly(folder / "downloaded_images" / "lighthouse", "lighthouse"), 300u);
    expect_every_call_counted(folder);
}

TEST_F(close_requests, committed_job_screenshot_shows_a_job_part_way)
{
    const QImage screenshot(QString::fromStdString(COMMITTED_JOB_SCREENSHOT));
    ASSERT_FALSE(screenshot.isNull()) << COMMITTED_JOB_SCREENSHOT;
    expect_job_picture(screenshot.convertToFormat(QImage::Format_RGB32));
}

}
