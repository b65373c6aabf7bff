// Measures the photo loop of a download job against a fake Flickr that holds every reply for a
// set delay: how far below the time its replies take one after another the job finishes, how
// many connections and full TLS handshakes it makes per host and over which protocol, its CPU
// and its memory. The fake runs in its own process, so does the HTTP/2 front put before it for
// the HTTP/2 runs, and each job runs in a forked child, so that none's work is counted in
// another's. The job's CPU is held as instructions, counted under callgrind, against the
// instructions of the check of the same photos' JPEGs, counted in the same run: CPU time varies
// by half between identical runs on a shared machine, its instruction count by 1 or 2 %, as the
// job's connections and the timing of its replies vary.
//
// The bench, its fake, its front and its jobs run with an OpenSSL configuration of the bench's
// own (openssl.cnf beside this file), which keeps the library's defaults as a stock Debian does:
// a machine whose own configuration puts a slow curve first would make every handshake cost
// several times what it costs on users' machines. The program itself keeps to the system's.
//
// A job of 5,000 photos walks the fake's pages and upload-date windows past Flickr's cap, at the
// key's pace on a clock that skips the waits for the hour: each distinct photo saved once, its
// requests the search pages and three a photo, its wall time against the floor that the bounds on
// transfers at once allow its requests, its memory against the 500-photo job's, the ledger's
// share and the size of its credits page. Every run shows its calls by method, and two short
// runs count the calls with credits from the search.
//
// `job_bench --run NAME` runs one of the jobs alone, such as http2-100-20, to profile it.
#include "core/platform/c_handles.h"
#include "core/flickr/call_ledger.h"
#include "core/disk/credentials_store.h"
#include "core/disk/credits_page.h"
#include "core/job/download_job.h"
#include "core/job/search_walk.h"
#include "core/job/user_messages.h"
#include "core/disk/durable_files.h"
#include "core/disk/error_log.h"
#include "core/platform/libcurl_process.h"
#include "core/disk/image_conversion.h"
#include "core/platform/memory_use.h"
#include "core/platform/sha256.h"
#include "core/flickr/photo_count.h"
#include "bench/instruction_counts.h"
#include "support/http2_front.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <curl/curl.h>
#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fake server spreads its photos over farm60 up to farm<60 + farms - 1>.
constexpr int farm_count = 3;
constexpr int first_farm = 60;
constexpr int most_connections_per_host = 8;
// Decoding each JPEG whole, decrypting the replies, one full handshake a host, and writing,
// syncing and naming each photo are the instructions per photo the job can't do with less: about
// 1.2 checks. Above them the transfers, the replies' reading and the ledger may cost a third of
// a check more.
constexpr double instructions_goal_checks = 1.55;
constexpr int check_repeats = 3;
constexpr int floor_passes_before = 2;
constexpr int floor_passes_after = 3;
constexpr double peak_rss_goal_mb = 60.0;
// Under callgrind a job runs some fifty times slower, and its time limit grows with it: set in
// the process that callgrind counts.
constexpr unsigned callgrind_slowdown = 50;
unsigned child_time_factor = 1;
constexpr double rss_growth_goal_mb = 10.0;
// A job run one transfer at a time can't beat its bound, and should not lose much to it.
constexpr double one_at_a_time_ceiling = 1.15;
// The call ledger's share of a 500-photo job's wall time: its reads before and after the job and
// its eleven commits stay within the job's own run-to-run spread, where a commit per call would
// take several times the whole job.
constexpr double ledger_share_goal = 0.05;
constexpr int ledger_repeats = 5;
constexpr int paced_ledger_repeats = 3;
// The same 500-photo job with and without its ledger, taken in turns this many times each.
constexpr int ledger_pairs = 3;
// The photo loop calls the window's hook after each image it checks, so the longest check is the
// longest the window goes without a repaint on its account.
// The larger the size, the larger the image the check takes: for 1024 px the bound lets a square
// of 1324 pixels through, 2.7 times the pixels of the 500-pixel size's 800 x 800, and its check may
// hold the window for up to 150 ms.
struct checked_size {
    image_size size;
    const char* name;
    double longest_check_ms;
};
constexpr checked_size checked_sizes[]
    = { { image_size::px500, "500 px", 100.0 }, { image_size::px1024, "1024 px", 150.0 } };

struct bench_run {
    // What `--run` picks it by.
    const char* name = "";
    int photos = 0;
    int delay_ms = 0;
    int transfers_in_flight = 16;
    // The goal for wall time over the bound; none for the one-at-a-time run, which checks the
    // bound itself.
    double ratio_goal = 0;
    // Syncs the saved photos together at the end instead of each before its rename, to show what
    // the fsync per photo costs; its figures are shown, not held to a goal.
    bool sync_at_end = false;
    // Every photo's description this long, to show that the job keeps only what a cell shows;
    // its premise is its peak memory alone.
    int description_bytes = 0;
    // Runs the job with a ledger that fails as it opens, as one that can't be read does, so that
    // the job writes no call: the reference for what the ledger adds to a job's wall time.
    bool without_ledger = false;
    // Through the HTTP/2 front, whose wall time is held against the HTTP/1.1 run of the same
    // photos and delay, by its name.
    bool over_http2 = false;
    const char* http1_reference = "";
    double wall_over_http1_goal = 0;
    // Its job's instructions are counted under callgrind as well, and held against the check's.
    bool count_instructions = false;
    // A job past one page and past Flickr's cap: the fake's search reaches only its first 4,000
    // results, its pages overlap and its total is wrong, as Flickr's are, so that the job walks
    // pages and then upload-date windows. Its worst case doesn't fit the key's hour, so it goes at
    // the key's pace, on a clock that skips each wait for the hour as the tests' clock does. Its
    // closing stage follows the measured loop, for the credits page's size.
    bool big_job = false;
    // Credits from the search instead of each photo's details.
    bool credits_from_search = false;
    // Only its calls are counted and shown, with the photos collected held: it runs at a short
    // delay, since the calls don't depend on it.
    bool calls_only = false;
};

// A big job keeps every host as busy as its bounds let it, but for the moments when a page is
// searched: its wall time over the floor those bounds allow, from the requests each host saw.
constexpr double big_job_floor_goal = 1.3;
// The big job's pages as the fake gives them: each starts this many results early, and the
// total is this much above the truth, as the big-job tests' fake gives them.
constexpr int big_job_overlap = 40;
constexpr const char* big_job_total_factor = "1.2";
constexpr double big_job_page_goal_mb = 25.0;

// Over HTTP/2, one connection per host carries many streams at once, where HTTP/1.1 has one
// transfer per connection and at most 8 connections: the same job should take well under the
// time it takes over HTTP/1.1.
constexpr double http2_wall_goal = 0.6;

const std::vector<bench_run> bench_runs {
    { .name = "http1-100-20",
        .photos = 100,
        .delay_ms = 20,
        .transfers_in_flight = 16,
        .ratio_goal = 0.15,
        .count_instructions = true },
    { .name = "http1-500-20",
        .photos = 500,
        .delay_ms = 20,
        .transfers_in_flight = 16,
        .ratio_goal = 0.15 },
    { .name = "http1-100-100",
        .photos = 100,
        .delay_ms = 100,
        .transfers_in_flight = 16,
        .ratio_goal = 0.10 },
    { .name = "http1-100-20-one-at-a-time",
        .photos = 100,
        .delay_ms = 20,
        .transfers_in_flight = 1,
        .ratio_goal = 0 },
    { .name = "http1-100-20-sync-at-end",
        .photos = 100,
        .delay_ms = 20,
        .transfers_in_flight = 16,
        .ratio_goal = 0.15,
        .sync_at_end = true },
    { .name = "http1-100-20-long-descriptions",
        .photos = 100,
        .delay_ms = 20,
        .transfers_in_flight = 16,
        .ratio_goal = 0,
        .description_bytes = 5 * 1024 * 1024 },
    { .name = "http2-100-20",
        .photos = 100,
        .delay_ms = 20,
        .transfers_in_flight = 16,
        .over_http2 = true,
        .http1_reference = "http1-100-20",
        .wall_over_http1_goal = http2_wall_goal,
        .count_instructions = true },
    { .name = "http2-500-20",
        .photos = 500,
        .delay_ms = 20,
        .transfers_in_flight = 16,
        .over_http2 = true },
    { .name = "http2-100-100",
        .photos = 100,
        .delay_ms = 100,
        .transfers_in_flight = 16,
        .over_http2 = true,
        .http1_reference = "http1-100-100",
        .wall_over_http1_goal = http2_wall_goal },
    { .name = "http1-5000-20",
        .photos = 5000,
        .delay_ms = 20,
        .transfers_in_flight = 16,
        .ratio_goal = big_job_floor_goal,
        .big_job = true },
    { .name = "http1-5000-search-credits",
        .photos = 5000,
        .delay_ms = 2,
        .big_job = true,
        .credits_from_search = true,
        .calls_only = true },
    { .name = "http1-500-search-credits",
        .photos = 500,
        .delay_ms = 2,
        .credits_from_search = true,
        .calls_only = true },
};

// The 500-photo job that the big job's memory is held against, measured in the same run.
constexpr const char* big_job_memory_reference = "http1-500-20";

struct fake_server_process {
    pid_t pid = -1;
    int port = 0;
    // The server's standard input: it stops when this closes, even if the benchmark crashes.
    int input = -1;
};

struct job_figures {
    double wall_ms = 0;
    double cpu_ms = 0;
    // The part of cpu_ms spent in the kernel: sockets, files, syncs and page faults.
    double system_cpu_ms = 0;
    double peak_rss_mb = 0;
    // -1 when the job failed or did not finish.
    int collected = -1;
    // Of a big job, whose wall time and peak RSS above are those of its photo loop: the search
    // pages it walked, the distinct photo ids it saved, the photos in its folder, and its closing
    // stage, with the whole job's peak RSS and the credits page's size.
    std::size_t pages = 0;
    std::size_t distinct_ids = 0;
    std::size_t files_saved = 0;
    double closing_ms = 0;
    double whole_peak_rss_mb = 0;
    double page_mb = 0;
    nlohmann::json page_kinds = nlohmann::json::object();
};

std::filesystem::path make_temporary_directory()
{
    std::string pattern
        = (std::filesystem::temp_directory_path() / "vantrelle-fake-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

int wait_for_port_file(const std::filesystem::path& file, pid_t server)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int port = 0;
        if (std::ifstream(file) >> port)
            return port;
        if (waitpid(server, nullptr, WNOHANG) == server)
            throw std::runtime_error("the fake Flickr server exited before listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the fake Flickr server did not start listening");
}

fake_server_process start_fake_server(const bench_run& run, const std::filesystem::path& directory)
{
    const auto port_file = directory / "port";
    const std::string photo_text = std::to_string(run.photos);
    const std::string delay_text = std::to_string(run.delay_ms);
    const std::string farm_text = std::to_string(farm_count);
    const std::string description_text = std::to_string(run.description_bytes);
    const std::string overlap_text = std::to_string(run.big_job ? big_job_overlap : 0);
    const char* total_factor = run.big_job ? big_job_total_factor : "1";
    int input[2];
    if (pipe(input) != 0)
        throw std::runtime_error("pipe failed");
    fake_server_process server;
    server.pid = fork();
    if (server.pid < 0)
        throw std::runtime_error("fork failed");
    if (server.pid == 0) {
        dup2(input[0], STDIN_FILENO);
        close(input[0]);
        close(input[1]);
        execl(FAKE_FLICKR_SERVER, FAKE_FLICKR_SERVER, "--photos", photo_text.c_str(), "--delay-ms",
            delay_text.c_str(), "--farms", farm_text.c_str(), "--description-bytes",
            description_text.c_str(), "--overlap", overlap_text.c_str(), "--total-factor",
            total_factor, "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    server.input = input[1];
    server.port = wait_for_port_file(port_file, server.pid);
    return server;
}

void stop_fake_server(const fake_server_process& server)
{
    close(server.input);
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
}

// Twice the one-at-a-time time and then some: a job that hangs ends as a failure, not a hung
// benchmark.
unsigned child_time_limit_seconds(const bench_run& run)
{
    return child_time_factor
        * static_cast<unsigned>(30 + 2 * (1 + 3 * run.photos) * run.delay_ms / 1000);
}

// The hosts the fake serves the job's photos from.
std::vector<std::string> expected_hosts()
{
    std::vector<std::string> hosts { "api.flickr.com" };
    for (int farm = first_farm; farm < first_farm + farm_count; ++farm)
        hosts.push_back("farm" + std::to_string(farm) + ".staticflickr.com");
    return hosts;
}

// A clock of the job's own, ahead of the system's by the waits it skipped: a job past the key's
// hour goes on at once where it would wait for the hour, as the tests' clock does.
void skip_waits_for_the_hour(job_settings& settings)
{
    auto ahead = std::make_shared<call_clock::duration>(call_clock::duration::zero());
    settings.read_clock = [ahead] { return call_clock::now() + *ahead; };
    settings.wait_until = [ahead](call_clock::time_point until) {
        *ahead += std::max(call_clock::duration::zero(), until - (call_clock::now() + *ahead));
    };
}

job_settings make_job_settings(const bench_run& run, int port)
{
    job_settings settings;
    settings.read_search_request = [&run] {
        search_request request { .query = "cats", .per_page_text = std::to_string(run.photos) };
        if (run.credits_from_search)
            request.options.credits = credit_source::search;
        return request;
    };
    if (run.big_job)
        skip_waits_for_the_hour(settings);
    settings.endpoints = built_in_endpoints;
    settings.transport = fake_transport(port, expected_hosts());
    settings.transport.transfers_in_flight = run.transfers_in_flight;
    settings.sync_each_photo = !run.sync_at_end;
    settings.reporter.print_line = print_on_standard_output;
    settings.reporter.show_warning = [](const std::string&, const std::string&) {};
    settings.reporter.log_record = log_error_record;
    return settings;
}

// A view in the ledger's place can't take the ledger's index, so the ledger fails as it opens
// and the job goes on without it.
void block_call_ledger()
{
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2("db/license.db", &raw, SQLITE_OPEN_READWRITE, nullptr);
    const database_handle database(raw);
    if (opened != SQLITE_OK
        || sqlite3_exec(database.get(),
               "CREATE VIEW flickr_calls AS SELECT '' AS key_hash, 0 AS called_at_ms", nullptr,
               nullptr, nullptr)
            != SQLITE_OK)
        throw std::runtime_error("could not put a view in the call ledger's place");
}

double read_own_peak_rss_mb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The search pages a walk asked for, by what they were for: the plain query's, the first pages of
// windows past the cap and so split, those of windows that hold no photo, and the pages of the
// windows walked, those that brought nothing new among them.
nlohmann::json count_page_kinds(const std::vector<walked_page>& pages)
{
    nlohmann::json kinds { { "plain", 0 }, { "split", 0 }, { "empty", 0 }, { "walked", 0 },
        { "nothing_new", 0 } };
    for (const walked_page& page : pages) {
        const char* kind = !page.window                              ? "plain"
            : page.page == 1 && page.total > most_results_per_window ? "split"
            : page.total == 0                                        ? "empty"
                                                                     : "walked";
        kinds[kind] = kinds[kind].get<int>() + 1;
        if (page.window && page.total > 0 && page.new_photos == 0)
            kinds["nothing_new"] = kinds["nothing_new"].get<int>() + 1;
    }
    return kinds;
}

// After a big job's measured loop: what it saved, as its own outcome and its folder tell, then
// its closing stage, which writes the workbook, the manifest, the job file and the credits page.
void describe_big_job(const job_outcome& job, nlohmann::json& report)
{
    report["loop_peak_rss_mb"] = read_own_peak_rss_mb();
    std::set<std::string> ids;
    for (const saved_file& file : job.saved_files)
        ids.insert(file.photo_id);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(job.base_path))
        files += entry.path().extension() == ".jpg" ? 1 : 0;
    report["distinct_ids"] = ids.size();
    report["files_saved"] = files;
    report["pages"] = job.pages_walked.size();
    report["page_kinds"] = count_page_kinds(job.pages_walked);
    const auto started = std::chrono::steady_clock::now();
    finish_download_job(job, {});
    report["closing_ms"]
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    report["page_bytes"]
        = std::filesystem::file_size(build_credits_page_path(job.base_path, job.term_on_disk));
}

// The job, in the working directory it was handed; returns the child's exit status. What it did
// goes back through the pipe as JSON. Never inlined, since callgrind counts the instructions run
// under its name.
[[gnu::noinline]] int run_job_in_directory(const bench_run& run, int port, int result_pipe)
{
    const int null_output = open("/dev/null", O_WRONLY);
    dup2(null_output, STDOUT_FILENO);
    close(null_output);
    // As the program's start-up does.
    return_large_blocks_when_freed();
    open_error_log();
    const auto collected = download_images_without_closing(make_job_settings(run, port));
    nlohmann::json report { { "collected", collected ? collected->image_details.size() : 0 },
        { "loop_ended_ns",
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count() } };
    if (run.big_job && collected)
        describe_big_job(*collected, report);
    const std::string text = report.dump();
    const bool written
        = write(result_pipe, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return written ? 0 : 1;
}

// Runs in the measured child process: one job, as START would run it, up to its photo loop. The
// number of photos it collected goes back through the pipe.
[[noreturn]] void run_job(const bench_run& run, int port, int result_pipe)
{
    alarm(child_time_limit_seconds(run));
    try {
        _exit(run_job_in_directory(run, port, result_pipe));
    } catch (const std::exception& error) {
        std::cerr << "job_bench: the job failed: " << error.what() << "\n";
        _exit(1);
    }
}

// What the child wrote, or null when it wrote nothing.
nlohmann::json read_child_report(int result_pipe)
{
    std::string text;
    char buffer[256];
    ssize_t read_size = 0;
    while ((read_size = read(result_pipe, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(read_size));
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

double milliseconds_of(const timeval& time)
{
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_usec) / 1000.0;
}

// The job reaches the fake, or the front before it, on job_port.
// Writes out what earlier runs left for the disk, the removal of their folders among it, so that
// the syncs measured next commit their own files rather than the journal of a run before them.
void settle_disk() { ::sync(); }

job_figures measure_job(const bench_run& run, const fake_server_process& server, int job_port)
{
    // The job's working directory, with the key stored there as "Set Flickr Key" stores it, is
    // made here, and removed here once the child has ended, however it ended: neither is the
    // job's work, and a child ended by _exit or killed by a signal removes nothing.
    const scoped_working_directory directory;
    replace_api_credentials("bench-key", "bench-secret");
    if (run.without_ledger)
        block_call_ledger();
    settle_disk();
    int result_pipe[2];
    if (pipe(result_pipe) != 0)
        throw std::runtime_error("pipe failed");
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        close(server.input);
        close(result_pipe[0]);
        run_job(run, job_port, result_pipe[1]);
    }
    close(result_pipe[1]);
    int status = 0;
    rusage usage {};
    const bool waited = wait4(child, &status, 0, &usage) == child;
    auto ended = std::chrono::steady_clock::now();
    const nlohmann::json reported = read_child_report(result_pipe[0]);
    close(result_pipe[0]);
    if (!waited)
        throw std::runtime_error("wait4 failed");
    if (WIFSIGNALED(status))
        std::cerr << "job_bench: the job ended on signal " << WTERMSIG(status) << "\n";
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 && reported.is_object();
    job_figures figures {
        .wall_ms = std::chrono::duration<double, std::milli>(ended - started).count(),
        .cpu_ms = milliseconds_of(usage.ru_utime) + milliseconds_of(usage.ru_stime),
        .system_cpu_ms = milliseconds_of(usage.ru_stime),
        .peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0,
        .collected = finished ? reported["collected"].get<int>() : -1,
    };
    if (!finished || !run.big_job || !reported.contains("page_bytes"))
        return figures;
    // The steady clock is the system's monotonic one, which parent and child share.
    ended = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(reported["loop_ended_ns"].get<std::int64_t>()));
    figures.wall_ms = std::chrono::duration<double, std::milli>(ended - started).count();
    figures.whole_peak_rss_mb = figures.peak_rss_mb;
    figures.peak_rss_mb = reported["loop_peak_rss_mb"].get<double>();
    figures.pages = reported["pages"].get<std::size_t>();
    figures.page_kinds = reported["page_kinds"];
    figures.distinct_ids = reported["distinct_ids"].get<std::size_t>();
    figures.files_saved = reported["files_saved"].get<std::size_t>();
    figures.closing_ms = reported["closing_ms"].get<double>();
    figures.page_mb = static_cast<double>(reported["page_bytes"].get<std::size_t>()) / 1e6;
    return figures;
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

// Asked of the REST host through the same connection entries as the job's, which name a host the
// test certificate carries.
nlohmann::json fetch_server_stats(int port)
{
    std::unique_ptr<CURL, curl_deleter> handle { curl_easy_init() };
    std::unique_ptr<curl_slist, curl_slist_deleter> connect_to;
    for (const auto& entry : fake_transport(port, expected_hosts()).connect_to) {
        curl_slist* longer = curl_slist_append(connect_to.get(), entry.c_str());
        connect_to.release();
        connect_to.reset(longer);
    }
    const std::string ca_file = (test_certificate_dir() / "ca.pem").string();
    std::string body;
    curl_easy_setopt(handle.get(), CURLOPT_URL, "https://api.flickr.com/__stats");
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK)
        throw std::runtime_error(
            std::string("could not read the fake's figures: ") + curl_easy_strerror(code));
    return nlohmann::json::parse(body);
}

// Prints one goal or premise beside its figure; returns whether it held.
bool report(const std::string& what, const std::string& figure, bool held)
{
    std::printf("  %s  %-46s %s\n", held ? "PASS" : "FAIL", what.c_str(), figure.c_str());
    return held;
}

std::string format_number(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double thread_cpu_ms()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Checks the bodies the fake served for the run's photos, one after another with no network,
// each from a body of its own as the job's are, and hashes each checked JPEG as the manifest
// does: what every photo's bytes go through whatever the transport. Never inlined, since
// callgrind counts the instructions run under its name.
[[gnu::noinline]] void check_served_photos(const std::vector<std::string>& bodies, int photos)
{
    for (int index = 0; index < photos; ++index)
        hash_sha256(convert_image_to_jpeg(std::string(bodies[index % bodies.size()])));
}

// The CPU per photo of checking the photos: the median of a few passes.
double measure_check_cpu_ms(int photos)
{
    const std::vector<std::string> bodies = make_served_photo_bodies();
    std::vector<double> milliseconds;
    for (int repeat = 0; repeat < check_repeats; ++repeat) {
        const double started = thread_cpu_ms();
        check_served_photos(bodies, photos);
        milliseconds.push_back((thread_cpu_ms() - started) / photos);
    }
    return median_of(milliseconds);
}

// The CPU per photo, the kernel's included, of the job's file work alone: the bytes the check
// makes of each body the fake served, written ahead, synced as the run syncs them, placed, and
// the folder synced, by the photo loop's own functions, in a job folder of a fresh working
// directory beside the job's: a figure per pass, each in a folder of its own.
std::vector<double> measure_file_floor_ms(const bench_run& run, int passes)
{
    std::vector<std::string> jpegs;
    for (const std::string& body : make_served_photo_bodies())
        jpegs.push_back(convert_image_to_jpeg(std::string_view(body)));
    std::vector<double> milliseconds;
    for (int repeat = 0; repeat < passes; ++repeat) {
        scoped_working_directory directory;
        placed_photos placed { .folder = std::filesystem::path("downloaded_images") / "cats",
            .sync_each_photo = !run.sync_at_end,
            .files = {} };
        std::filesystem::create_directories(placed.folder);
        settle_disk();
        const double started = thread_cpu_ms();
        for (int index = 0; index < run.photos; ++index) {
            const std::string name = "cats_" + std::to_string(index + 1) + ".jpg";
            std::filesystem::path temporary;
            write_photo_ahead(placed, name, jpegs[index % jpegs.size()], temporary);
            place_photo(placed, temporary, name);
        }
        sync_placed_photos(placed);
        milliseconds.push_back((thread_cpu_ms() - started) / run.photos);
    }
    return milliseconds;
}

// What a run's figures are weighed against, measured in the same run.
struct run_references {
    double check_ms = 0;
    double floor_ms = 0;
    // The HTTP/1.1 run that an HTTP/2 run is held against, when it has one.
    std::optional<job_figures> http1;
};

// The job's CPU per photo and its kernel part, beside the file floor and the check.
std::string format_cpu_figure(
    const bench_run& run, const job_figures& figures, const run_references& references)
{
    const double cpu_per_photo = figures.cpu_ms / run.photos;
    return format_number("%.2f ms", cpu_per_photo)
        + format_number(" (kernel %.2f)", figures.system_cpu_ms / run.photos)
        + format_number(": floor %.2f", references.floor_ms)
        + format_number(" + check %.2f ms", references.check_ms);
}

// What the job's connections were, host by host, as its server saw them: the fake for an
// HTTP/1.1 run, the front for an HTTP/2 one.
struct host_connections {
    // Unknown through the front.
    std::optional<int> at_once;
    int in_all = 0;
    // Those that began with a full TLS handshake, resuming no session of an earlier one.
    int full_handshakes = 0;
    std::string protocols;
};

std::map<std::string, host_connections> read_fake_connections(const nlohmann::json& stats)
{
    std::map<std::string, host_connections> hosts;
    for (const auto& [host, count] : stats["connections_per_host"].items())
        hosts[host] = { .at_once = stats["peak_connections_per_host"].value(host, 0),
            .in_all = count.get<int>(),
            .full_handshakes = stats["full_handshakes_per_host"].value(host, 0),
            .protocols = stats["protocols_per_host"].value(host, "") };
    return hosts;
}

std::map<std::string, host_connections> convert_front_connections(
    const std::map<std::string, front_connections>& front)
{
    std::map<std::string, host_connections> hosts;
    for (const auto& [host, seen] : front)
        hosts[host] = { .at_once = std::nullopt,
            .in_all = seen.connections,
            .full_handshakes = seen.full_handshakes,
            .protocols = seen.protocols };
    return hosts;
}

// The connection figures, host by host as "most at once / in all", the full handshakes among
// them and the protocol.
void print_connections(const bench_run& run, const std::map<std::string, host_connections>& hosts)
{
    std::string line = run.over_http2 ? "  connections to the front (in all, full, protocol):"
                                      : "  connections (at once/in all, full, protocol):";
    for (const auto& [host, seen] : hosts)
        line += " " + host.substr(0, host.find('.')) + " "
            + (seen.at_once ? std::to_string(*seen.at_once) + "/" : "")
            + std::to_string(seen.in_all) + " " + std::to_string(seen.full_handshakes) + " "
            + seen.protocols;
    std::printf("%s\n", line.c_str());
}

// A host's first transfer goes alone, so that it learns the host's protocol and its server's TLS
// tickets before any other opens a connection: over HTTP/2 one connection, with one full
// handshake, carries every transfer to a host; over HTTP/1.1 each further connection resumes with
// a ticket of its own, and only the first makes a full handshake. The most connections any host
// saw in the whole job bounds those open at once.
bool report_connection_goals(
    const bench_run& run, const std::map<std::string, host_connections>& hosts)
{
    int most_in_all = 0;
    int most_full = 0;
    int in_all = 0;
    for (const auto& [host, seen] : hosts) {
        most_in_all = std::max(most_in_all, seen.in_all);
        most_full = std::max(most_full, seen.full_handshakes);
        in_all += seen.in_all;
    }
    bool held = report("at most 8 connections to a host in all", std::to_string(most_in_all),
        most_in_all <= most_connections_per_host);
    if (!run.over_http2) {
        held &= report(
            "one full handshake a host", "most " + std::to_string(most_full), most_full <= 1);
        return held;
    }
    held &= report("one connection a host, one full handshake",
        std::to_string(in_all) + " connections to " + std::to_string(hosts.size()) + " hosts, most "
            + std::to_string(most_full) + " full a host",
        most_in_all == 1 && most_full <= 1);
    return held;
}

bool report_wall_time(const bench_run& run, const job_figures& figures, double ratio,
    const run_references& references)
{
    const std::string figure = format_number("%.3f x bound", ratio);
    if (run.over_http2) {
        std::printf("  info  %-46s %s\n", "wall over the bound", figure.c_str());
        if (!references.http1)
            return true;
        const double http1_ratio = figures.wall_ms / references.http1->wall_ms;
        return report(format_number("wall <= %.2f x the HTTP/1.1 job's", run.wall_over_http1_goal),
            format_number("%.3f x", http1_ratio) + format_number(" (%.0f ms", figures.wall_ms)
                + format_number(", HTTP/1.1 %.0f ms)", references.http1->wall_ms),
            http1_ratio <= run.wall_over_http1_goal);
    }
    if (run.ratio_goal > 0)
        return report(
            format_number("wall <= %.2f x bound", run.ratio_goal), figure, ratio <= run.ratio_goal);
    return report(format_number("premise: bound <= wall <= %.2f x bound", one_at_a_time_ceiling),
        figure, ratio >= 1.0 && ratio <= one_at_a_time_ceiling);
}

bool report_premises(const bench_run& run, const nlohmann::json& stats,
    const std::map<std::string, host_connections>& connections)
{
    const int replies = 1 + 3 * run.photos;
    const int requests = stats["request_count"].get<int>();
    bool held = report("premise: the fake saw 1 + 3N requests",
        std::to_string(requests) + " of " + std::to_string(replies), requests == replies);
    const auto& shortest = stats["shortest_reply_ms"];
    held &= report("premise: every reply held >= " + std::to_string(run.delay_ms) + " ms",
        shortest.is_number() ? format_number("shortest %.1f ms", shortest.get<double>()) : "none",
        shortest.is_number() && shortest.get<double>() >= run.delay_ms);
    const auto hosts = expected_hosts();
    const auto reached
        = std::count_if(hosts.begin(), hosts.end(), [&connections](const auto& host) {
              return connections.contains(host) && connections.at(host).in_all >= 1;
          });
    held &= report("premise: every expected host had a connection",
        std::to_string(reached) + " of " + std::to_string(hosts.size()),
        reached == static_cast<long>(hosts.size()));
    const std::string protocol = run.over_http2 ? "HTTP/2" : "HTTP/1.1";
    const auto spoke = std::count_if(connections.begin(), connections.end(),
        [&protocol](const auto& host) { return host.second.protocols == protocol; });
    held &= report("premise: every host spoke " + protocol,
        std::to_string(spoke) + " of " + std::to_string(connections.size()),
        spoke == static_cast<long>(connections.size()));
    return held;
}

// The same job with one sync at the end, which the goals are not held to: the runs above, with an
// fsync per photo, are.
bool report_sync_measurement(const bench_run& run, const job_figures& figures, double ratio,
    const run_references& references)
{
    std::printf("  info  %-46s %s\n",
        format_number("wall (goal %.2f x bound, not held here)", run.ratio_goal).c_str(),
        format_number("%.3f x bound", ratio).c_str());
    std::printf(
        "  info  %-46s %s\n", "CPU per photo", format_cpu_figure(run, figures, references).c_str());
    return report("the job collected every photo",
        figures.collected < 0
            ? "job failed"
            : std::to_string(figures.collected) + " of " + std::to_string(run.photos),
        figures.collected == run.photos);
}

// Descriptions of megabytes, where a cell keeps 32,767 characters: the job's memory stays that
// of the bodies in flight, however many photos it keeps rows for.
bool report_description_run(const bench_run& run, const job_figures& figures)
{
    bool held = report("the job collected every photo",
        figures.collected < 0
            ? "job failed"
            : std::to_string(figures.collected) + " of " + std::to_string(run.photos),
        figures.collected == run.photos);
    held &= report("premise: peak RSS <= 60 MB", format_number("%.1f MB", figures.peak_rss_mb),
        figures.peak_rss_mb <= peak_rss_goal_mb);
    return held;
}

// What one job did, and what its server saw of it.
struct measured_job {
    job_figures figures;
    nlohmann::json stats;
    std::map<std::string, host_connections> connections;
};

void print_run_heading(const bench_run& run, const job_figures& figures, double bound_ms)
{
    std::string variant = run.sync_at_end ? ", one sync at the end" : "";
    if (run.description_bytes > 0)
        variant = ", descriptions of " + std::to_string(run.description_bytes) + " bytes";
    if (run.over_http2)
        variant = ", over HTTP/2";
    std::printf("%d photos, %d ms per reply, %d in flight%s: wall %.0f ms, bound %d x %d ms = "
                "%.0f ms\n",
        run.photos, run.delay_ms, run.transfers_in_flight, variant.c_str(), figures.wall_ms,
        1 + 3 * run.photos, run.delay_ms, bound_ms);
}

int count_method(const nlohmann::json& stats, const char* method)
{
    return stats["requests_per_method"].value(method, 0);
}

// The REST calls the fake saw, by method: what the key's hour pays for.
void print_calls(const nlohmann::json& stats)
{
    const int searches = count_method(stats, "flickr.photos.search");
    const int infos = count_method(stats, "flickr.photos.getInfo");
    const int people = count_method(stats, "flickr.people.getInfo");
    int calls = 0;
    for (const auto& [method, count] : stats["requests_per_method"].items())
        calls += count.get<int>();
    std::printf("  info  %-46s %s\n", "calls to the REST API",
        (format_count(static_cast<std::size_t>(calls)) + ": " + std::to_string(searches)
            + " search, " + std::to_string(infos) + " getInfo, " + std::to_string(people)
            + " people.getInfo")
            .c_str());
}

bool report_run(
    const bench_run& run, const measured_job& measured, const run_references& references)
{
    const job_figures& figures = measured.figures;
    const double bound_ms = (1 + 3 * run.photos) * run.delay_ms;
    const double ratio = figures.wall_ms / bound_ms;
    print_run_heading(run, figures, bound_ms);
    if (run.description_bytes > 0)
        return report_description_run(run, figures);
    if (run.sync_at_end)
        return report_sync_measurement(run, figures, ratio, references);
    print_connections(run, measured.connections);
    bool held = report("the job collected every photo",
        figures.collected < 0
            ? "job failed"
            : std::to_string(figures.collected) + " of " + std::to_string(run.photos),
        figures.collected == run.photos);
    held &= report_wall_time(run, figures, ratio, references);
    held &= report_connection_goals(run, measured.connections);
    // CPU time is shown beside the instructions, which the goal holds.
    std::printf(
        "  info  %-46s %s\n", "CPU per photo", format_cpu_figure(run, figures, references).c_str());
    held &= report("peak RSS <= 60 MB", format_number("%.1f MB", figures.peak_rss_mb),
        figures.peak_rss_mb <= peak_rss_goal_mb);
    held &= report_premises(run, measured.stats, measured.connections);
    print_calls(measured.stats);
    return held;
}

// What the call ledger does for a job of 500 photos, timed alone: the budget's read, 1,001 calls
// noted in batches of 100, and the closing read. The median of a few runs, in a fresh store.
double measure_ledger_ms()
{
    scoped_working_directory directory;
    replace_api_credentials("bench-key", "bench-secret");
    std::vector<double> milliseconds;
    for (int repeat = 0; repeat < ledger_repeats; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        call_ledger ledger = open_call_ledger("bench-key");
        read_recent_calls(ledger, call_clock::now());
        for (std::size_t call = 0; call < count_worst_case_calls(photo_count { .photos = 500 });
             ++call)
            note_call(ledger, call_clock::now());
        write_pending_calls(ledger, call_clock::now());
        read_recent_calls(ledger, call_clock::now());
        if (!ledger.failure.empty())
            throw std::runtime_error("the call ledger failed: " + ledger.failure);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    return milliseconds[milliseconds.size() / 2];
}

// What the call ledger does for a job at the key's pace, timed alone, in a fresh store and on a
// clock that skips the waits for the hour as the job's does: the worst case weighed, then before
// each search page a page's calls reserved in place of the last page's, the calls noted as they
// go out, spread over the pages, and the closing write.
double time_paced_ledger_ms(const bench_run& run, std::size_t pages, std::size_t calls)
{
    scoped_working_directory directory;
    replace_api_credentials("bench-key", "bench-secret");
    settle_disk();
    job_settings clock;
    skip_waits_for_the_hour(clock);
    const auto start = std::chrono::steady_clock::now();
    call_ledger ledger = open_call_ledger("bench-key", clock.read_clock);
    reserve_call_budget(ledger,
        count_worst_case_calls(photo_count { .photos = static_cast<std::size_t>(run.photos) }));
    std::size_t noted = 0;
    for (std::size_t page = 0; page < pages; ++page) {
        for (;;) {
            if (ledger.reservation != 0)
                ledger.unreleased.push_back(std::exchange(ledger.reservation, 0));
            const call_budget budget = reserve_call_budget(ledger, 1 + 2 * most_results_per_page);
            if (budget.fits)
                break;
            clock.wait_until(budget.fits_at);
        }
        for (const std::size_t until = calls * (page + 1) / pages; noted < until; ++noted)
            note_call(ledger, clock.read_clock());
    }
    close_call_ledger(ledger);
    if (!ledger.failure.empty())
        throw std::runtime_error("the call ledger failed: " + ledger.failure);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Its commits wait on the disk's syncs, which other writers hold up from one second to the next:
// the median of a few runs, each from a settled disk.
double measure_paced_ledger_ms(const bench_run& run, std::size_t pages, std::size_t calls)
{
    std::vector<double> milliseconds;
    for (int repeat = 0; repeat < paced_ledger_repeats; ++repeat)
        milliseconds.push_back(time_paced_ledger_ms(run, pages, calls));
    return median_of(milliseconds);
}

struct run_outcome {
    job_figures figures;
    bool held = false;
};

// One job against a fake of its own, directly or through a front of its own, with what the
// fake and the front saw of it.
measured_job measure_job_on_fake(const bench_run& run)
{
    const auto directory = make_temporary_directory();
    const auto server = start_fake_server(run, directory);
    measured_job measured;
    try {
        std::optional<http2_front> front;
        if (run.over_http2)
            front.emplace(server.port);
        measured.figures = measure_job(run, server, front ? front->port() : server.port);
        measured.stats = fetch_server_stats(server.port);
        measured.connections = front ? convert_front_connections(read_front_connections(*front))
                                     : read_fake_connections(measured.stats);
    } catch (...) {
        stop_fake_server(server);
        std::filesystem::remove_all(directory);
        throw;
    }
    stop_fake_server(server);
    std::filesystem::remove_all(directory);
    return measured;
}

// The runs measured so far, by name.
using measured_runs = std::map<std::string, job_figures>;

std::filesystem::path find_this_program()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

// The instructions per photo of the run's job, and of the check of its photos, each counted in
// a process of this program's own under callgrind, counting the job's function and the check's
// alone: callgrind would otherwise carry the counts of the process that forked the job into the
// job's own. Each process starts with the disk settled, as the measured runs do.
bool report_instructions(const bench_run& run)
{
    const auto program = find_this_program();
    settle_disk();
    const double job = static_cast<double>(count_instructions(
                           program, { "--count-job", run.name }, "*run_job_in_directory*"))
        / run.photos;
    const double check = static_cast<double>(count_instructions(
                             program, { "--count-check", run.name }, "*check_served_photos*"))
        / run.photos;
    const double ratio = job / check;
    std::printf(
        "  instructions per photo under callgrind: job %.2f M, JPEG check and hash %.2f M\n",
        job / 1e6, check / 1e6);
    return report(format_number("job <= %.2f x the check and hash", instructions_goal_checks),
        format_number("%.2f x", ratio), ratio <= instructions_goal_checks);
}

// What `--count-job NAME` runs under callgrind: the job alone, against a fake of its own.
int count_job(const bench_run& run)
{
    child_time_factor = callgrind_slowdown;
    const measured_job measured = measure_job_on_fake(run);
    if (measured.figures.collected == run.photos)
        return 0;
    std::cerr << "job_bench: the counted job collected " << measured.figures.collected << " of "
              << run.photos << " photos\n";
    return 1;
}

// What `--count-check NAME` runs under callgrind: the check of the run's photos.
int count_check(const bench_run& run)
{
    check_served_photos(make_served_photo_bodies(), run.photos);
    return 0;
}

// The shortest wall time that the bounds on transfers at once allow the requests the fake saw,
// each held for the run's delay: each host's requests over the transfers a host may take at once
// (8 over HTTP/1.1), the images over those the photo loop keeps in flight, and every request over
// the transfers in flight, whichever takes longest. Names the bound that sets it.
double find_floor_ms(const bench_run& run, const nlohmann::json& stats, std::string& bound_name)
{
    const transfer_bounds bounds
        = choose_transfer_bounds(http_protocol::http1, run.transfers_in_flight);
    const auto rounds = [](int requests, std::size_t at_once) {
        return std::ceil(static_cast<double>(requests) / static_cast<double>(at_once));
    };
    const int requests = stats["request_count"].get<int>();
    double most = rounds(requests, bounds.transfers_in_flight);
    bound_name = format_count(static_cast<std::size_t>(requests)) + " requests / "
        + std::to_string(bounds.transfers_in_flight) + " in flight";
    const int images = requests - count_method(stats, "flickr.photos.search")
        - count_method(stats, "flickr.photos.getInfo")
        - count_method(stats, "flickr.people.getInfo");
    if (rounds(images, bounds.images_in_flight) > most) {
        most = rounds(images, bounds.images_in_flight);
        bound_name = format_count(static_cast<std::size_t>(images)) + " images / "
            + std::to_string(bounds.images_in_flight) + " in flight";
    }
    for (const auto& [host, count] : stats["requests_per_host"].items()) {
        if (rounds(count.get<int>(), bounds.transfers_per_host) <= most)
            continue;
        most = rounds(count.get<int>(), bounds.transfers_per_host);
        bound_name = host.substr(0, host.find('.')) + " "
            + format_count(static_cast<std::size_t>(count.get<int>())) + " requests / "
            + std::to_string(bounds.transfers_per_host) + " at once";
    }
    return most * run.delay_ms;
}

// Every distinct photo of the fake saved once: as many distinct ids among the saved photos and
// JPEGs in the folder as the fake holds photos, each image asked for once.
bool report_each_photo_once(
    const bench_run& run, const job_figures& figures, const nlohmann::json& stats)
{
    const auto photos = static_cast<std::size_t>(run.photos);
    const std::size_t images = stats["distinct_images"].get<std::size_t>();
    const int most_fetches = stats["most_requests_of_an_image"].get<int>();
    const bool held = figures.collected == run.photos && figures.distinct_ids == photos
        && figures.files_saved == photos && images == photos && most_fetches == 1;
    return report("every distinct photo saved exactly once",
        std::to_string(figures.collected) + " rows, " + std::to_string(figures.distinct_ids)
            + " ids, " + std::to_string(figures.files_saved) + " files, " + std::to_string(images)
            + " images fetched, each at most " + std::to_string(most_fetches) + "x",
        held);
}

// Every request is a search page the job walked, window probes among them, or one of a photo's
// image and two details calls.
bool report_request_equation(
    const bench_run& run, const job_figures& figures, const nlohmann::json& stats)
{
    const int searches = count_method(stats, "flickr.photos.search");
    const int requests = stats["request_count"].get<int>();
    const int expected = searches + 3 * run.photos;
    const nlohmann::json& kinds = figures.page_kinds;
    std::printf("  info  %-46s %s\n", "search pages, window probes among them",
        (std::to_string(searches) + " sent, " + std::to_string(figures.pages)
            + " walked by the job: " + std::to_string(kinds.value("plain", 0)) + " plain, "
            + std::to_string(kinds.value("split", 0)) + " windows split, "
            + std::to_string(kinds.value("empty", 0)) + " empty, "
            + std::to_string(kinds.value("walked", 0)) + " of windows walked ("
            + std::to_string(kinds.value("nothing_new", 0)) + " with nothing new)")
            .c_str());
    return report("requests = pages + 3 x photos",
        format_count(static_cast<std::size_t>(requests)) + " = " + std::to_string(searches)
            + " + 3 x " + std::to_string(run.photos),
        requests == expected && static_cast<std::size_t>(searches) == figures.pages);
}

bool report_big_memory(const job_figures& figures, const measured_runs& earlier)
{
    bool held = report("peak RSS <= 60 MB", format_number("%.1f MB", figures.peak_rss_mb),
        figures.peak_rss_mb <= peak_rss_goal_mb);
    std::printf("  info  %-46s %s\n", "peak RSS with the closing stage",
        format_number("%.1f MB", figures.whole_peak_rss_mb).c_str());
    const auto reference = earlier.find(big_job_memory_reference);
    if (reference == earlier.end()) {
        std::printf("  info  %-46s %s\n", "peak RSS against the 500-photo job's",
            "not measured in this run");
        return held;
    }
    const double growth = figures.peak_rss_mb - reference->second.peak_rss_mb;
    return held
        & report("peak RSS within 10 MB of the 500-photo job's",
            format_number("%+.1f MB", growth)
                + format_number(" (500 photos: %.1f MB)", reference->second.peak_rss_mb),
            growth <= rss_growth_goal_mb);
}

bool report_big_job(
    const bench_run& run, const measured_job& measured, const measured_runs& earlier)
{
    const job_figures& figures = measured.figures;
    std::string bound_name;
    const double floor_ms = find_floor_ms(run, measured.stats, bound_name);
    std::printf("%d photos over pages and upload-date windows, %d ms per reply, %d in flight: "
                "photo loop %.0f ms, floor %.0f ms (%s)\n",
        run.photos, run.delay_ms, run.transfers_in_flight, figures.wall_ms, floor_ms,
        bound_name.c_str());
    print_connections(run, measured.connections);
    bool held = report_each_photo_once(run, figures, measured.stats);
    held &= report_request_equation(run, figures, measured.stats);
    held &= report(format_number("wall <= %.2f x the floor", run.ratio_goal),
        format_number("%.3f x", figures.wall_ms / floor_ms),
        figures.wall_ms <= run.ratio_goal * floor_ms);
    held &= report_big_memory(figures, earlier);
    const double ledger_ms = measure_paced_ledger_ms(run, figures.pages,
        static_cast<std::size_t>(measured.stats["request_count"].get<int>() - run.photos));
    held &= report("ledger share <= 5 %",
        format_number("%.2f %%", 100 * ledger_ms / figures.wall_ms)
            + format_number(" (%.0f ms)", ledger_ms),
        ledger_ms <= ledger_share_goal * figures.wall_ms);
    held &= report(format_number("credits page <= %.0f MB", big_job_page_goal_mb),
        format_number("%.1f MB", figures.page_mb), figures.page_mb <= big_job_page_goal_mb);
    std::printf("  info  %-46s %s\n", "closing stage: workbook, manifest, job file, page",
        format_number("%.0f ms", figures.closing_ms).c_str());
    print_calls(measured.stats);
    return held;
}

// A run whose calls alone are shown, with its photos held as collected.
bool report_calls_only(const bench_run& run, const measured_job& measured)
{
    std::printf("%d photos, credits from %s, %d ms per reply: its calls\n", run.photos,
        run.credits_from_search ? "the search" : "each photo's details", run.delay_ms);
    const bool held = report("the job collected every photo",
        std::to_string(measured.figures.collected) + " of " + std::to_string(run.photos),
        measured.figures.collected == run.photos);
    print_calls(measured.stats);
    return held;
}

run_outcome run_benchmark(const bench_run& run, const measured_runs& earlier)
{
    if (run.calls_only || run.big_job) {
        const measured_job measured = measure_job_on_fake(run);
        return run_outcome { .figures = measured.figures,
            .held = run.calls_only ? report_calls_only(run, measured)
                                   : report_big_job(run, measured, earlier) };
    }
    // What a sync costs moves with the other writers of the disk from one second to the next, so
    // the floor's passes are taken on both sides of the job, and their median is its figure.
    std::vector<double> floor_ms = measure_file_floor_ms(run, floor_passes_before);
    const measured_job measured = measure_job_on_fake(run);
    for (double after : measure_file_floor_ms(run, floor_passes_after))
        floor_ms.push_back(after);
    // Measured with the fake stopped, as the job was measured with the fake in a process of its
    // own.
    run_references references { .check_ms = measure_check_cpu_ms(run.photos),
        .floor_ms = median_of(floor_ms),
        .http1 = std::nullopt };
    if (const auto found = earlier.find(run.http1_reference); found != earlier.end())
        references.http1 = found->second;
    bool held = report_run(run, measured, references);
    if (run.count_instructions)
        held &= report_instructions(run);
    return run_outcome { .figures = measured.figures, .held = held };
}

// The spread of a few runs' wall times, as a share of their median.
double find_spread(const std::vector<double>& milliseconds)
{
    const auto [fastest, slowest] = std::minmax_element(milliseconds.begin(), milliseconds.end());
    return (*slowest - *fastest) / median_of(milliseconds);
}

// What the ledger adds to a whole job, which no share of its own time shows: its commits block
// the loop while the transfers go on in the kernel. The job runs in turns with its ledger and
// without, and the median with it may exceed the median without by the ledger's own share of the
// job and the spread of the runs, the wider of the two sets', measured in the same run: a job
// whose wall time moves by a few per cent from one run to the next can't show less. A commit per
// call would take several times the whole job.
bool report_ledger_in_a_job(double ledger_share)
{
    bench_run with_ledger = bench_runs[1];
    bench_run without_ledger = with_ledger;
    without_ledger.without_ledger = true;
    std::vector<double> with_ms, without_ms;
    for (int pair = 0; pair < ledger_pairs; ++pair) {
        without_ms.push_back(measure_job_on_fake(without_ledger).figures.wall_ms);
        with_ms.push_back(measure_job_on_fake(with_ledger).figures.wall_ms);
    }
    const double reference = median_of(without_ms);
    const double median = median_of(with_ms);
    const double spread = std::max(find_spread(without_ms), find_spread(with_ms));
    const double allowed = ledger_share + spread;
    std::printf("the same %d-photo job %d times with its call ledger and without, in turns:\n",
        with_ledger.photos, ledger_pairs);
    const auto [fastest, slowest] = std::minmax_element(without_ms.begin(), without_ms.end());
    std::printf("  info  %-46s %s\n", "wall without the ledger (median, range)",
        (format_number("%.0f ms", reference) + format_number(" (%.0f", *fastest)
            + format_number("-%.0f ms)", *slowest))
            .c_str());
    return report("with it: median <= without + share + spread",
        format_number("%.0f ms", median)
            + format_number(" (%+.1f %%", 100 * (median / reference - 1))
            + format_number(", allowed %+.1f %%", 100 * allowed)
            + format_number(": share %.1f %%", 100 * ledger_share)
            + format_number(" + spread %.1f %%)", 100 * spread),
        median / reference - 1 <= allowed);
}

// The costliest JPEG to check: progressive, so that the decoder keeps every coefficient, with
// no chroma subsampling and noise at full quality, at the largest size the check accepts.
std::string make_costliest_jpeg(int side)
{
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side * 3);
    unsigned state = 12345;
    for (unsigned char& value : pixels) {
        state = state * 1103515245 + 12345;
        value = static_cast<unsigned char>(state >> 16);
    }
    const turbojpeg_handle compressor(tjInitCompress());
    unsigned char* output = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(compressor.get(), pixels.data(), side, 0, side, TJPF_RGB,
        &output, &size, TJSAMP_444, 100, TJFLAG_PROGRESSIVE);
    const turbojpeg_buffer owned_output(output);
    std::string jpeg = status == 0 ? std::string(reinterpret_cast<char*>(output), size) : "";
    if (jpeg.empty())
        throw std::runtime_error("could not make the progressive JPEG");
    return jpeg;
}

// The longest of five checks of the body within the bound, in milliseconds.
double time_longest_check(const std::string& body, pixel_bound bound = {})
{
    double longest = 0;
    for (int run = 0; run < 5; ++run) {
        const auto started = std::chrono::steady_clock::now();
        convert_image_to_jpeg(std::string_view(body), bound);
        longest = std::max(longest,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
    }
    return longest;
}

// Beside the figures of a photo of the size the fake serves, as a reference from the same run:
// for each size, the largest images its bound accepts.
bool report_largest_checks()
{
    const double reference_ms = time_longest_check(make_noise_jpeg(500, 375, 85, 1));
    bool held = true;
    for (const checked_size& checked : checked_sizes) {
        const pixel_bound bound = find_pixel_bound(checked.size);
        const int side = static_cast<int>(bound.side);
        const double jpeg_ms = time_longest_check(make_costliest_jpeg(side), bound);
        const double png_ms = time_longest_check(make_rgba_png(side, side), bound);
        std::printf("the largest accepted images for %s, %dx%d, checked five times each (a "
                    "500x375 photo: %.1f ms):\n",
            checked.name, side, side, reference_ms);
        const std::string gap = format_number("gap <= %.0f ms", checked.longest_check_ms);
        held &= report("premise: progressive 4:4:4 JPEG, " + gap,
            format_number("longest %.1f ms", jpeg_ms)
                + format_number(" (%.1f x the photo)", jpeg_ms / reference_ms),
            jpeg_ms <= checked.longest_check_ms);
        held &= report("premise: RGBA PNG re-encoded, " + gap,
            format_number("longest %.1f ms", png_ms)
                + format_number(" (%.1f x the photo)", png_ms / reference_ms),
            png_ms <= checked.longest_check_ms);
    }
    return held;
}

// Every folder and file that the benchmark, its fake, its fronts and its jobs make in the
// temporary directory goes into one of its own, named to the children as theirs through TMPDIR.
// At the end it must be empty, since each of them removes what it made; whatever a child that was
// killed left there is removed with the folder.
class bench_temporary_folder {
public:
    bench_temporary_folder()
        : path_(make_folder())
    {
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~bench_temporary_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    bench_temporary_folder(const bench_temporary_folder&) = delete;
    bench_temporary_folder& operator=(const bench_temporary_folder&) = delete;

    bool report_empty() const
    {
        const std::vector<std::string> left = list_files(path_);
        std::string names;
        for (const std::string& name : left)
            names += " " + name;
        std::printf("the benchmark's temporary folder, at its end:\n");
        return report("premise: nothing left in it",
            left.empty() ? "empty" : std::to_string(left.size()) + " left:" + names, left.empty());
    }

private:
    static std::filesystem::path make_folder()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "vantrelle-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    std::filesystem::path path_;
};

// The figures that compare runs with one another, and the measurements beside the runs.
bool report_across_runs(const measured_runs& figures)
{
    // These two runs differ only in their number of photos.
    const job_figures& hundred = figures.at("http1-100-20");
    const job_figures& five_hundred = figures.at("http1-500-20");
    const job_figures& synced_at_end = figures.at("http1-100-20-sync-at-end");
    const double growth = five_hundred.peak_rss_mb - hundred.peak_rss_mb;
    std::printf("an fsync per photo instead of one sync at the end:\n");
    std::printf("  info  %-46s %s\n", "wall time it adds per photo",
        format_number("%.2f ms", (hundred.wall_ms - synced_at_end.wall_ms) / 100).c_str());
    std::printf("100 to 500 photos, 16 in flight:\n");
    bool held = report(
        "peak RSS growth <= 10 MB", format_number("%.1f MB", growth), growth <= rss_growth_goal_mb);
    const double ledger_ms = measure_ledger_ms();
    std::printf("the call ledger of a 500-photo job, against that job's wall time of %.0f ms:\n",
        five_hundred.wall_ms);
    held &= report("ledger share <= 5 %",
        format_number("%.2f %%", 100 * ledger_ms / five_hundred.wall_ms) + " ("
            + format_number("%.1f ms", ledger_ms) + ")",
        ledger_ms <= ledger_share_goal * five_hundred.wall_ms);
    held &= report_ledger_in_a_job(ledger_ms / five_hundred.wall_ms);
    held &= report_largest_checks();
    return held;
}

const bench_run& find_run(const std::string& name)
{
    for (const bench_run& run : bench_runs)
        if (run.name == name)
            return run;
    throw std::invalid_argument("no run is named " + name);
}

// Every run, or only the one named.
bool run_benchmarks(const std::string& only)
{
    bool held = true;
    measured_runs figures;
    for (const auto& run : bench_runs) {
        if (!only.empty() && only != run.name)
            continue;
        const auto outcome = run_benchmark(run, figures);
        figures[run.name] = outcome.figures;
        held &= outcome.held;
    }
    if (figures.empty())
        throw std::invalid_argument("no run is named " + only);
    if (only.empty())
        held &= report_across_runs(figures);
    return held;
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        // Before OpenSSL reads any configuration, and for every process the bench starts.
        ::setenv("OPENSSL_CONF", BENCH_OPENSSL_CONF, 1);
        const std::string option = argc == 3 ? argv[1] : "";
        if (argc != 1 && option != "--run" && option != "--count-job" && option != "--count-check")
            throw std::invalid_argument("usage: job_bench [--run NAME]");
        const std::string only = argc == 3 ? argv[2] : "";
        ensure_test_certificates();
        const libcurl_process libcurl;
        if (option == "--count-job")
            return count_job(find_run(only));
        if (option == "--count-check")
            return count_check(find_run(only));
        const bench_temporary_folder temporary;
        bool held = run_benchmarks(only);
        held &= temporary.report_empty();
        std::printf("%s\n", held ? "every goal and premise held" : "some goals or premises FAILED");
        return held ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "job_bench: " << error.what() << "\n";
        return 2;
    }
}
