// Real X11 sessions for the tests that run the built program: a private Xvfb server, the
// program as a child process, and what a window manager would see and send.
#pragma once

#include <QImage>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A server started with its output discarded, which writes one line to a descriptor it is
// given once it accepts clients, as Xvfb's -displayfd and dbus-daemon's --print-address do.
struct announced_server {
    pid_t pid = -1;
    std::string line;
};

// Starts the program with the arguments that `arguments` makes of the descriptor's number, and
// the environment changed as `environment` says (an empty value unsets the variable), and waits
// up to 10 s for its line. Raises, the server killed, when it wrote none.
announced_server start_announced_server(
    const std::function<std::vector<std::string>(const std::string& descriptor)>& arguments,
    const std::map<std::string, std::string>& environment = {});

// An Xvfb server on a display number it picked itself, so parallel runs never collide.
class xvfb_server {
public:
    // The screen as Xvfb's -screen option gives it: width x height x depth.
    explicit xvfb_server(const std::string& screen = "1280x1024x24");
    ~xvfb_server();
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;

    // Such as ":5".
    const std::string& display_name() const { return display_name_; }

private:
    pid_t pid_ = -1;
    std::string display_name_;
};

// Xlib's own types stay out of this header: its macros clash with Qt's names.
struct _XDisplay;
using x_window = unsigned long;

struct display_closer {
    void operator()(_XDisplay* display) const;
};

// A connection that watches the root window, as a window manager does, so that it sees every
// top-level window the moment it is mapped. Made before the program starts, it misses nothing.
struct x11_watch {
    std::unique_ptr<_XDisplay, display_closer> display;
    int mapped_window_count = 0;
};

x11_watch open_x11_watch(const std::string& display_name);

// Waits for a top-level window of that title to be mapped; nothing when the time runs out.
std::optional<x_window> wait_for_mapped_window(
    x11_watch& watch, const std::string& title, std::chrono::milliseconds timeout);
// Takes in whatever events have arrived, so that mapped_window_count is up to date.
void read_pending_events(x11_watch& watch);

struct window_geometry {
    int width = 0;
    int height = 0;
};

window_geometry read_window_geometry(x11_watch& watch, x_window window);
std::string read_window_title(x11_watch& watch, x_window window);

// Sends WM_DELETE_WINDOW, the request behind a window manager's close button.
void request_window_close(x11_watch& watch, x_window window);

// The window's pixels once its content has stopped changing.
QImage capture_window(x11_watch& watch, x_window window);
// The window's pixels as they are now, for a window that is meant to be changing.
QImage grab_window(x11_watch& watch, x_window window);

struct child_process {
    pid_t pid = -1;
    std::filesystem::path standard_error_file;
    // The read end of the pipe that standard output goes to, when it goes to one.
    int standard_output_pipe = -1;
};

// Starts the program with these arguments in that working directory with these variables
// changed (an empty value removes one), its standard error and output going to files beside
// that directory.
child_process start_program(const std::filesystem::path& program,
    const std::filesystem::path& working_directory,
    const std::map<std::string, std::string>& environment_changes,
    const std::vector<std::string>& arguments = {});

// The same with standard output going to a pipe, as under a launcher or `| tee`.
child_process start_program_with_output_pipe(const std::filesystem::path& program,
    const std::filesystem::path& working_directory,
    const std::map<std::string, std::string>& environment_changes);
// The next line that came through that pipe, without its newline; nothing when none came
// whole before the time ran out.
std::optional<std::string> read_output_line(
    child_process& child, std::chrono::milliseconds timeout);

// The exit status, or nothing when the process is still running when the time runs out.
std::optional<int> wait_for_exit(child_process& child, std::chrono::milliseconds timeout);
// Kills a child that is still running and reaps it, and closes its output pipe.
void stop_program(child_process& child);
std::string read_standard_error(const child_process& child);
std::string read_standard_output(const child_process& child);
