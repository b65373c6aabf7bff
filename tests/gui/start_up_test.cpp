// Start-up seen from outside: the built program's window and log, its exit on a close request
// and past a SIGPIPE, a start-up that fails, the command line, where it finds its resources and
// its home folder, its progress lines on a pipe, and a job started with both choices set by
// keyboard. The window with its choices set becomes docs/screenshot-choices.png.
#include "gui/started_program.h"
#include "core/platform/sqlite_files.h"
#include "core/flickr/licences.h"

#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class start_up : public program_under_x11 { };

// Beside the window's other screenshots, here and in docs/.
const fs::path choices_screenshot
    = fs::path(SCREENSHOT_OUTPUT).parent_path() / "screenshot-choices.png";
const fs::path committed_choices_screenshot
    = fs::path(COMMITTED_SCREENSHOT).parent_path() / "screenshot-choices.png";
// The licence box's list open, over START.
const fs::path open_list_screenshot
    = fs::path(SCREENSHOT_OUTPUT).parent_path() / "screenshot-open-list.png";

// The licence and image size boxes, and the window as ever around them.
const QRect licence_box(100, 453, 150, 25);
const QRect size_box(350, 453, 150, 25);

void expect_choices_picture(const QImage& picture)
{
    expect_window_picture(picture);
    for (const QRect& box : { licence_box, size_box })
        expect_pixel(picture, box.center().x(), box.bottom() - 7, QColor("white"), 8);
}

// A copy of the program with no resources installed beside it.
fs::path copy_program_alone(const fs::path& folder)
{
    const fs::path copy = make_folder(folder / "bin") / "vantrelle";
    fs::copy_file(built_program, copy);
    return copy;
}

std::string read_exec_line(const fs::path& desktop_entry)
{
    std::ifstream stream(desktop_entry);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
    return {};
}

TEST_F(start_up, shows_the_window_creates_the_log_and_exits_on_close_request)
{
    ASSERT_NO_FATAL_FAILURE(start(built_program));
    const window_geometry size = read_window_geometry(watch, *window);
    EXPECT_EQ(size.width, 600);
    EXPECT_EQ(size.height, 800);
    EXPECT_TRUE(fs::is_regular_file(folder / "download_errors.log"));

    const QImage screenshot = capture_window(watch, *window);
    screenshot.save(QString::fromStdString(SCREENSHOT_OUTPUT));
    expect_window_picture(screenshot);

    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

// A peer that closes a TLS connection while a request is being written raises SIGPIPE, which
// libcurl leaves the program to ignore; the program must outlive it.
TEST_F(start_up, outlives_a_sigpipe_and_still_closes_normally)
{
    ASSERT_NO_FATAL_FAILURE(start(built_program));
    ASSERT_EQ(::kill(program.pid, SIGPIPE), 0);
    std::this_thread::sleep_for(200ms);
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

TEST_F(start_up, committed_screenshot_shows_the_window_as_it_is)
{
    const QImage screenshot(QString::fromStdString(COMMITTED_SCREENSHOT));
    ASSERT_FALSE(screenshot.isNull()) << COMMITTED_SCREENSHOT;
    expect_window_picture(screenshot.convertToFormat(QImage::Format_RGB32));
}

// "Commercial use allowed" and "1024 px" chosen by keyboard alone, from the second field, and a
// job run with them to its end.
TEST_F(start_up, job_runs_with_both_choices_set_by_keyboard)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr));
    click_window_at(175, 387);
    type_text("lighthouse");
    click_window_at(425, 387);
    type_text("6");
    const QImage before = capture_window(watch, *window);
    press_keys("Tab Down Down Tab Down Down Down");
    // The key presses reach the program through the X server; give it a moment to repaint.
    std::this_thread::sleep_for(300ms);
    const QImage screenshot = capture_window(watch, *window);
    screenshot.save(QString::fromStdString(choices_screenshot.string()));
    expect_choices_picture(screenshot);
    for (const QRect& box : { licence_box, size_box })
        EXPECT_NE(screenshot.copy(box), before.copy(box)) << "a box kept its first entry";

    click_window_at(300, 525);
    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    EXPECT_TRUE(fs::exists(folder / "downloaded_images" / "lighthouse" / "lighthouse_6.jpg"));
    // The fake's photos are 2048 x 1536, so the 1024-pixel size was listed and fetched.
    EXPECT_EQ(
        QImage(QString::fromStdString(
                   (folder / "downloaded_images" / "lighthouse" / "lighthouse_6.jpg").string()))
            .size(),
        QSize(1024, 768));
    request_window_close(watch, *complete);
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
    const std::string searches = read_whole_file(folder / "fake_searches.txt");
    EXPECT_NE(searches.find("license=4,5,6,7,8,9,10,11,12,13\n"), std::string::npos) << searches;
    EXPECT_NE(searches.find("extras=license,url_z,url_c,url_l\n"), std::string::npos) << searches;
    EXPECT_NE(searches.find("text=lighthouse\n"), std::string::npos) << searches;
}

// The choices a job started with come back at the next start of the program, and a stored value
// this version doesn't know starts at its default with a line that says so.
TEST_F(start_up, choices_of_the_last_job_come_back_at_the_next_start)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr));
    click_window_at(425, 387);
    type_text("6");
    press_keys("Tab Down Down Tab Down Down Down");
    click_window_at(300, 525);
    auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    request_window_close(watch, *complete);
    request_window_close(watch, *window);
    ASSERT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);

    {
        const database_handle store
            = open_database_file(folder / "db" / "license.db", SQLITE_OPEN_READWRITE);
        execute(store.get(), "UPDATE search_choices SET value = 'sideways' WHERE name = 'order'");
    }
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr, true));
    EXPECT_EQ(read_output_line(program, 20s),
        std::optional<std::string>("The remembered choice order holds \"sideways\", which this "
                                   "version does not know; it starts at its default."));
    // The boxes are left as restored; the number is typed again, as it is not kept.
    click_window_at(425, 387);
    type_text("6");
    click_window_at(300, 525);
    complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    request_window_close(watch, *complete);
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
    const std::string searches = read_whole_file(folder / "fake_searches.txt");
    EXPECT_NE(searches.find("license=4,5,6,7,8,9,10,11,12,13\n"), std::string::npos) << searches;
    EXPECT_NE(searches.find("extras=license,url_z,url_c,url_l\n"), std::string::npos) << searches;
    EXPECT_NE(searches.find("sort=relevance\n"), std::string::npos) << searches;
}

// START's tinted pixels within its own rectangle.
int count_start_tinted(const QImage& picture)
{
    int tinted = 0;
    for (int y = 514; y < 536; ++y)
        for (int x = 227; x < 373; ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            tinted += std::abs(pixel.hsvHue() - QColor("#35CDFF").hsvHue()) <= 6
                && pixel.hsvSaturation() > 80;
        }
    return tinted;
}

// A list closed with Escape or Enter leaves the focus, and its ring, on its box, where Down goes on
// changing the choice: Tab to the licence box, Alt+Down, Escape, Down, then Alt+Down, Down,
// Return, Down, leave it two entries further on.
TEST_F(start_up, a_closed_list_leaves_the_focus_on_its_box)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr));
    click_window_at(175, 387);
    type_text("lighthouse");
    click_window_at(425, 387);
    type_text("6");
    const int start_closed = count_start_tinted(capture_window(watch, *window));
    press_keys("Tab alt+Down");
    std::this_thread::sleep_for(300ms);
    // The open list reaches over START and lies above it.
    const QImage open_list = capture_window(watch, *window);
    open_list.save(QString::fromStdString(open_list_screenshot.string()));
    EXPECT_LT(count_start_tinted(open_list), start_closed * 4 / 5)
        << "START shows through the list";
    press_keys("Escape");
    std::this_thread::sleep_for(300ms);
    press_keys("Down");
    std::this_thread::sleep_for(300ms);
    const QImage ringed = capture_window(watch, *window);
    // The ring, white on the gradient, two pixels out from the box's left edge.
    EXPECT_GT(ringed.pixelColor(97, 465).lightness(), 200) << "the box lost its focus ring";
    press_keys("alt+Down");
    std::this_thread::sleep_for(300ms);
    press_keys("Down Return");
    std::this_thread::sleep_for(300ms);
    press_keys("Down");
    std::this_thread::sleep_for(300ms);

    click_window_at(300, 525);
    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    request_window_close(watch, *complete);
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
    const std::string searches = read_whole_file(folder / "fake_searches.txt");
    EXPECT_NE(searches.find(
                  "license=" + list_licence_ids(licence_choice::commercial_use_and_changes) + "\n"),
        std::string::npos)
        << searches;
}

TEST_F(start_up, committed_choices_screenshot_shows_the_window_with_its_choices)
{
    const QImage screenshot(QString::fromStdString(committed_choices_screenshot.string()));
    ASSERT_FALSE(screenshot.isNull()) << committed_choices_screenshot;
    expect_choices_picture(screenshot.convertToFormat(QImage::Format_RGB32));
}

struct failed_start {
    const char* name;
    // Prepares the folder and returns the program to start there.
    fs::path (*prepare)(const fs::path& folder);
    bool without_display;
    const char* message_part;
};

const failed_start failed_starts[] = {
    { "log that can't be opened",
        [](const fs::path& folder) {
            fs::create_directory(folder / "download_errors.log");
            return built_program;
        },
        false, "download_errors.log" },
    { "logo missing", [](const fs::path& folder) { return copy_program_alone(folder); }, false,
        "tarnwick-transparent.png" },
    { "no display", [](const fs::path&) { return built_program; }, true, "display" },
};

TEST_F(start_up, failed_start_up_exits_with_a_message_and_shows_no_window)
{
    int case_number = 0;
    for (const failed_start& failure : failed_starts) {
        SCOPED_TRACE(failure.name);
        const fs::path case_folder = make_folder(sandbox.path() / std::to_string(++case_number));
        auto environment = use_display(server);
        if (failure.without_display)
            environment["DISPLAY"] = "";
        child_process child = start_program(failure.prepare(case_folder), case_folder, environment);

        const auto status = wait_for_exit(child, 20s);
        stop_program(child);
        ASSERT_TRUE(status) << "still running";
        EXPECT_NE(*status, 0);
        EXPECT_NE(read_standard_error(child).find(failure.message_part), std::string::npos)
            << read_standard_error(child);
        read_pending_events(watch);
        EXPECT_EQ(watch.mapped_window_count, 0);
    }
}

struct command_line_run {
    const char* name;
    std::vector<std::string> arguments;
    int exit_status;
    // What each stream must contain; a stream with no parts must stay empty.
    std::vector<std::string> output_parts;
    std::vector<std::string> error_parts;
};

const std::string usage_start = "Usage: vantrelle ";

const command_line_run command_line_runs[] = {
    { "version", { "--version" }, 0, { std::string("vantrelle ") + PROJECT_VERSION + "\n" }, {} },
    { "help", { "--help" }, 0,
        { usage_start, "db/license.db", "downloaded_images/<term>/<term>_details.xlsx",
            "downloaded_images/<term>/<term>_credits.html", "download_errors.log",
            "https://kestovar.com/s/flickr-api-key", "https://kestovar.com/s/vantrelle" },
        {} },
    { "unknown option", { "--bogus" }, 2, {}, { "'--bogus'", usage_start } },
    { "word after a Qt option", { "-display", ":0", "cats" }, 2, {}, { "'cats'", usage_start } },
    { "Qt option without its value", { "-platform" }, 2, {}, { "needs a value", usage_start } },
};

void expect_stream(const std::string& text, const std::vector<std::string>& parts)
{
    if (parts.empty()) {
        EXPECT_EQ(text, "");
    }
    for (const std::string& part : parts)
        EXPECT_NE(text.find(part), std::string::npos) << part << " in:\n" << text;
}

// --help, --version and a refused command line print, exit, and leave no window or file.
TEST_F(start_up, command_line_without_a_window_prints_and_exits_before_opening_anything)
{
    int case_number = 0;
    for (const command_line_run& run : command_line_runs) {
        SCOPED_TRACE(run.name);
        const fs::path case_folder = make_folder(sandbox.path() / std::to_string(++case_number));
        child_process child
            = start_program(built_program, case_folder, use_display(server), run.arguments);

        const auto status = wait_for_exit(child, 20s);
        stop_program(child);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, run.exit_status) << read_standard_error(child);
        expect_stream(read_standard_output(child), run.output_parts);
        expect_stream(read_standard_error(child), run.error_parts);
        EXPECT_TRUE(fs::is_empty(case_folder)) << "the child made a file";
        read_pending_events(watch);
        EXPECT_EQ(watch.mapped_window_count, 0);
    }
}

// Runs the program until its window is mapped, then closes it as a window manager would.
void expect_window_until_closed(x11_watch& watch, child_process program)
{
    const auto window = wait_for_mapped_window(watch, "Vantrelle", 20s);
    EXPECT_TRUE(window) << read_standard_error(program);
    if (window)
        request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
    stop_program(program);
}

TEST_F(start_up, installed_program_started_from_the_desktop_entry_lives_in_its_home_folder)
{
    const fs::path root = sandbox.path() / "root";
    const std::string install = "DESTDIR='" + root.string() + "' '" + CMAKE_COMMAND
        + "' --install '" + PROJECT_BINARY_DIR + "' > /dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    const std::string exec_line
        = read_exec_line(root / fs::path(INSTALLED_DESKTOP_ENTRY).relative_path());
    ASSERT_FALSE(exec_line.empty());
    const fs::path launcher = root / fs::path(exec_line).relative_path();
    const fs::path home = make_folder(sandbox.path() / "home");
    const fs::path elsewhere = make_folder(sandbox.path() / "elsewhere");

    auto environment = use_display(server);
    environment["HOME"] = home.string();
    expect_window_until_closed(watch, start_program(launcher, elsewhere, environment));
    EXPECT_TRUE(fs::is_regular_file(home / "Vantrelle" / "download_errors.log"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(start_up, program_without_installed_resources_uses_the_working_directory)
{
    const fs::path lone_program = copy_program_alone(sandbox.path());
    fs::create_directory(folder / "assets");
    fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / "assets" / "tarnwick-transparent.png",
        folder / "assets" / "tarnwick-transparent.png");

    expect_window_until_closed(watch, start_program(lone_program, folder, use_display(server)));
}

// Qt's own options still reach Qt: here the display comes from -display alone.
TEST_F(start_up, qt_option_on_the_command_line_reaches_qt)
{
    auto environment = use_display(server);
    environment["DISPLAY"] = "";
    expect_window_until_closed(watch,
        start_program(built_program, folder, environment, { "-display", server.display_name() }));
}

// The program with its standard output on a pipe, as a launcher, `| tee` or the journal reads
// it: each progress line reaches the pipe as it is printed, not when the program exits.
TEST_F(start_up, progress_lines_come_through_a_pipe_while_the_job_runs)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr, true));
    click_window_at(425, 387);
    type_text("6");
    click_window_at(300, 525);
    EXPECT_EQ(read_output_line(program, 20s), std::optional<std::string>("Downloading images..."))
        << read_standard_error(program);
    EXPECT_EQ(read_output_line(program, 20s), std::optional<std::string>("Downloading Image - 1"));
    EXPECT_FALSE(wait_for_mapped_window(watch, "Download Complete", 0ms))
        << "the job had ended before its first lines came through";

    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    request_window_close(watch, *complete);
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

}
