/*
 * Starts the built program on a private X server, works it with xdotool clicks and keys, and
 * judges it from outside, by its window's pixels and by what it leaves on disk. A test calls start
 * first, because the clicks and the wait for progress use the window it finds. The picture checks
 * assume a 600 by 800 window and compare points against a freshly made gradient. The folder and
 * ledger checks read files the program writes, so they belong after its exit.
 */
#include "gui/started_program.h"

#include "gui/gradient.h"
#include "core/platform/c_handles.h"
#include "support/workbook_reader.h"

#include <sqlite3.h>

#include <QString>

#include <cmath>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// START keeps the platform's button look, which shades its colour: the hue stays.
void expect_tinted_like(const QImage& image, int x, int y, QColor tint)
{
    const QColor actual = image.pixelColor(x, y);
    EXPECT_NEAR(actual.hsvHue(), tint.hsvHue(), 6) << "at (" << x << ", " << y << ")";
    // Hue means little in a near-grey pixel, so the colour must be strong as well.
    EXPECT_GT(actual.hsvSaturation(), 80) << "at (" << x << ", " << y << ")";
}

}

std::map<std::string, std::string> use_display(const xvfb_server& server)
{
    // The empty WAYLAND_DISPLAY removes the variable, and xcb makes Qt draw through the X server
    // even when the tests run in a Wayland session.
    return { { "DISPLAY", server.display_name() }, { "QT_QPA_PLATFORM", "xcb" },
        { "WAYLAND_DISPLAY", "" } };
}

fs::path make_folder(const fs::path& path)
{
    fs::create_directories(path);
    return path;
}

void expect_pixel(const QImage& image, int x, int y, QColor expected, int tolerance)
{
    const QColor actual = image.pixelColor(x, y);
    EXPECT_NEAR(actual.red(), expected.red(), tolerance) << "at (" << x << ", " << y << ")";
    EXPECT_NEAR(actual.green(), expected.green(), tolerance) << "at (" << x << ", " << y << ")";
    EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << "at (" << x << ", " << y << ")";
}

void expect_window_picture(const QImage& picture)
{
    ASSERT_EQ(picture.size(), QSize(600, 800));
    for (int x : { 20, 580 }) {
        expect_pixel(picture, x, 0, QColor(235, 235, 255));
        // Row 400 is 400/799 of the way down: red is 235 - 235 * 400 / 799, about 117.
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

// Counts matching pixels over the 300 columns from 150 to 449, so 150 matches give 0.5. The
// gradient at this row has a hue near 224 against the tint's 195 or so, so a row without a bar
// gives exactly 0.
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

void expect_job_picture(const QImage& picture)
{
    expect_window_picture(picture);
    const double fill = measure_bar_fill(picture);
    EXPECT_GT(fill, 0.05);
    EXPECT_LT(fill, 0.95);
    int white_pixels = 0;
    // The gradient on these rows is far below lightness 200, so it is not counted as text.
    for (int y = 562; y < 582; ++y)
        for (int x = 20; x < 580; ++x)
            white_pixels += picture.pixelColor(x, y).lightness() > 200;
    EXPECT_GT(white_pixels, 40) << "no text on the status line";
    const QImage gradient = create_gradient({ 235, 235, 255 }, { 0, 8, 24 }, 600, 800);
    for (int y : { 545, 630, 700, 755 })
        for (int x = 20; x < 580; x += 7)
            expect_pixel(picture, x, y, gradient.pixelColor(x, y));
}

std::set<std::string> list_photo_files(const fs::path& folder)
{
    std::set<std::string> photos;
    // Dot names are the temporary files: taking them in makes a leftover one break the comparison
    // with the credited names.
    for (const std::string& name : list_files(folder))
        if (name.ends_with(".jpg") || name.starts_with("."))
            photos.insert(name);
    return photos;
}

std::size_t expect_saved_exactly(const fs::path& folder, const std::string& term)
{
    const std::set<std::string> photos = list_photo_files(folder);
    const nlohmann::json rows = read_workbook(folder / (term + "_details.xlsx"))["rows"];
    std::set<std::string> credited;
    // Row 0 is skipped; the photo's name is the second element of a row's first cell.
    for (std::size_t row = 1; row < rows.size(); ++row)
        credited.insert(rows[row][0][1].get<std::string>());
    EXPECT_EQ(photos, credited) << "a photo without its row, or a partial file";
    const std::string page = read_whole_file(folder / (term + "_credits.html"));
    for (const std::string& name : credited)
        EXPECT_NE(page.find(name), std::string::npos) << name << " is not on the page";
    // Relies on photos numbered from 1 without gaps: with 12 credited, number 13 must not appear.
    EXPECT_EQ(
        page.find(term + "_" + std::to_string(credited.size() + 1) + ".jpg"), std::string::npos);
    return credited.size();
}

void expect_every_call_counted(const fs::path& folder)
{
    sqlite3* opened = nullptr;
    // Read-only, so a missing ledger fails here instead of being created empty.
    ASSERT_EQ(sqlite3_open_v2(
                  (folder / "db" / "license.db").c_str(), &opened, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    const database_handle database(opened);
    sqlite3_stmt* prepared = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  database.get(), "SELECT COUNT(*) FROM flickr_calls", -1, &prepared, nullptr),
        SQLITE_OK);
    // Declared after the database handle and so destroyed before it: the statement is finalised
    // while its connection is still open.
    const statement_handle statement(prepared);
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
    const auto noted = static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
    // With 100 calls seen, 100 to 140 ledger rows pass.
    const std::size_t seen = std::stoul(read_whole_file(folder / "fake_calls.txt"));
    EXPECT_GE(noted, seen) << "calls the fake saw are missing from the ledger";
    // A call started just before the stop may be dropped before it reached the fake.
    EXPECT_LE(noted, seen + 40);
}

void program_under_x11::start(const fs::path& program_file, bool output_on_pipe,
    const std::map<std::string, std::string>& environment)
{
    std::map<std::string, std::string> changes = use_display(server);
    // insert keeps keys already present, so a caller cannot override the display settings.
    changes.insert(environment.begin(), environment.end());
    program = output_on_pipe ? start_program_with_output_pipe(program_file, folder, changes)
                             : start_program(program_file, folder, changes);
    window = wait_for_mapped_window(watch, "Vantrelle", 20s);
    // A failure returns from start alone; callers wrap it in ASSERT_NO_FATAL_FAILURE so as not to
    // go on with an empty window.
    ASSERT_TRUE(window) << read_standard_error(program);
}

void program_under_x11::click_window_at(int x, int y)
{
    // The point is relative to the window's corner, not the screen's, so it holds wherever the
    // window was placed.
    const std::string click = "DISPLAY=" + server.display_name() + " xdotool mousemove --window "
        + std::to_string(*window) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
}

void program_under_x11::type_text(const std::string& text)
{
    // The quotes keep a text with spaces as one argument.
    const std::string type
        = "DISPLAY=" + server.display_name() + " xdotool type --delay 20 '" + text + "'";
    ASSERT_EQ(std::system(type.c_str()), 0);
}

void program_under_x11::press_keys(const std::string& keys)
{
    // Left unquoted so that the shell splits it: "ctrl+a BackSpace" becomes two key presses, one
    // after the other.
    const std::string press
        = "DISPLAY=" + server.display_name() + " xdotool key --delay 20 " + keys;
    ASSERT_EQ(std::system(press.c_str()), 0);
}

bool program_under_x11::wait_for_progress(
    double least, double most, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Grabs the pixels as they are, since waiting for a still picture would miss a moving bar.
        const double fill = measure_bar_fill(grab_window(watch, *window));
        // Both ends count, so a range of 0 to 0 waits for the bar to empty or vanish.
        if (fill >= least && fill <= most)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}
