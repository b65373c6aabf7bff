// The built program in a private Xvfb server, seen from outside as a window manager sees it:
// the fixture that starts it, and the pictures its window should show.
#pragma once

#include "gui/x11_session.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

inline const std::filesystem::path built_program = VANTRELLE_PROGRAM;
// The program on a slow fake Flickr with a pair stored: START's job takes a few seconds.
inline const std::filesystem::path program_on_fake_flickr = PROGRAM_ON_FAKE_FLICKR;

std::map<std::string, std::string> use_display(const xvfb_server& server);

std::filesystem::path make_folder(const std::filesystem::path& path);

void expect_pixel(const QImage& image, int x, int y, QColor expected, int tolerance = 0);

// The window's picture as it should look: gradient rows away from every item, START's colour,
// and the logo drawn with its transparency, so that the gradient shows through it.
void expect_window_picture(const QImage& picture);

// The share of the progress bar's width filled with START's colour, along its middle row.
double measure_bar_fill(const QImage& picture);

// A picture of the window mid-job: the window as ever, the bar part way, white text on the
// status line, and the gradient untouched above and below the status band.
void expect_job_picture(const QImage& picture);

// The photo files in a job's folder, and the temporary files among them, by name.
std::set<std::string> list_photo_files(const std::filesystem::path& folder);

// After a job stopped part way, and the program's exit: the folder, the workbook and the page
// hold the same photos, with no partial file, and the ledger in folder's db/license.db holds at
// least the calls the fake saw. Returns the photos saved.
std::size_t expect_saved_exactly(const std::filesystem::path& folder, const std::string& term);
void expect_every_call_counted(const std::filesystem::path& folder);

// An empty folder of its own and a private X server watched from before anything starts; a
// test starts the program there when it needs it.
class program_under_x11 : public ::testing::Test {
protected:
    program_under_x11() = default;
    // On a screen of that size, as Xvfb's -screen option gives it.
    explicit program_under_x11(const std::string& screen)
        : server(screen)
    {
    }

    // Starts the program in folder, its standard output on a pipe when asked and with the
    // environment's changes, and waits for its window to be mapped.
    void start(const std::filesystem::path& program_file, bool output_on_pipe = false,
        const std::map<std::string, std::string>& environment = {});

    void TearDown() override { stop_program(program); }

    // A click as a user makes it, at a point of the main window.
    void click_window_at(int x, int y);

    // Typed as a user types, into whatever has the focus.
    void type_text(const std::string& text);

    // Keys pressed as a user presses them, named as xdotool names them ("Tab", "Down").
    void press_keys(const std::string& keys);

    // Waits until the bar shows the job part way; false when the time runs out.
    bool wait_for_progress(double least, double most, std::chrono::milliseconds timeout);

    scoped_working_directory sandbox;
    const std::filesystem::path folder = make_folder(sandbox.path() / "run");
    xvfb_server server;
    x11_watch watch = open_x11_watch(server.display_name());
    child_process program;
    std::optional<x_window> window;
};
