// The built program on a 1366 x 768 screen under a window manager, openbox: the window starts
// smaller than the canvas, of its shape, and every button lies on the screen where a click
// reaches it.
#include "gui/started_program.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct pipe_closer {
    void operator()(std::FILE* pipe) const { pclose(pipe); }
};

// What the shell command printed.
std::string read_command_output(const std::string& command)
{
    std::unique_ptr<std::FILE, pipe_closer> pipe(popen(command.c_str(), "r"));
    std::string output;
    std::array<char, 256> buffer {};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
        output += buffer.data();
    return output;
}

fs::path find_on_path(const std::string& name)
{
    std::string output = read_command_output("command -v " + name);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// xdotool's --shell output: X, Y, WIDTH and HEIGHT of a window, its place on the screen.
std::map<std::string, int> read_placement(const std::string& output)
{
    std::map<std::string, int> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    return values;
}

class small_screen : public program_under_x11 {
public:
    small_screen()
        : program_under_x11("1366x768x24")
    {
    }

protected:
    void TearDown() override
    {
        program_under_x11::TearDown();
        stop_program(window_manager);
    }

    std::string xdotool(const std::string& arguments)
    {
        return read_command_output(
            "DISPLAY=" + server.display_name() + " timeout 20 xdotool " + arguments);
    }

    // Openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen.
    bool wait_for_window_manager()
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_command_output("DISPLAY=" + server.display_name()
                    + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                    .find("window id")
                != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    child_process window_manager;
};

TEST_F(small_screen, window_fits_the_screen_scaled_and_set_flickr_key_opens_its_dialog)
{
    const fs::path openbox = find_on_path("openbox");
    ASSERT_FALSE(openbox.empty()) << "openbox is not installed";
    window_manager = start_program(openbox, folder, use_display(server));
    ASSERT_TRUE(wait_for_window_manager()) << read_standard_error(window_manager);

    program = start_program(built_program, folder, use_display(server));
    // Under a window manager the window is a frame's child, not the root's.
    const std::string found = xdotool("search --sync --onlyvisible --name '^Vantrelle$'");
    ASSERT_FALSE(found.empty()) << read_standard_error(program);
    window = std::stoul(found);
    // The window manager may still be placing the frame: its place counts once it holds still.
    const std::string geometry = "getwindowgeometry --shell " + std::to_string(*window);
    std::map<std::string, int> place = read_placement(xdotool(geometry));
    for (int tries = 0; tries < 50; ++tries) {
        std::this_thread::sleep_for(100ms);
        const std::map<std::string, int> again = read_placement(xdotool(geometry));
        if (again == place)
            break;
        place = again;
    }

    const double scale = place["WIDTH"] / 600.0;
    EXPECT_LT(place["HEIGHT"], 800) << place["WIDTH"] << " x " << place["HEIGHT"];
    EXPECT_NEAR(place["HEIGHT"], 800 * scale, 1.5) << "the window lost the canvas's shape";
    // Every button's corners, from its place on the canvas, lie on the screen.
    for (const auto& [centre_x, width] :
        { std::pair(300, 150), std::pair(100, 125), std::pair(500, 125) })
        for (const double y : { 525 - 12.5, 775 + 12.5 })
            for (const double x : { centre_x - width / 2.0, centre_x + width / 2.0 }) {
                const double screen_x = place["X"] + x * scale;
                const double screen_y = place["Y"] + y * scale;
                EXPECT_TRUE(screen_x >= 0 && screen_x <= 1366 && screen_y >= 0 && screen_y <= 768)
                    << x << ", " << y << " is at " << screen_x << ", " << screen_y;
            }

    click_window_at(static_cast<int>(300 * scale), static_cast<int>(775 * scale));
    EXPECT_FALSE(xdotool("search --sync --onlyvisible --name '^API Credentials$'").empty())
        << read_standard_error(program);
}

}
