// Times the program's start-up as a user sees it: from starting the process until its window is
// mapped, in a private Xvfb server, over five runs in fresh folders; prints each and the median.
#include "gui/x11_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

using namespace std::chrono_literals;

// Returns milliseconds for one run. A missing window, a late exit or a non-zero status throws
// instead, so a failed run never adds a time.
double measure_one_start(const std::filesystem::path& program, const xvfb_server& server,
    const std::filesystem::path& folder)
{
    // Opened before the clock starts, so connecting to the server is not counted.
    x11_watch watch = open_x11_watch(server.display_name());
    const auto started = std::chrono::steady_clock::now();
    child_process child = start_program(program, folder,
        { { "DISPLAY", server.display_name() }, { "QT_QPA_PLATFORM", "xcb" },
            { "WAYLAND_DISPLAY", "" } });
    const auto window = wait_for_mapped_window(watch, "Vantrelle", 20s);
    // Read before the result is checked and the window closed, so shutdown adds nothing to the
    // time.
    const auto mapped = std::chrono::steady_clock::now();
    if (!window) {
        stop_program(child);
        throw std::runtime_error("no window: " + read_standard_error(child));
    }
    request_window_close(watch, *window);
    // An empty result, meaning the program is still running after 10 s, also compares unequal to 0
    // and throws.
    if (wait_for_exit(child, 10s) != 0)
        throw std::runtime_error("no clean exit: " + read_standard_error(child));
    return std::chrono::duration<double, std::milli>(mapped - started).count();
}

}

int main(int argc, char* argv[])
{
    try {
        const std::filesystem::path program = argc > 1 ? argv[1] : VANTRELLE_PROGRAM;
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
        std::string pattern
            = (std::filesystem::temp_directory_path() / "vantrelle-startup-XXXXXX").string();
        const std::filesystem::path base = mkdtemp(pattern.data());
        // One server serves all the runs, so its own start-up is in none of the times.
        xvfb_server server;
        std::vector<double> times;
        for (int run = 1; run <= 5; ++run) {
            const auto folder = base / std::to_string(run);
            std::filesystem::create_directory(folder);
            times.push_back(measure_one_start(program, server, folder));
            std::printf("run %d: %.1f ms\n", run, times.back());
        }
        std::filesystem::remove_all(base);
        std::sort(times.begin(), times.end());
        // With five sorted times the index is 5 / 2 = 2, the third: 300, 310, 320, 350, 900 gives
        // 320.
        std::printf("median: %.1f ms\n", times[times.size() / 2]);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "measure_startup: %s\n", failure.what());
        return 1;
    }
}
