// The built program in a private Xvfb server, seen from outside as a window manager sees it.
#include "gui/x11_session.h"

#include "gui/gradient.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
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

const fs::path built_program = VANTRELLE_PROGRAM;
const fs::path program_on_fake_flickr = PROGRAM_ON_FAKE_FLICKR;

std::map<std::string, std::string> use_display(const xvfb_server& server)
{
    return { { "DISPLAY", server.display_name() }, { "QT_QPA_PLATFORM", "xcb" },
        { "WAYLAND_DISPLAY", "" } };
}

fs::path make_folder(const fs::path& path)
{
    fs::create_directories(path);
    return path;
}

// A copy of the program with no resources installed beside it.
fs::path copy_program_alone(const fs::path& folder)
{
    const fs::path copy = make_folder(folder / "bin") / "vantrelle";
    fs::copy_file(built_program, copy);
    return copy;
}

void expect_pixel(const QImage& image, int x, int y, QColor expected, int tolerance = 0)
{
    const QColor actual = image.pixelColor(x, y);
    EXPECT_NEAR(actual.red(), expected.red(), tolerance) << "at (" << x << ", " << y << ")";
    EXPECT_NEAR(actual.green(), expected.green(), tolerance) << "at (" << x << ", " << y << ")";
    EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << "at (" << x << ", " << y << ")";
}

// START keeps the platform's button look, which shades its colour: the hue stays.
void expect_tinted_like(const QImage& image, int x, int y, QColor tint)
{
    const QColor actual = image.pixelColor(x, y);
    EXPECT_NEAR(actual.hsvHue(), tint.hsvHue(), 6) << "at (" << x << ", " << y << ")";
    EXPECT_GT(actual.hsvSaturation(), 80) << "at (" << x << ", " << y << ")";
}

// The window's picture as it should look: gradient rows away from every item, START's colour,
// and the logo drawn with its transparency, so that the gradient shows through it.
void expect_window_picture(const QImage& picture)
{
    ASSERT_EQ(picture.size(), QSize(600, 800));
    for (int x : { 20, 580 }) {
        expect_pixel(picture, x, 0, QColor(235, 235, 255));
        expect_pixel(picture, x, 400, QColor(117, 121, 139));
        expect_pixel(picture, x, 799, QColor(0, 8, 24));
    }
    expect_tinted_like(picture, 235, 525, QColor("#35CDFF"));
    const QImage gradient = create_gradient({ 235, 235, 255 }, { 0, 8, 24 }, 600, 800);
    // The logo's corner and the hollow of its ring are transparent; the ring itself is not.
    expect_pixel(picture, 181, 81, gradient.pixelColor(181, 81));
    expect_pixel(picture, 300, 97, gradient.pixelColor(300, 97));
    expect_pixel(picture, 300, 86, QColor(0, 8, 24), 40);
}

// The share of the progress bar's width filled with START's colour, along its middle row.
double measure_bar_fill(const QImage& picture)
{
    int filled = 0;
    for (int x = 150; x < 450; ++x) {
        const QColor pixel = picture.pixelColor(x, 615);
        filled += std::abs(pixel.hsvHue() - QColor("#35CDFF").hsvHue()) <= 6
            && pixel.hsvSaturation() > 80;
    }
    return filled / 300.0;
}

// A picture of the window mid-job: the window as ever, the bar part way, white text on the
// status line, and the gradient untouched above and below the status band.
void expect_job_picture(const QImage& picture)
{
    expect_window_picture(picture);
    const double fill = measure_bar_fill(picture);
    EXPECT_GT(fill, 0.05);
    EXPECT_LT(fill, 0.95);
    int white_pixels = 0;
    for (int y = 562; y < 582; ++y)
        for (int x = 20; x < 580; ++x)
            white_pixels += picture.pixelColor(x, y).lightness() > 200;
    EXPECT_GT(white_pixels, 40) << "no text on the status line";
    const QImage gradient = create_gradient({ 235, 235, 255 }, { 0, 8, 24 }, 600, 800);
    for (int y : { 545, 630, 700, 755 })
        for (int x = 20; x < 580; x += 7)
            expect_pixel(picture, x, y, gradient.pixelColor(x, y));
}

std::string read_exec_line(const fs::path& desktop_entry)
{
    std::ifstream stream(desktop_entry);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
    return {};
}

// The built program started in an empty folder of its own, under a private X server, with
// its window mapped.
class started_program : public ::testing::Test {
protected:
    virtual fs::path program_to_start() const { return built_program; }

    void SetUp() override
    {
        program = start_program(program_to_start(), folder, use_display(server));
        window = wait_for_mapped_window(watch, "Vantrelle", 20s);
        ASSERT_TRUE(window) << read_standard_error(program);
    }

    void TearDown() override { stop_program(program); }

    // A click as a user makes it, at a point of the main window.
    void click_window_at(int x, int y)
    {
        const std::string click = "DISPLAY=" + server.display_name()
            + " xdotool mousemove --window " + std::to_string(*window) + " " + std::to_string(x)
            + " " + std::to_string(y) + " click 1";
        ASSERT_EQ(std::system(click.c_str()), 0);
    }

    // Typed as a user types, into whatever has the focus.
    void type_text(const std::string& text)
    {
        const std::string type
            = "DISPLAY=" + server.display_name() + " xdotool type --delay 20 '" + text + "'";
        ASSERT_EQ(std::system(type.c_str()), 0);
    }

    scoped_working_directory sandbox;
    const fs::path folder = make_folder(sandbox.path() / "run");
    xvfb_server server;
    x11_watch watch = open_x11_watch(server.display_name());
    child_process program;
    std::optional<x_window> window;
};

TEST_F(started_program, shows_the_window_creates_the_log_and_exits_on_close_request)
{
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
TEST_F(started_program, outlives_a_sigpipe_and_still_closes_normally)
{
    ASSERT_EQ(::kill(program.pid, SIGPIPE), 0);
    std::this_thread::sleep_for(200ms);
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

TEST(real_window, committed_screenshot_shows_the_window_as_it_is)
{
    const QImage screenshot(QString::fromStdString(COMMITTED_SCREENSHOT));
    ASSERT_FALSE(screenshot.isNull()) << COMMITTED_SCREENSHOT;
    expect_window_picture(screenshot.convertToFormat(QImage::Format_RGB32));
}

// The window manager's close button pressed while START's job shows its warning: Qt drops
// the request for a window a modal box blocks, yet it must take effect once the job is over.
TEST_F(started_program, close_requested_during_a_job_takes_effect_when_the_job_ends)
{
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
TEST_F(started_program, credentials_dialog_closes_with_the_main_window)
{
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

// The program on a slow fake Flickr with a pair stored: START's job takes a few seconds.
class started_on_fake_flickr : public started_program {
protected:
    fs::path program_to_start() const override { return program_on_fake_flickr; }

    // Waits until the bar shows the job part way; false when the time runs out.
    bool wait_for_progress(double least, double most, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const double fill = measure_bar_fill(grab_window(watch, *window));
            if (fill >= least && fill <= most)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// The window repaints its progress while the job runs, and a close request made meanwhile
// waits for the job's end. The picture becomes docs/screenshot-job.png.
TEST_F(started_on_fake_flickr, shows_progress_during_a_job_and_closes_once_it_has_ended)
{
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

// A click while the job runs is carried out once the job and its closing box are done.
TEST_F(started_on_fake_flickr, click_during_a_job_is_carried_out_after_it)
{
    click_window_at(300, 525);
    ASSERT_TRUE(wait_for_progress(0.05, 0.95, 30s)) << read_standard_error(program);
    click_window_at(300, 775);
    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    EXPECT_FALSE(wait_for_mapped_window(watch, "API Credentials", 0ms))
        << "Set Flickr Key ran during the job";

    request_window_close(watch, *complete);
    EXPECT_TRUE(wait_for_mapped_window(watch, "API Credentials", 10s))
        << "the click made during the job was lost";
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

// The same program with its standard output on a pipe, as a launcher, `| tee` or the journal
// reads it.
class piped_program_on_fake_flickr : public started_on_fake_flickr {
protected:
    void SetUp() override
    {
        program = start_program_with_output_pipe(program_to_start(), folder, use_display(server));
        window = wait_for_mapped_window(watch, "Vantrelle", 20s);
        ASSERT_TRUE(window) << read_standard_error(program);
    }
};

// Each progress line reaches the pipe as it is printed, not when the program exits.
TEST_F(piped_program_on_fake_flickr, progress_lines_come_through_a_pipe_while_the_job_runs)
{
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

TEST(real_window, committed_job_screenshot_shows_a_job_part_way)
{
    const QImage screenshot(QString::fromStdString(COMMITTED_JOB_SCREENSHOT));
    ASSERT_FALSE(screenshot.isNull()) << COMMITTED_JOB_SCREENSHOT;
    expect_job_picture(screenshot.convertToFormat(QImage::Format_RGB32));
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

TEST(real_window, failed_start_up_exits_with_a_message_and_shows_no_window)
{
    scoped_working_directory sandbox;
    xvfb_server server;
    x11_watch watch = open_x11_watch(server.display_name());
    int case_number = 0;
    for (const failed_start& start : failed_starts) {
        SCOPED_TRACE(start.name);
        const fs::path folder = make_folder(sandbox.path() / std::to_string(++case_number));
        auto environment = use_display(server);
        if (start.without_display)
            environment["DISPLAY"] = "";
        child_process program = start_program(start.prepare(folder), folder, environment);

        const auto status = wait_for_exit(program, 20s);
        stop_program(program);
        ASSERT_TRUE(status) << "still running";
        EXPECT_NE(*status, 0);
        EXPECT_NE(read_standard_error(program).find(start.message_part), std::string::npos)
            << read_standard_error(program);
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
            "download_errors.log", "https://kestovar.com/s/flickr-api-key",
            "https://kestovar.com/s/vantrelle" },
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
TEST(real_window, command_line_without_a_window_prints_and_exits_before_opening_anything)
{
    scoped_working_directory sandbox;
    xvfb_server server;
    x11_watch watch = open_x11_watch(server.display_name());
    int case_number = 0;
    for (const command_line_run& run : command_line_runs) {
        SCOPED_TRACE(run.name);
        const fs::path folder = make_folder(sandbox.path() / std::to_string(++case_number));
        child_process program
            = start_program(built_program, folder, use_display(server), run.arguments);

        const auto status = wait_for_exit(program, 20s);
        stop_program(program);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, run.exit_status) << read_standard_error(program);
        expect_stream(read_standard_output(program), run.output_parts);
        expect_stream(read_standard_error(program), run.error_parts);
        EXPECT_TRUE(fs::is_empty(folder)) << "the program made a file";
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

TEST(real_window, installed_program_started_from_the_desktop_entry_lives_in_its_home_folder)
{
    scoped_working_directory sandbox;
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

    xvfb_server server;
    x11_watch watch = open_x11_watch(server.display_name());
    auto environment = use_display(server);
    environment["HOME"] = home.string();
    expect_window_until_closed(watch, start_program(launcher, elsewhere, environment));
    EXPECT_TRUE(fs::is_regular_file(home / "Vantrelle" / "download_errors.log"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(real_window, program_without_installed_resources_uses_the_working_directory)
{
    scoped_working_directory sandbox;
    const fs::path program = copy_program_alone(sandbox.path());
    const fs::path folder = make_folder(sandbox.path() / "run");
    fs::create_directory(folder / "assets");
    fs::copy_file(fs::path(PROJECT_SOURCE_DIR) / "assets" / "tarnwick-transparent.png",
        folder / "assets" / "tarnwick-transparent.png");

    xvfb_server server;
    x11_watch watch = open_x11_watch(server.display_name());
    expect_window_until_closed(watch, start_program(program, folder, use_display(server)));
}

// Qt's own options still reach Qt: here the display comes from -display alone.
TEST(real_window, qt_option_on_the_command_line_reaches_qt)
{
    scoped_working_directory sandbox;
    const fs::path folder = make_folder(sandbox.path() / "run");
    xvfb_server server;
    x11_watch watch = open_x11_watch(server.display_name());
    auto environment = use_display(server);
    environment["DISPLAY"] = "";
    expect_window_until_closed(watch,
        start_program(built_program, folder, environment, { "-display", server.display_name() }));
}

}
