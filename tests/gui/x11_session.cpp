/*
 * Runs private display servers and the tested program as child processes, and talks to the display
 * over an Xlib connection of its own. A server starts first, then open_x11_watch selects root
 * window events, and then the program is started, so that its window's mapping is seen. Windows
 * are found by title among the root's children, and their pixels are copied into a QImage. A
 * child_process carries the pid and output locations from start to stop; a pid of -1 means there
 * is nothing left to signal or reap.
 */
#include "gui/x11_session.h"

#include "support/test_environment.h"

#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using steady_clock = std::chrono::steady_clock;

// XDestroyImage is a macro, so it can't be given to unique_ptr as a function pointer.
struct image_destroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

struct x_free {
    void operator()(void* data) const { XFree(data); }
};

// Reads the line a server writes once it accepts connections.
std::string read_announced_line(int descriptor)
{
    // Each byte gets its own wait of up to 10 s. A timeout, an error or the end of the pipe ends
    // the loop as a newline does, and whatever was read so far is returned; an empty result means
    // that nothing came.
    std::string line;
    char character = 0;
    pollfd ready { .fd = descriptor, .events = POLLIN, .revents = 0 };
    while (poll(&ready, 1, 10000) > 0 && read(descriptor, &character, 1) == 1 && character != '\n')
        line += character;
    return line;
}

std::string read_text_property(Display* display, Window window, Atom property, Atom type)
{
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The length 1024 counts 32-bit units, so up to 4096 bytes are read. A missing property leaves
    // data null and one of another type yields no items; both come back as an empty string.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type, &format,
            &count, &remaining, &data)
            != Success
        || data == nullptr)
        return {};
    std::unique_ptr<unsigned char, x_free> owned(data);
    return std::string(reinterpret_cast<const char*>(data), count);
}

bool is_mapped_with_title(Display* display, Window window, const std::string& title)
{
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0
        || attributes.map_state != IsViewable)
        return false;
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
    // Toolkits set the UTF-8 name, while older clients may set the Latin-1 WM_NAME alone. Either
    // must equal the title exactly.
    return read_text_property(display, window, net_wm_name, utf8_string) == title
        || read_text_property(display, window, XA_WM_NAME, XA_STRING) == title;
}

std::optional<Window> find_mapped_window(Display* display, const std::string& title)
{
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Looks at the root's direct children and no deeper, which is where top-level windows are when
    // no window manager puts them into frames. They come in stacking order from the bottom up, so
    // of two windows with the same title the lower one is returned.
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)
        == 0)
        return std::nullopt;
    std::unique_ptr<Window, x_free> owned(children);
    for (unsigned int index = 0; index < count; ++index)
        if (is_mapped_with_title(display, children[index], title))
            return children[index];
    return std::nullopt;
}

// The handler that was in place before the first watch was opened; errors other than those of
// vanished windows go on to it. Xlib keeps one handler for the whole process, so one variable
// serves all watches.
XErrorHandler default_error_handler = nullptr;

// Windows come and go while the watch looks at them, a closed box among them; asking about one
// that has just gone is no failure, and Xlib's default handler would end the process. The
// calls that asked then report failure through their results.
int ignore_vanished_windows(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow || error->error_code == BadDrawable
        || error->error_code == BadMatch)
        return 0;
    return default_error_handler(display, error);
}

void wait_for_x_events(Display* display, steady_clock::time_point deadline)
{
    // Round trips may already have read events into Xlib's queue, where poll can't see them.
    if (XPending(display) > 0)
        return;
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd ready { .fd = ConnectionNumber(display), .events = POLLIN, .revents = 0 };
    // A deadline already past gives a negative time, which poll would take as waiting for ever;
    // clamped to 0 it returns at once. The callers' loop then checks the clock.
    poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
}

QImage grab_window_once(Display* display, Window window, window_geometry size)
{
    std::unique_ptr<XImage, image_destroyer> image(XGetImage(display, window, 0, 0,
        static_cast<unsigned>(size.width), static_cast<unsigned>(size.height), AllPlanes, ZPixmap));
    // A window that closed or shrank after its size was read makes the request fail. The error
    // handler lets that pass, and it shows here as a null image.
    if (!image)
        throw std::runtime_error("XGetImage failed");
    QImage result(size.width, size.height, QImage::Format_RGB32);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // Takes the pixel as 0xRRGGBB, the layout of the default 24-bit screen: 0x35CDFF gives
            // red 53, green 205 and blue 255.
            const unsigned long pixel = XGetPixel(image.get(), x, y);
            result.setPixel(x, y,
                qRgb(static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
                    static_cast<int>(pixel & 0xff)));
        }
    return result;
}

void apply_environment_changes(const std::map<std::string, std::string>& changes)
{
    for (const auto& [name, value] : changes) {
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

std::filesystem::path standard_output_file(const child_process& child)
{
    // Built from the error file's name, so a child run in "run" writes "run.stderr" and
    // "run.stderr.stdout". start_child and read_standard_output both come here and so agree on the
    // name.
    return child.standard_error_file.string() + ".stdout";
}

}

void display_closer::operator()(_XDisplay* display) const { XCloseDisplay(display); }

announced_server start_announced_server(
    const std::function<std::vector<std::string>(const std::string& descriptor)>& arguments,
    const std::map<std::string, std::string>& environment)
{
    // Made without close-on-exec: the server must inherit the write end, whose number it is told
    // in its arguments.
    int line_pipe[2];
    if (pipe(line_pipe) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argument_texts = arguments(std::to_string(line_pipe[1]));
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so argument_texts must be complete by now
    // and stay unchanged until exec.
    for (std::string& argument : argument_texts)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    announced_server server { .pid = fork(), .line = {} };
    if (server.pid == 0) {
        close(line_pipe[0]);
        const int null_output = open("/dev/null", O_WRONLY);
        dup2(null_output, STDOUT_FILENO);
        dup2(null_output, STDERR_FILENO);
        apply_environment_changes(environment);
        execvp(argv[0], argv.data());
        // Reached when exec failed. _exit skips the exit handlers and the buffered output copied
        // from the test process, which exit would run and write a second time.
        _exit(127);
    }
    // With this copy closed, the child holds the write end, so a child that dies ends the read at
    // once instead of after 10 s.
    close(line_pipe[1]);
    server.line = read_announced_line(line_pipe[0]);
    close(line_pipe[0]);
    if (server.pid < 0 || server.line.empty()) {
        // After a failed fork the pid is -1, and kill would take that as every process it may
        // signal.
        if (server.pid > 0) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, nullptr, 0);
        }
        throw std::runtime_error(argument_texts[0] + " did not start");
    }
    return server;
}

xvfb_server::xvfb_server(const std::string& screen)
{
    const announced_server server
        = start_announced_server([&screen](const std::string& descriptor) {
              return std::vector<std::string> { "Xvfb", "-displayfd", descriptor, "-screen", "0",
                  screen, "-nolisten", "tcp" };
          });
    pid_ = server.pid;
    // Xvfb writes the bare number it picked, so "5" becomes ":5".
    display_name_ = ":" + server.line;
}

xvfb_server::~xvfb_server()
{
    // Clients should be gone by now, because Xlib ends a process whose connection breaks. The
    // fixture declares its watch after its server, so the watch is closed first.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

x11_watch open_x11_watch(const std::string& display_name)
{
    x11_watch watch { .display
        = std::unique_ptr<_XDisplay, display_closer>(XOpenDisplay(display_name.c_str())) };
    if (!watch.display)
        throw std::runtime_error("cannot open display " + display_name);
    const XErrorHandler previous = XSetErrorHandler(ignore_vanished_windows);
    // Opening a second watch gets our own handler back as the previous one. Storing that would
    // make the handler call itself without end.
    if (previous != ignore_vanished_windows)
        default_error_handler = previous;
    XSelectInput(
        watch.display.get(), DefaultRootWindow(watch.display.get()), SubstructureNotifyMask);
    // Waits until the server has taken the selection. Without the round trip, a window mapped by
    // another client right after this call could go unreported.
    XSync(watch.display.get(), False);
    return watch;
}

void read_pending_events(x11_watch& watch)
{
    Display* display = watch.display.get();
    // The round trip brings events already sent by the server into Xlib's queue; False keeps them
    // there, where True would throw them away.
    XSync(display, False);
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // Counts mappings rather than distinct windows: one hidden and shown again counts twice.
        // Other events are dropped.
        if (event.type == MapNotify)
            ++watch.mapped_window_count;
    }
}

std::optional<Window> wait_for_mapped_window(
    x11_watch& watch, const std::string& title, std::chrono::milliseconds timeout)
{
    Display* display = watch.display.get();
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // Events are taken in before the search, so a window mapped after the search leaves an
        // event that ends the wait below. The search comes before the clock check, so even a
        // timeout of zero finds a window that is already there.
        read_pending_events(watch);
        if (auto window = find_mapped_window(display, title))
            return window;
        if (steady_clock::now() >= deadline)
            return std::nullopt;
        wait_for_x_events(display, deadline);
    }
}

window_geometry read_window_geometry(x11_watch& watch, Window window)
{
    XWindowAttributes attributes;
    if (XGetWindowAttributes(watch.display.get(), window, &attributes) == 0)
        throw std::runtime_error("the window has gone");
    return window_geometry { .width = attributes.width, .height = attributes.height };
}

std::string read_window_title(x11_watch& watch, Window window)
{
    Display* display = watch.display.get();
    // Reads the UTF-8 name alone, without the fallback the search by title has; a window lacking
    // it gives an empty string.
    return read_text_property(display, window, XInternAtom(display, "_NET_WM_NAME", False),
        XInternAtom(display, "UTF8_STRING", False));
}

void request_window_close(x11_watch& watch, Window window)
{
    Display* display = watch.display.get();
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the message to the client that created the window. That client
    // decides what to do, so the window may still be there afterwards.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Without the flush the message could stay in Xlib's buffer until some later call.
    XFlush(display);
}

QImage capture_window(x11_watch& watch, Window window)
{
    const window_geometry size = read_window_geometry(watch, window);
    // The first frames may still be on their way; the content counts once it holds still.
    QImage previous = grab_window_once(watch.display.get(), window, size);
    // Two equal pictures taken 200 ms apart count as still. Content that keeps changing for 10 s
    // is no failure here: the last picture is returned and the caller's checks judge it. The size
    // is read once, so the window must not shrink meanwhile.
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        QImage current = grab_window_once(watch.display.get(), window, size);
        if (current == previous)
            return current;
        previous = std::move(current);
    }
    return previous;
}

QImage grab_window(x11_watch& watch, Window window)
{
    // Reads the size anew for each picture, so it follows a window that was resized between calls.
    return grab_window_once(watch.display.get(), window, read_window_geometry(watch, window));
}

namespace {

// Standard output goes to the pipe's write end when one is given, and to a file otherwise.
child_process start_child(const std::filesystem::path& program,
    const std::filesystem::path& working_directory,
    const std::map<std::string, std::string>& environment_changes,
    const std::vector<std::string>& arguments, const int* output_pipe)
{
    std::vector<std::string> argument_texts { program.string() };
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argument_pointers;
    for (std::string& text : argument_texts)
        argument_pointers.push_back(text.data());
    argument_pointers.push_back(nullptr);
    // The files lie beside the working directory, so the program starts in a folder without them:
    // "/tmp/a/run" gives "/tmp/a/run.stderr".
    child_process child { .standard_error_file
        = working_directory.parent_path() / (working_directory.filename().string() + ".stderr") };
    child.pid = fork();
    if (child.pid == 0) {
        apply_environment_changes(environment_changes);
        // The output files are opened before chdir, so relative paths still count from the test's
        // own directory. The program's path is used after it, so a relative one would count from
        // the new directory.
        const int error_output
            = open(child.standard_error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(error_output, STDERR_FILENO);
        const std::filesystem::path output_file = standard_output_file(child);
        dup2(output_pipe ? output_pipe[1]
                         : open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
            STDOUT_FILENO);
        if (chdir(working_directory.c_str()) != 0)
            _exit(126);
        // An ignored signal stays ignored across exec: the program gets the disposition a shell
        // would give it, not the one this test process chose for itself.
        signal(SIGPIPE, SIG_DFL);
        execv(program.c_str(), argument_pointers.data());
        _exit(127);
    }
    if (child.pid < 0)
        throw std::runtime_error("fork failed");
    return child;
}

}

child_process start_program(const std::filesystem::path& program,
    const std::filesystem::path& working_directory,
    const std::map<std::string, std::string>& environment_changes,
    const std::vector<std::string>& arguments)
{
    return start_child(program, working_directory, environment_changes, arguments, nullptr);
}

child_process start_program_with_output_pipe(const std::filesystem::path& program,
    const std::filesystem::path& working_directory,
    const std::map<std::string, std::string>& environment_changes)
{
    int output_pipe[2];
    // Close-on-exec keeps both original ends out of the program. The copy that dup2 puts on
    // standard output loses the flag and stays open. Were the read end inherited, closing the
    // test's end would not break the pipe for the program.
    if (pipe2(output_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    child_process child
        = start_child(program, working_directory, environment_changes, {}, output_pipe);
    // The test must not keep a write end, or reading would never see the end of the output after
    // the program exits.
    close(output_pipe[1]);
    child.standard_output_pipe = output_pipe[0];
    return child;
}

std::optional<std::string> read_output_line(child_process& child, std::chrono::milliseconds timeout)
{
    const auto deadline = steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        // One deadline covers the whole line, so a slow trickle of bytes can't extend it. Reading
        // byte by byte leaves later lines in the pipe for the next call; the part of a line read
        // before a timeout is lost.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        pollfd readable { .fd = child.standard_output_pipe, .events = POLLIN, .revents = 0 };
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char next = 0;
        if (read(child.standard_output_pipe, &next, 1) != 1)
            return std::nullopt;
        if (next == '\n')
            return line;
        line += next;
    }
}

std::optional<int> wait_for_exit(child_process& child, std::chrono::milliseconds timeout)
{
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            // Once reaped, the pid may be given to another process; -1 keeps stop_program from
            // killing that one.
            child.pid = -1;
            // A signal is reported as a shell does it: an exit code of 3 gives 3, and SIGKILL
            // gives 128 + 9 = 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void stop_program(child_process& child)
{
    // Both fields go back to -1, so a second call does nothing, as does a call for a child that
    // was never started. That lets TearDown call this whatever the test did.
    if (child.standard_output_pipe >= 0) {
        close(child.standard_output_pipe);
        child.standard_output_pipe = -1;
    }
    if (child.pid <= 0)
        return;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

std::string read_standard_error(const child_process& child)
{
    // Gives the file as it stands now; a program still running may write more later.
    return read_whole_file(child.standard_error_file);
}

std::string read_standard_output(const child_process& child)
{
    // Holds for a child started with start_program. With a pipe no such file is made, and
    // read_output_line gives the output instead.
    return read_whole_file(standard_output_file(child));
}
