// The built program as a screen reader sees it over AT-SPI: the test starts a D-Bus session bus
// of its own, whose accessibility bus at-spi2-core launches on demand, and reads the window's
// tree and the events of a job with accessible_window.py. The tree of a window after a job goes
// to build/tests/atspi-tree.txt.
#include "gui/started_program.h"
#include "core/platform/sqlite_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path tree_output = fs::path(SCREENSHOT_OUTPUT).parent_path() / "atspi-tree.txt";

// A session bus of the test's own, so that nothing of a desktop the test may run on takes part,
// and CI, which has none, gets one. The accessibility bus that the bus launches on demand sees
// the bus go and ends with it.
class session_bus {
public:
    explicit session_bus(const std::string& display_name)
    {
        const announced_server server = start_announced_server(
            [](const std::string& descriptor) {
                return std::vector<std::string> { "dbus-daemon", "--session", "--nofork",
                    "--print-address=" + descriptor };
            },
            { { "DISPLAY", display_name }, { "AT_SPI_BUS_ADDRESS", "" } });
        pid_ = server.pid;
        address_ = server.line;
    }

    ~session_bus() { stop(); }
    session_bus(const session_bus&) = delete;
    session_bus& operator=(const session_bus&) = delete;

    const std::string& address() const { return address_; }

private:
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string address_;
};

// A line of accessible_window.py's output: a node of the tree, or an event.
struct reported_line {
    int depth = 0;
    std::vector<std::string> fields;
};

std::vector<reported_line> read_reported_lines(const std::string& output)
{
    std::vector<reported_line> lines;
    std::istringstream input(output);
    for (std::string text; std::getline(input, text);) {
        reported_line line;
        const std::size_t indent = text.find_first_not_of(' ');
        line.depth = static_cast<int>(indent == std::string::npos ? 0 : indent / 2);
        std::size_t start = indent == std::string::npos ? text.size() : indent;
        for (;;) {
            const std::size_t bar = text.find(" | ", start);
            line.fields.push_back(text.substr(start, bar - start));
            if (bar == std::string::npos)
                break;
            start = bar + 3;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// A node of the tree: role | name | description | value | shown | labelled by.
struct accessible_node {
    std::string role;
    std::string name;
    std::string description;
    std::string value;
    bool shown = false;
    std::string labelled_by;
};

std::vector<accessible_node> read_tree(const std::string& output)
{
    std::vector<accessible_node> nodes;
    for (const reported_line& line : read_reported_lines(output))
        if (line.fields.size() == 6)
            nodes.push_back({ line.fields[0], line.fields[1], line.fields[2], line.fields[3],
                line.fields[4] == "shown", line.fields[5] });
    return nodes;
}

// An event: type | role of its source | name of its source | what it carries | source's value.
struct accessible_event {
    std::string type;
    std::string role;
    std::string name;
    std::string value;
};

std::vector<accessible_event> read_events(const std::string& output)
{
    std::vector<accessible_event> events;
    for (const reported_line& line : read_reported_lines(output))
        if (line.fields.size() == 5)
            events.push_back({ line.fields[0], line.fields[1], line.fields[2], line.fields[4] });
    return events;
}

// "3 (0 to 6)" as its current value and maximum.
std::optional<std::pair<double, double>> read_value(const std::string& value)
{
    double current = 0;
    double minimum = 0;
    double maximum = 0;
    if (std::sscanf(value.c_str(), "%lf (%lf to %lf)", &current, &minimum, &maximum) != 3)
        return std::nullopt;
    return std::pair(current, maximum);
}

const accessible_node* find_node(
    const std::vector<accessible_node>& nodes, const std::string& role, const std::string& name)
{
    const auto found = std::find_if(nodes.begin(), nodes.end(),
        [&](const accessible_node& node) { return node.role == role && node.name == name; });
    return found == nodes.end() ? nullptr : &*found;
}

class screen_reader : public program_under_x11 {
protected:
    // The program on the slow fake Flickr, with Qt's AT-SPI bridge on as a screen reader
    // running would turn it on.
    void start_program_with_bridge()
    {
        std::map<std::string, std::string> environment = bus_environment();
        environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        program = start_program(program_on_fake_flickr, folder, environment);
        window = wait_for_mapped_window(watch, "Vantrelle", 20s);
        ASSERT_TRUE(window) << read_standard_error(program);
    }

    std::map<std::string, std::string> bus_environment() const
    {
        std::map<std::string, std::string> environment = use_display(server);
        environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        environment["AT_SPI_BUS_ADDRESS"] = "";
        return environment;
    }

    child_process start_reader(const std::string& mode, const fs::path& run_folder)
    {
        return start_program(ACCESSIBILITY_PYTHON, make_folder(run_folder), bus_environment(),
            { ACCESSIBLE_WINDOW_SCRIPT, mode, std::to_string(program.pid) });
    }

    // The window's tree as the reader printed it.
    std::string read_window_tree()
    {
        child_process reader = start_reader("tree", sandbox.path() / "tree");
        const std::optional<int> status = wait_for_exit(reader, 60s);
        stop_program(reader);
        EXPECT_EQ(status, 0) << read_standard_error(reader);
        return read_standard_output(reader);
    }

    // Waits until the events seen so far hold a line with that text; false when the time runs
    // out.
    bool wait_for_event_text(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_standard_output(events_reader).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void TearDown() override
    {
        stop_program(events_reader);
        program_under_x11::TearDown();
    }

    session_bus bus { server.display_name() };
    child_process events_reader;
};

// What a screen reader finds of the window before a job: each control by its role and name, the
// fields with their hints, the choice boxes with the captions that label them, the status lines
// and the bar in the window, the bar hidden.
TEST_F(screen_reader, finds_every_control_and_the_status_band_by_role_and_name)
{
    // Options remembered from an earlier job, which the button's description names, as the line
    // under the choice boxes is drawn where no screen reader reads it.
    fs::create_directories(folder / "db");
    {
        const database_handle store = open_database_file(
            folder / "db" / "license.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        execute(store.get(),
            "CREATE TABLE search_choices (name TEXT PRIMARY KEY, value TEXT); "
            "INSERT INTO search_choices VALUES ('tags', 'lighthouse'), ('order', "
            "'newest-uploads')");
    }
    ASSERT_NO_FATAL_FAILURE(start_program_with_bridge());
    const std::vector<accessible_node> nodes = read_tree(read_window_tree());

    const struct {
        const char* role;
        const char* name;
        const char* description;
        const char* labelled_by;
    } controls[] = {
        { "text", "Search Term", "Set the flickr search term", "" },
        { "text", "Number of Images", "Set the number of images to download", "" },
        // A choice box by its caption, which also labels it: Qt's own interface would name it by
        // its entry on Linux.
        { "combo box", "Licence", "", "Licence" },
        { "combo box", "Image size", "", "Image size" },
        { "push button", "START", "", "" },
        { "push button", "Search options", "Tags: lighthouse \xC2\xB7 Newest uploads", "" },
        { "push button", "Set Flickr Key", "", "" },
        { "push button", "Get Flickr Key", "", "" },
        { "push button", "Training", "", "" },
    };
    for (const auto& control : controls) {
        const accessible_node* node = find_node(nodes, control.role, control.name);
        ASSERT_NE(node, nullptr) << control.role << " " << control.name;
        EXPECT_EQ(node->description, control.description) << control.name;
        EXPECT_TRUE(node->shown) << control.name;
        EXPECT_EQ(node->labelled_by, control.labelled_by) << control.name;
    }
    EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(),
                  [](const accessible_node& node) { return node.role == "label" && node.shown; }),
        4)
        << "the status line, its detail, the kept line and the calls line";
    const auto bar = std::find_if(nodes.begin(), nodes.end(),
        [](const accessible_node& node) { return node.role == "progress bar"; });
    ASSERT_NE(bar, nodes.end());
    EXPECT_FALSE(bar->shown) << "the bar is shown before any job";
    EXPECT_TRUE(read_value(bar->value).has_value()) << bar->value;
}

// The "Search Options" dialog as a screen reader finds it in the real program: each control by
// its role and name, shown, and each reached by Tab, which moves the focus a screen reader
// follows.
TEST_F(screen_reader, finds_and_tabs_through_every_control_of_the_search_options_dialog)
{
    ASSERT_NO_FATAL_FAILURE(start_program_with_bridge());
    events_reader = start_reader("events", sandbox.path() / "events");
    ASSERT_TRUE(wait_for_event_text("listening", 30s)) << read_standard_error(events_reader);
    click_window_at(300, 722);
    ASSERT_TRUE(wait_for_mapped_window(watch, "Search Options", 20s))
        << read_standard_error(program);
    const std::vector<accessible_node> nodes = read_tree(read_window_tree());

    const struct {
        const char* role;
        const char* name;
    } controls[] = {
        { "text", "Tags" },
        { "combo box", "Tags match" },
        { "text", "Uploaded from" },
        { "text", "Uploaded to" },
        { "text", "Taken from" },
        { "text", "Taken to" },
        { "combo box", "Order" },
        { "check box", "Photos only" },
        { "combo box", "Credits from" },
        { "push button", "OK" },
        { "push button", "Cancel" },
        { "push button", "Reset" },
    };
    ASSERT_NE(find_node(nodes, "dialog", "Search Options"), nullptr);
    for (const auto& control : controls) {
        const accessible_node* node = find_node(nodes, control.role, control.name);
        ASSERT_NE(node, nullptr) << control.role << " " << control.name;
        EXPECT_TRUE(node->shown) << control.name;
    }

    // Once round the dialog and back to where the focus began.
    for (std::size_t tab = 0; tab <= std::size(controls); ++tab) {
        press_keys("Tab");
        std::this_thread::sleep_for(150ms);
    }
    const auto focus_reached = [this](const std::string& role, const std::string& name) {
        const std::vector<accessible_event> events
            = read_events(read_standard_output(events_reader));
        return std::any_of(events.begin(), events.end(), [&](const accessible_event& event) {
            return event.type == "focus:" && event.role == role && event.name == name;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!focus_reached("push button", "Reset") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    for (const auto& control : controls)
        EXPECT_TRUE(focus_reached(control.role, control.name))
            << control.name << " not reached by Tab\n"
            << read_standard_output(events_reader);
    press_keys("Escape");
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

// A job as a screen reader hears it: the status line's new texts, the bar's new values part way
// with the line that names them, and the lines the job ends with, which the tree then holds.
TEST_F(screen_reader, hears_a_jobs_progress_and_end)
{
    ASSERT_NO_FATAL_FAILURE(start_program_with_bridge());
    events_reader = start_reader("events", sandbox.path() / "events");
    ASSERT_TRUE(wait_for_event_text("listening", 30s)) << read_standard_error(events_reader);
    click_window_at(175, 387);
    type_text("lighthouse");
    click_window_at(425, 387);
    type_text("6");
    // The typed 6 heard shows that the program sends its events to the reader by now.
    ASSERT_TRUE(wait_for_event_text("| Number of Images | 6 |", 20s))
        << read_standard_output(events_reader) << read_standard_error(events_reader);
    click_window_at(300, 525);
    ASSERT_TRUE(wait_for_mapped_window(watch, "Download Complete", 60s))
        << read_standard_error(program);
    const std::string saved = "Saved 6 of 6 images in downloaded_images/lighthouse";
    EXPECT_TRUE(wait_for_event_text(saved, 20s));

    const std::vector<accessible_event> events = read_events(read_standard_output(events_reader));
    const auto heard
        = [&](const std::string& type, const std::string& role, const std::string& name) {
              return std::any_of(events.begin(), events.end(), [&](const accessible_event& event) {
                  return event.type == type && event.role == role && event.name == name;
              });
          };
    const std::string name_change = "object:property-change:accessible-name";
    EXPECT_TRUE(heard(name_change, "label", "Searching Flickr for lighthouse\xE2\x80\xA6"));
    EXPECT_TRUE(heard(name_change, "label", "Downloading 3 of 6"));
    EXPECT_TRUE(heard(name_change, "label", saved));
    const auto part_way = std::find_if(events.begin(), events.end(), [](const auto& event) {
        const auto value = read_value(event.value);
        return event.type == "object:property-change:accessible-value"
            && event.role == "progress bar" && value && value->first > 0
            && value->first < value->second;
    });
    ASSERT_NE(part_way, events.end()) << "no progress heard";
    // The reader asks for the value as it hears of the change, when a slow reader may find the
    // next one: the name tells what the bar counts.
    EXPECT_TRUE(part_way->name.starts_with("Downloading ") && part_way->name.ends_with(" of 6"))
        << part_way->name;

    const std::string tree = read_window_tree();
    std::ofstream(tree_output) << tree;
    std::cout << tree;
    const std::vector<accessible_node> nodes = read_tree(tree);
    EXPECT_NE(find_node(nodes, "label", saved), nullptr);
    const auto calls = std::find_if(nodes.begin(), nodes.end(), [](const accessible_node& node) {
        return node.role == "label" && node.name.starts_with("This key has made ");
    });
    EXPECT_NE(calls, nodes.end()) << "the calls line";
}

// Orca itself, as Debian ships it, on the program: what its debug log says it speaks, which
// speech-dispatcher need not reach a sound card for. A choice box is told with its entry on
// focus, a job's progress and end are told, and so is a job stopped by a failure, which opens no
// box.
class orca_screen_reader : public screen_reader {
protected:
    void start_orca()
    {
        if (!fs::exists(orca_program))
            GTEST_SKIP() << "no " << orca_program;
        std::map<std::string, std::string> environment = bus_environment();
        environment["HOME"] = make_folder(sandbox.path() / "orca-home").string();
        orca = start_program(ACCESSIBILITY_PYTHON, make_folder(sandbox.path() / "orca"),
            environment, { ORCA_SCRIPT, orca_log.string() });
        // Orca says so once it has loaded its settings and reached the accessibility bus: a few
        // seconds alone, many times that on a loaded machine. An Orca that ends instead fails
        // at once, and one that never says it fails at the bound.
        const auto started = std::chrono::steady_clock::now();
        while (!has_spoken("Screen reader on.")) {
            ASSERT_EQ(wait_for_exit(orca, 0ms), std::nullopt) << "Orca ended as it started\n"
                                                              << read_standard_error(orca);
            ASSERT_LT(std::chrono::steady_clock::now() - started, 60s)
                << "Orca never said it was on\n"
                << read_standard_error(orca);
            std::this_thread::sleep_for(100ms);
        }
    }

    void TearDown() override
    {
        screen_reader::TearDown();
        stop_program(orca);
    }

    // What Orca's log says it spoke, a line each, in order.
    std::vector<std::string> read_speech() const
    {
        std::vector<std::string> spoken;
        std::ifstream log(orca_log);
        const std::string marker = "SPEECH OUTPUT: '";
        for (std::string line; std::getline(log, line);) {
            const std::size_t at = line.find(marker);
            if (at == std::string::npos)
                continue;
            const std::size_t start = at + marker.size();
            const std::size_t end = line.rfind('\'');
            spoken.push_back(line.substr(
                start, end == std::string::npos || end < start ? std::string::npos : end - start));
        }
        return spoken;
    }

    bool has_spoken(const std::string& text) const
    {
        const std::vector<std::string> spoken = read_speech();
        return std::any_of(spoken.begin(), spoken.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    bool wait_for_speech(const std::string& text, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (has_spoken(text))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string list_speech() const
    {
        std::string listed;
        for (const std::string& line : read_speech())
            listed += line + "\n";
        return listed;
    }

    // The program on the fake, with the bridge on as Orca turns it on, and the job typed in.
    void start_job_in_program(const std::map<std::string, std::string>& fake_settings)
    {
        std::map<std::string, std::string> environment = bus_environment();
        environment.insert(fake_settings.begin(), fake_settings.end());
        program = start_program(program_on_fake_flickr, folder, environment);
        window = wait_for_mapped_window(watch, "Vantrelle", 20s);
        ASSERT_TRUE(window) << read_standard_error(program);
        click_window_at(175, 387);
        type_slowly("lighthouse");
        click_window_at(425, 387);
        type_slowly("6");
    }

    // Each key goes through Orca, which drops keys that come faster than it takes them on a
    // loaded machine; a number dropped would be refused, so each key waits its turn.
    void type_slowly(const std::string& text)
    {
        std::this_thread::sleep_for(300ms);
        for (char key : text) {
            type_text(std::string(1, key));
            std::this_thread::sleep_for(150ms);
        }
    }

    const fs::path orca_program = "/usr/bin/orca";
    const fs::path orca_log = sandbox.path() / "orca.log";
    child_process orca;
};

TEST_F(orca_screen_reader, speaks_a_boxs_entry_a_jobs_progress_and_every_jobs_end)
{
    ASSERT_NO_FATAL_FAILURE(start_orca());
    ASSERT_NO_FATAL_FAILURE(start_job_in_program({}));
    // Typed keys go through Orca, which may drop one under load: the term's letters are not
    // checked.
    press_keys("Tab");
    // The caption, the role and the entry on focus; Orca 43 says them as two lines, later ones
    // as one.
    ASSERT_TRUE(wait_for_speech("Licence combo box", 20s)) << list_speech();
    EXPECT_TRUE(wait_for_speech("Any licence", 5s)) << list_speech();
    // Each new entry as it is chosen, back to the first one too.
    press_keys("Down");
    EXPECT_TRUE(wait_for_speech("Creative Commons or public domain", 10s)) << list_speech();
    const auto times_spoken = [this](const std::string& text) {
        const std::vector<std::string> spoken = read_speech();
        return std::count_if(spoken.begin(), spoken.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const auto first_entry_before = times_spoken("Any licence");
    press_keys("Up");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (times_spoken("Any licence") == first_entry_before
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_GT(times_spoken("Any licence"), first_entry_before) << list_speech();
    click_window_at(300, 525);
    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    EXPECT_TRUE(wait_for_speech("Downloaded 6 images of ", 20s)) << list_speech();
    EXPECT_TRUE(has_spoken(" percent.")) << "no progress spoken\n" << list_speech();
    request_window_close(watch, *complete);
    request_window_close(watch, *window);
    ASSERT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);

    ASSERT_NO_FATAL_FAILURE(start_job_in_program({ { "FAKE_FLICKR_FAILING_PHOTO", "2" } }));
    click_window_at(300, 525);
    EXPECT_TRUE(wait_for_speech("Stopped at result 2 of 6", 60s)) << list_speech();
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

}
