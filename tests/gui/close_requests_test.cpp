// Close requests from a window manager to the built program: one made while a job runs or waits
// takes effect once the job has ended, and one made while the credentials dialog waits takes the
// dialog along. A job's picture part way becomes docs/screenshot-job.png.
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

// The window manager's close button pressed while START's job shows its warning: Qt drops
// the request for a window a modal box blocks, yet it must take effect once the job is over.
TEST_F(close_requests, close_requested_during_a_job_takes_effect_when_the_job_ends)
{
    ASSERT_NO_FATAL_FAILURE(start(built_program));
    // With no credentials stored, the job shows its warning and waits for it to be dismissed.
    click_window_at(300, 525);
    const auto warning = wait_for_mapped_window(watch, "API Credentials", 20s);
    ASSERT_TRUE(warning) << read_standard_error(program);
    request_window_close(watch, *window);
    EXPECT_FALSE(wait_for_exit(program, 500ms)) << "closed while the job was still running";
    EXPECT_TRUE(wait_for_mapped_window(watch, "Vantrelle", 0ms));

    request_window_close(watch, *warning);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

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

// The window repaints its progress while the job runs, and a close request made meanwhile
// waits for the job's end. The picture becomes docs/screenshot-job.png.
TEST_F(close_requests, shows_progress_during_a_job_and_closes_once_it_has_ended)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr));
    click_window_at(175, 387);
    type_text("lighthouse");
    click_window_at(425, 387);
    type_text("6");
    click_window_at(300, 525);
    ASSERT_TRUE(wait_for_progress(0.3, 0.7, 30s)) << read_standard_error(program);
    const QImage screenshot = capture_window(watch, *window);
    screenshot.save(QString::fromStdString(JOB_SCREENSHOT_OUTPUT));
    expect_job_picture(screenshot);

    request_window_close(watch, *window);
    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    EXPECT_FALSE(wait_for_exit(program, 0ms)) << "closed while the job was still running";
    request_window_close(watch, *complete);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

TEST_F(close_requests, committed_job_screenshot_shows_a_job_part_way)
{
    const QImage screenshot(QString::fromStdString(COMMITTED_JOB_SCREENSHOT));
    ASSERT_FALSE(screenshot.isNull()) << COMMITTED_JOB_SCREENSHOT;
    expect_job_picture(screenshot.convertToFormat(QImage::Format_RGB32));
}

}
