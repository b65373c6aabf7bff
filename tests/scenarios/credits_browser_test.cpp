// The credits page of a job run against the fake Flickr, opened in headless Chromium and looked
// at through the DevTools protocol: what loads, what runs, what the copy buttons copy and how a
// screen reader names them, the layout on a narrow screen, and what axe-core finds there.
#include "core/disk/credits_page.h"

#include "core/disk/credentials_store.h"
#include "core/disk/credits.h"
#include "core/job/download_job.h"
#include "core/disk/error_log.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"
#include "support/test_rows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A browser started with --remote-debugging-pipe: commands go in on its descriptor 3 and
// replies and events come out of its descriptor 4, each message ended by a NUL.
class devtools_browser {
public:
    devtools_browser(const std::filesystem::path& profile, bool sandboxed)
    {
        // A browser that has ended makes a command's write fail instead of ending the test.
        ::signal(SIGPIPE, SIG_IGN);
        int to_browser[2], from_browser[2];
        if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes for the browser");
        std::vector<std::string> arguments { CHROMIUM_PROGRAM, "--headless", "--disable-gpu",
            "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
            "--user-data-dir=" + profile.string(), "--window-size=1000,1100", "about:blank" };
        if (!sandboxed)
            arguments.push_back("--no-sandbox");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string log = (profile.parent_path() / "browser.log").string();
        // Chromium leaves files of its own in TMPDIR; in the test's folder they go with it.
        const std::filesystem::path temporary = profile.parent_path() / "browser-tmp";
        std::filesystem::create_directories(temporary);
        const std::string temporary_text = temporary.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, so that its helper processes end with it.
            ::setpgid(0, 0);
            // Moved out of the way first, so that dup2 never meets a descriptor already at 3 or 4.
            int input = ::fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
            int output = ::fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
            int log_file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log_file, STDOUT_FILENO);
            ::dup2(log_file, STDERR_FILENO);
            ::dup2(input, 3);
            ::dup2(output, 4);
            ::setenv("TMPDIR", temporary_text.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_browser[0]);
        ::close(from_browser[1]);
        commands_ = to_browser[1];
        replies_ = from_browser[0];
    }

    ~devtools_browser()
    {
        ::close(commands_);
        ::close(replies_);
        // The whole group: the zygote and renderers killed with the browser alone can outlive
        // the test and write into its profile while the folder is being removed.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // Sends a command, to the page's session once one is attached unless it is for the browser
    // itself, and returns its result.
    json call(const std::string& method, json params = json::object(), bool to_page = true)
    {
        json message = { { "id", ++last_id_ }, { "method", method }, { "params", params } };
        if (!session_.empty() && to_page)
            message["sessionId"] = session_;
        std::string text = message.dump() + '\0';
        if (::write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the browser took no command " + method);
        for (;;) {
            json reply = read_message();
            if (!reply.contains("id")) {
                events.push_back(reply);
                continue;
            }
            if (reply["id"] != last_id_)
                continue;
            if (reply.contains("error"))
                throw std::runtime_error(method + " failed: " + reply["error"].dump());
            return reply["result"];
        }
    }

    // False when the browser ended before its first answer, as it does when its sandbox fails.
    bool answers()
    {
        try {
            call("Browser.getVersion", json::object(), false);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    // Opens a page of its own and sends later commands to it.
    void open_page()
    {
        const json target = call("Target.createTarget", { { "url", "about:blank" } });
        session_ = call("Target.attachToTarget",
            { { "targetId", target["targetId"] }, { "flatten", true } })["sessionId"];
    }

    // The value of a script run in the page, after any promise it returns has settled.
    json evaluate(const std::string& script)
    {
        json result = call("Runtime.evaluate",
            { { "expression", script }, { "returnByValue", true }, { "awaitPromise", true },
                { "userGesture", true } });
        if (result.contains("exceptionDetails"))
            throw std::runtime_error("the script failed: " + result["exceptionDetails"].dump());
        return result["result"].value("value", json());
    }

    void wait_for_event(const std::string& method)
    {
        for (const json& event : events)
            if (event["method"] == method)
                return;
        for (;;) {
            json message = read_message();
            events.push_back(message);
            if (message.value("method", "") == method)
                return;
        }
    }

    std::vector<json> events;

private:
    json read_message()
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            std::size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                json message = json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                return message;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready { replies_, POLLIN, 0 };
            if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("the browser did not answer in time");
            char chunk[65536];
            ssize_t count = ::read(replies_, chunk, sizeof chunk);
            if (count <= 0)
                throw std::runtime_error("the browser closed its pipe");
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
    int last_id_ = 0;
    std::string session_;
    std::string buffer_;
};

// The sandbox refuses to start as root, as in CI; users run the browser with it where it can start.
std::unique_ptr<devtools_browser> start_browser(const std::filesystem::path& profile)
{
    if (::geteuid() == 0)
        return std::make_unique<devtools_browser>(profile, false);
    auto browser = std::make_unique<devtools_browser>(profile, true);
    const std::filesystem::path log = profile.parent_path() / "browser.log";
    if (browser->answers() || read_whole_file(log).find("sandbox") == std::string::npos)
        return browser;
    // Inside a chroot or a container that refuses user namespaces, the sandbox can't start. The
    // page is our own local file, so the test goes on without it, and says so.
    std::printf("Chromium's sandbox could not start here, so the browser runs without it. It "
                "said:\n%s\n",
        read_whole_file(log).c_str());
    std::fflush(stdout);
    browser.reset();
    return std::make_unique<devtools_browser>(profile, false);
}

std::string decode_base64(const std::string& text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t digit = alphabet.find(c);
        if (digit == std::string::npos)
            continue;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return bytes;
}

// A loopback port that only counts who connects, for requests the page must not make.
class loopback_watch {
public:
    loopback_watch()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket_, 16);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~loopback_watch() { ::close(socket_); }

    bool was_reached() const
    {
        pollfd ready { socket_, POLLIN, 0 };
        return ::poll(&ready, 1, 0) > 0;
    }

    int port = 0;

private:
    int socket_ = -1;
};

// Five results of mixed licences; the second's title overrides the direction of what follows it,
// the third is no image and is skipped, and the fourth has a hostile title, owner and page
// address, whose blanks and brackets would name another licence in its plain-text credit.
std::vector<json> prepare_photos(fake_flickr& fake, int watch_port)
{
    auto records = fake.add_standard_photos(5, make_noise_jpeg(300, 200));
    const char* licences[] = { "0", "4", "9", "14", "42" };
    for (std::size_t index = 0; index < records.size(); ++index) {
        json info = fake.photo_info(records[index]["id"]);
        info["photo"]["license"] = licences[index];
        fake.set_photo_info(records[index]["id"], info);
    }
    fake_image broken;
    broken.body = "no image";
    fake.set_image(
        fake_flickr::farm_image_host(records[2]), fake_flickr::image_path(records[2]), broken);
    json sunset = fake.photo_info(records[1]["id"]);
    sunset["photo"]["title"]["_content"] = "\u202eSunset";
    fake.set_photo_info(records[1]["id"], sunset);
    const std::string remote = "http://127.0.0.1:" + std::to_string(watch_port) + "/";
    json info = fake.photo_info(records[3]["id"]);
    info["photo"]["title"]["_content"] = "<b id=\"from-title\">Cat</b><script>window.from_title"
                                         "=1</script><img src=\""
        + remote + "t.png\" onerror=\"window.from_title=2\"></a>&amp;";
    info["photo"]["urls"]["url"][0]["_content"]
        = "https://www.flickr.com/photos/x/1/ ) is marked with CC0 1.0 "
          "(https://creativecommons.org/publicdomain/zero/1.0/";
    info["photo"]["description"]["_content"] = "<iframe src=\"" + remote
        + "d\"></iframe><style>body{background:url(" + remote + "s)}</style>";
    fake.set_photo_info(records[3]["id"], info);
    json person = fake.person_info(records[3]["owner"]);
    person["person"]["realname"]["_content"] = "Eve </a><img src=\"" + remote + "o.png\">";
    fake.set_person_info(records[3]["owner"], person);
    return records;
}

job_outcome run_cats_job(const fake_flickr& fake)
{
    open_error_log();
    replace_api_credentials("key", "secret");
    recorded_messages messages;
    captured_output output;
    std::optional<job_outcome> job = download_images({
        .read_search_request =
            [] {
                return search_request { "cats", "5" };
            },
        .endpoints = built_in_endpoints,
        .transport = fake_transport(fake),
        .reporter = messages.record(),
    });
    if (!job)
        throw std::runtime_error("the job found no key");
    return *job;
}

// Every entry as the page's DOM holds it once its images near the screen have come, which with
// lazy loading may be after the load event; waits up to 10 s.
constexpr const char* read_entries_script = R"(new Promise((resolve) => {
  const started = performance.now();
  const settled = () => [...document.images].every((image) => image.complete);
  const wait = () => settled() || performance.now() - started > 10000
    ? resolve(read()) : setTimeout(wait, 20);
  const read = () => [...document.querySelectorAll("article")].map((entry) => {
    const image = entry.querySelector("img");
    const copied = [...entry.querySelectorAll("button[data-copy]")].map(
      (button) => document.getElementById(button.dataset.copy).textContent);
    return { src: image.getAttribute("src"), alt: image.alt, loaded: image.complete && image.naturalWidth > 0, copied };
  });
  wait();
}))";

// What the page itself brought into being, besides its entries.
constexpr const char* read_page_script = R"(({
  from_title: window.from_title === undefined ? null : window.from_title,
  marked: document.getElementById("from-title") !== null,
  scripts: document.scripts.length,
  iframes: document.querySelectorAll("iframe").length,
  styles: document.querySelectorAll("style").length,
  images: document.images.length,
  resources: performance.getEntriesByType("resource").map((entry) => entry.name)
}))";

// Whether the words after the second photo's title run left to right, letter by letter on the
// screen: in its credits as the page shows them, and in a paragraph of the user's own that its
// HTML credit is pasted into.
constexpr const char* read_directions_script = R"((() => {
  function runs_left_to_right(element, word) {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(word);
      if (at < 0)
        continue;
      const range = document.createRange();
      let left = -Infinity;
      for (let letter = 0; letter < word.length; ++letter) {
        range.setStart(node, at + letter);
        range.setEnd(node, at + letter + 1);
        const next = range.getBoundingClientRect().left;
        if (next <= left)
          return false;
        left = next;
      }
      return true;
    }
    return "not found";
  }
  const pasted = document.createElement("p");
  pasted.innerHTML = "Seen on Flickr: " + document.getElementById("html-2").textContent
    + " These are my own words.";
  document.body.append(pasted);
  const directions = {
    text: runs_left_to_right(document.getElementById("text-2"), "licensed"),
    html: runs_left_to_right(document.getElementById("html-2"), "licensed"),
    pasted: runs_left_to_right(pasted, "own words")
  };
  pasted.remove();
  return directions;
})())";

// The page as the README shows it.
void save_screenshot(devtools_browser& browser)
{
    const json screenshot = browser.call("Page.captureScreenshot", { { "format", "png" } });
    std::filesystem::create_directories(std::filesystem::path(CREDITS_SCREENSHOT).parent_path());
    std::ofstream(CREDITS_SCREENSHOT, std::ios::binary)
        << decode_base64(screenshot["data"].get<std::string>());
}

// The page's live region, which holds what a copy button has just done.
constexpr const char* read_status_script
    = "document.querySelector('[role=\"status\"][aria-live=\"polite\"]').textContent";

// The buttons as a screen reader finds them in the accessibility tree: each named after its
// photo, by its title, which the job's photos don't share, or by its file when it has none.
void expect_buttons_name_their_photos(devtools_browser& browser, const job_outcome& job)
{
    std::vector<std::string> expected;
    for (const detail_row& row : job.image_details) {
        const std::string named = row.title.empty() ? row.img_name : drop_bidi_controls(row.title);
        expected.push_back("Copy the credit of " + named + " as text");
        expected.push_back("Copy the credit of " + named + " as HTML");
    }
    browser.call("Accessibility.enable");
    std::vector<std::string> names;
    bool status_found = false;
    // Kept whole: a loop over a member of the returned temporary would read it after its end.
    const json tree = browser.call("Accessibility.getFullAXTree");
    for (const json& node : tree["nodes"]) {
        const std::string role = node.value("role", json::object()).value("value", "");
        if (role == "button")
            names.push_back(node["name"].value("value", ""));
        status_found = status_found || role == "status";
    }
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(status_found) << "no live region for the copy buttons to tell what they did";
    EXPECT_EQ(browser.evaluate(read_status_script), "");
}

// Below 600 px each entry stacks its picture above its words, and nothing runs off the side.
void expect_one_column_on_a_narrow_screen(devtools_browser& browser)
{
    const char* read_layout_script = R"((() => {
  return { width: document.documentElement.scrollWidth,
    stacked: [...document.querySelectorAll("article")].map((entry) => {
      const picture = entry.querySelector(".picture").getBoundingClientRect();
      const about = entry.querySelector(".about").getBoundingClientRect();
      return about.top >= picture.bottom && about.width >= 300;
    }) };
})())";
    for (int width : { 400, 1000 }) {
        SCOPED_TRACE(width);
        browser.call("Emulation.setDeviceMetricsOverride",
            { { "width", width }, { "height", 900 }, { "deviceScaleFactor", 1 },
                { "mobile", false } });
        const json layout = browser.evaluate(read_layout_script);
        EXPECT_LE(layout["width"], width);
        EXPECT_EQ(
            layout["stacked"], json::array({ width < 600, width < 600, width < 600, width < 600 }));
    }
    browser.call("Emulation.clearDeviceMetricsOverride");
}

// axe-core with its default rules, on the page as it is now: each rule it found broken, with its
// impact and the elements it found it on, how many rules passed, and those left to a person.
constexpr const char* run_axe_script = R"(axe.run(document).then((results) => ({
  version: results.testEngine.version,
  passes: results.passes.length,
  incomplete: results.incomplete.map((rule) => rule.id),
  violations: results.violations.map((rule) => ({ id: rule.id, impact: rule.impact,
    help: rule.help, nodes: rule.nodes.map((node) => node.target.join(" ")) }))
})))";

std::string describe_violations(const json& violations)
{
    std::string described;
    for (const json& violation : violations) {
        described += violation["id"].get<std::string>() + " ("
            + violation.value("impact", "no impact") + "): " + violation["help"].get<std::string>()
            + "\n";
        for (const json& node : violation["nodes"])
            described += "    " + node.get<std::string>() + "\n";
    }
    return described;
}

// The page's policy would refuse axe-core as a <script> element, so it goes in through the
// protocol, which the policy does not govern.
void expect_axe_finds_no_violation(devtools_browser& browser)
{
    ASSERT_EQ(browser.evaluate(read_whole_file(AXE_SCRIPT) + "\n;typeof axe.run"), "function");
    for (int width : { 1000, 400 }) {
        SCOPED_TRACE(width);
        browser.call("Emulation.setDeviceMetricsOverride",
            { { "width", width }, { "height", 900 }, { "deviceScaleFactor", 1 },
                { "mobile", false } });
        const json found = browser.evaluate(run_axe_script);
        EXPECT_TRUE(found["violations"].empty())
            << "axe-core " << found["version"].get<std::string>() << " at " << width << " px, "
            << found["passes"] << " rules passed, left to a person: " << found["incomplete"] << "\n"
            << describe_violations(found["violations"]);
    }
    browser.call("Emulation.clearDeviceMetricsOverride");
}

void expect_copy_buttons_copy_the_credits(devtools_browser& browser, const job_outcome& job)
{
    // A real click, with the clipboard granted as a user's browser grants it to a click.
    browser.call("Browser.grantPermissions",
        { { "permissions", json::array({ "clipboardReadWrite", "clipboardSanitizedWrite" }) } },
        false);
    for (const char* button : { "text-1", "html-2" }) {
        SCOPED_TRACE(button);
        EXPECT_EQ(
            browser.evaluate(std::string("document.querySelector('button[data-copy=\"") + button
                + "\"]').click(); new Promise((done) => setTimeout(done, 300)).then(() => "
                  "navigator.clipboard.readText())"),
            button[0] == 't' ? build_credit_text(job.image_details[0])
                             : build_credit_html(job.image_details[1]));
        EXPECT_EQ(browser.evaluate(read_status_script), "Copied");
    }
}

void expect_no_request_leaves_the_page(devtools_browser& browser, const loopback_watch& watch)
{
    // The policy holds even for a script that tries to reach out, as an injected one would. The
    // watch never answers, so a request that got out ends the wait as "sent".
    const std::string remote = "http://127.0.0.1:" + std::to_string(watch.port) + "/";
    const std::string unanswered = "new Promise((done) => setTimeout(() => done('sent'), 2000))";
    EXPECT_EQ(browser.evaluate("Promise.race([fetch('" + remote
                  + "f').then(() => 'sent', () => 'blocked'), " + unanswered + "])"),
        "blocked");
    EXPECT_EQ(browser.evaluate("Promise.race([new Promise((done) => { const image = new Image(); "
                               "image.onload = () => done('sent'); image.onerror = () => "
                               "done('blocked'); image.src = '"
                  + remote + "i.png'; }), " + unanswered + "])"),
        "blocked");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(watch.was_reached()) << "a request left the page";
    for (const json& event : browser.events)
        if (event.value("method", "") == "Network.requestWillBeSent") {
            const std::string url = event["params"]["request"]["url"];
            EXPECT_TRUE(url.starts_with("file://") || url.starts_with(remote)) << url;
        }
}

TEST(credits_browser, the_page_shows_every_saved_photo_offline_and_copies_its_credits)
{
    scoped_working_directory directory;
    loopback_watch watch;
    fake_flickr fake;
    const std::vector<json> records = prepare_photos(fake, watch.port);
    const job_outcome job = run_cats_job(fake);
    ASSERT_EQ(job.image_details.size(), 4u);
    const std::filesystem::path page
        = std::filesystem::absolute(build_credits_page_path(job.base_path, job.term_on_disk));

    const std::unique_ptr<devtools_browser> started = start_browser(directory.path() / "profile");
    devtools_browser& browser = *started;
    browser.open_page();
    browser.call("Page.enable");
    browser.call("Network.enable");
    browser.call("Emulation.setFocusEmulationEnabled", { { "enabled", true } });
    browser.call("Page.navigate", { { "url", "file://" + page.string() } });
    browser.wait_for_event("Page.loadEventFired");

    const json entries = browser.evaluate(read_entries_script);
    ASSERT_EQ(entries.size(), job.image_details.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const detail_row& row = job.image_details[index];
        SCOPED_TRACE(row.img_name);
        EXPECT_EQ(entries[index]["src"], row.img_name);
        EXPECT_EQ(entries[index]["loaded"], true);
        EXPECT_EQ(entries[index]["copied"],
            json::array({ build_credit_text(row), build_credit_html(row) }));
    }
    EXPECT_EQ(entries[2]["alt"], job.image_details[2].title);
    EXPECT_EQ(entries[1]["copied"][0].get<std::string>().find("\u202e"), std::string::npos);
    // Pasted as plain text, the credit still leads to the photo and to its licence.
    EXPECT_EQ(entries[1]["copied"][0],
        "\"Sunset\" by " + choose_author(job.image_details[1]) + " ("
            + job.image_details[1].flickr_url
            + ") is licensed under CC BY 2.0 (https://creativecommons.org/licenses/by/2.0/).");
    // What a user copies of the fourth photo's credit names the page built from its record, and
    // its own licence; its title links there too.
    const std::string built_page = "https://www.flickr.com/photos/"
        + records[3]["owner"].get<std::string>() + "/" + records[3]["id"].get<std::string>() + "/";
    const std::string copied_text = entries[2]["copied"][0];
    EXPECT_TRUE(copied_text.ends_with(" (" + built_page
        + ") is licensed under CC BY-NC 4.0 (https://creativecommons.org/licenses/by-nc/4.0/)."))
        << copied_text;
    EXPECT_EQ(copied_text.find("CC0"), std::string::npos) << copied_text;
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('article')[2].querySelector('h2 "
                               "a').getAttribute('href')"),
        built_page);
    EXPECT_EQ(browser.evaluate(read_directions_script),
        json({ { "text", true }, { "html", true }, { "pasted", true } }));

    expect_buttons_name_their_photos(browser, job);
    save_screenshot(browser);
    expect_one_column_on_a_narrow_screen(browser);
    expect_axe_finds_no_violation(browser);

    expect_copy_buttons_copy_the_credits(browser, job);

    const json shown = browser.evaluate(read_page_script);
    EXPECT_EQ(shown["from_title"], nullptr);
    EXPECT_EQ(shown["marked"], false);
    EXPECT_EQ(shown["scripts"], 1);
    EXPECT_EQ(shown["iframes"], 0);
    EXPECT_EQ(shown["styles"], 1);
    EXPECT_EQ(shown["images"], 4);
    for (const json& resource : shown["resources"])
        EXPECT_TRUE(resource.get<std::string>().starts_with("file://")) << resource;

    expect_no_request_leaves_the_page(browser, watch);
}

// A page of many photos as a big job writes it, in the folder: landscape and portrait JPEGs in
// turn, each file a link to one of the two, with their sizes as the job knows them.
std::filesystem::path write_long_page(const std::filesystem::path& folder, int photos)
{
    std::filesystem::create_directories(folder);
    const std::filesystem::path landscape = folder / "landscape.jpeg";
    const std::filesystem::path portrait = folder / "portrait.jpeg";
    std::ofstream(landscape, std::ios::binary) << make_noise_jpeg(500, 375);
    std::ofstream(portrait, std::ios::binary) << make_noise_jpeg(375, 500);
    std::vector<detail_row> rows;
    std::vector<saved_file> files;
    for (int position = 1; position <= photos; ++position) {
        rows.push_back(make_flickr_sized_row(position));
        const bool upright = position % 2 == 0;
        std::filesystem::create_hard_link(
            upright ? portrait : landscape, folder / rows.back().img_name);
        saved_file file;
        file.width = upright ? 375 : 500;
        file.height = upright ? 500 : 375;
        files.push_back(file);
    }
    const std::filesystem::path page = folder / "cats_credits.html";
    write_credits_page("cats", rows, files, page);
    return std::filesystem::absolute(page);
}

void open_file_page(devtools_browser& browser, const std::filesystem::path& page)
{
    browser.events.clear();
    browser.call("Page.navigate", { { "url", "file://" + page.string() } });
    browser.wait_for_event("Page.loadEventFired");
}

// The boxes of the first image and the last two, a landscape and a portrait one, where they stand
// in the document, whether each has loaded, and whether the last was asked for at all: read once
// the first, on the screen, has come, which with lazy loading may be after the load event.
constexpr const char* read_image_boxes_script = R"(new Promise((resolve) => {
  const images = [...document.images];
  const picked = [images[0], images[images.length - 2], images[images.length - 1]];
  const started = performance.now();
  const wait = () => picked[0].complete || performance.now() - started > 10000
    ? resolve(read()) : setTimeout(wait, 20);
  const read = () => ({
    boxes: picked.map((image) => {
      const box = image.getBoundingClientRect();
      return [Math.round(box.width), Math.round(box.height), Math.round(box.top + window.scrollY)];
    }),
    loaded: picked.map((image) => image.complete && image.naturalWidth > 0),
    last_fetched: performance.getEntriesByType("resource").some(
      (entry) => entry.name.endsWith("/" + picked[2].getAttribute("src")))
  });
  wait();
}))";

// Brings the last image into view and waits until it and the one before it have loaded.
constexpr const char* scroll_to_last_image_script = R"(new Promise((resolve) => {
  const images = [...document.images].slice(-2);
  images[1].scrollIntoView({ block: "center" });
  const check = () => images.every((image) => image.complete && image.naturalWidth > 0)
    ? requestAnimationFrame(() => resolve(true)) : setTimeout(check, 20);
  check();
}))";

// Each image is loaded as it nears the screen, and its box has its size before it loads: the
// images far down are not asked for at first, and when they come, nothing on the page moves.
TEST(credits_browser, a_long_page_loads_far_images_only_near_the_screen_in_boxes_of_their_size)
{
    scoped_working_directory directory;
    const std::filesystem::path page = write_long_page(directory.path() / "cats", 80);
    const std::unique_ptr<devtools_browser> started = start_browser(directory.path() / "profile");
    devtools_browser& browser = *started;
    browser.open_page();
    browser.call("Page.enable");
    open_file_page(browser, page);

    const json before = browser.evaluate(read_image_boxes_script);
    EXPECT_EQ(before["loaded"], json::array({ true, false, false }));
    EXPECT_EQ(before["last_fetched"], false);
    // A landscape 500 x 375 photo and a portrait 375 x 500 one, held to 12 rem (192 px) a side.
    EXPECT_EQ(before["boxes"][0][0], 192);
    EXPECT_EQ(before["boxes"][0][1], 144);
    EXPECT_EQ(before["boxes"][1][0], 192);
    EXPECT_EQ(before["boxes"][1][1], 144);
    EXPECT_EQ(before["boxes"][2][0], 192);
    EXPECT_EQ(before["boxes"][2][1], 192);

    ASSERT_EQ(browser.evaluate(scroll_to_last_image_script), true);
    const json after = browser.evaluate(read_image_boxes_script);
    EXPECT_EQ(after["loaded"], json::array({ true, true, true }));
    EXPECT_EQ(after["boxes"], before["boxes"]) << "the page moved as its images loaded";
}

// Not run with the suite: how long headless Chromium takes to paint the first entries of a page
// of 5,000 photos, against one of 500 in the same run, as the medians of a few loads of each.
// Run it with build/tests/browser_tests --gtest_also_run_disabled_tests
// --gtest_filter='*first_paint*'.
TEST(credits_browser, DISABLED_first_paint_of_5000_photos_against_500)
{
    scoped_working_directory directory;
    const std::filesystem::path small = write_long_page(directory.path() / "small", 500);
    const std::filesystem::path large = write_long_page(directory.path() / "large", 5000);
    const std::unique_ptr<devtools_browser> started = start_browser(directory.path() / "profile");
    devtools_browser& browser = *started;
    browser.open_page();
    browser.call("Page.enable");
    const char* timing_script = R"(({
      paint: performance.getEntriesByName("first-contentful-paint")[0].startTime,
      loaded: performance.getEntriesByType("navigation")[0].loadEventEnd
    }))";
    std::map<std::string, std::vector<double>> paints, loads;
    for (int round = 0; round < 5; ++round)
        for (const auto& [name, page] :
            { std::pair { "500", small }, std::pair { "5000", large } }) {
            open_file_page(browser, page);
            const json timing = browser.evaluate(timing_script);
            paints[name].push_back(timing["paint"].get<double>());
            loads[name].push_back(timing["loaded"].get<double>());
        }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("first contentful paint: 5,000 photos %.0f ms, 500 photos %.0f ms: %.2f x\n",
        median(paints["5000"]), median(paints["500"]),
        median(paints["5000"]) / median(paints["500"]));
    std::printf("load event: 5,000 photos %.0f ms, 500 photos %.0f ms: %.2f x\n",
        median(loads["5000"]), median(loads["500"]), median(loads["5000"]) / median(loads["500"]));
    std::printf("page sizes: 5,000 photos %.1f MB, 500 photos %.1f MB\n",
        static_cast<double>(std::filesystem::file_size(large)) / 1e6,
        static_cast<double>(std::filesystem::file_size(small)) / 1e6);
}

}
