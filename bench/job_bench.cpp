// Measures a download job against a fake Flickr that answers each call after 20 ms: how close it
// comes to the time its calls take one after another, how many connections it opens, and its CPU
// time and memory.
#include "core/credentials_store.h"
#include "core/download_job.h"
#include "core/error_log.h"
#include "support/test_environment.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int reply_delay_ms = 20;
constexpr double ratio_goal = 1.15;
constexpr double cpu_ms_per_photo_goal = 3.0;
constexpr double peak_rss_goal_mb = 40.0;
constexpr double rss_growth_goal_mb = 5.0;

struct fake_server_process {
    pid_t pid = -1;
    int port = 0;
    // The server's standard input: it stops when this closes, even if the benchmark crashes.
    int input = -1;
};

struct job_figures {
    double wall_ms = 0;
    double cpu_ms = 0;
    double peak_rss_mb = 0;
    bool succeeded = false;
};

struct curl_deleter_for_bench {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::filesystem::path make_temporary_directory()
{
    std::string pattern
        = (std::filesystem::temp_directory_path() / "vantrelle-bench-XXXXXX").string();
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

fake_server_process start_fake_server(int photos, const std::filesystem::path& directory)
{
    const auto port_file = directory / "port";
    const std::string photo_text = std::to_string(photos);
    const std::string delay_text = std::to_string(reply_delay_ms);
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
            delay_text.c_str(), "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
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

// Runs in the measured child process: one job, as START would run it, up to its photo loop.
[[noreturn]] void run_job(int photos, int port, int server_input)
{
    close(server_input);
    try {
        scoped_working_directory directory;
        const int null_output = open("/dev/null", O_WRONLY);
        dup2(null_output, STDOUT_FILENO);
        close(null_output);
        replace_api_credentials("bench-key", "bench-secret");
        open_error_log();
        job_settings settings;
        settings.read_search_request = [photos] {
            return search_request { .query = "cats", .per_page_text = std::to_string(photos) };
        };
        settings.endpoints = built_in_endpoints;
        settings.transport = fake_transport(port);
        settings.reporter.print_line = print_on_standard_output;
        settings.reporter.show_warning = [](const std::string&, const std::string&) {};
        const auto collected = collect_photos(settings);
        const bool complete
            = collected && collected->image_details.size() == static_cast<std::size_t>(photos);
        if (!complete)
            std::cerr << "job_bench: the job collected fewer photos than the fake serves\n";
        std::cerr.flush();
        _exit(complete ? 0 : 1);
    } catch (const std::exception& error) {
        std::cerr << "job_bench: the job failed: " << error.what() << "\n";
        _exit(1);
    }
}

job_figures measure_job(int photos, int port, int server_input)
{
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0)
        run_job(photos, port, server_input);
    int status = 0;
    rusage usage {};
    if (wait4(child, &status, 0, &usage) != child)
        throw std::runtime_error("wait4 failed");
    const auto ended = std::chrono::steady_clock::now();
    const auto milliseconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1000.0
            + static_cast<double>(time.tv_usec) / 1000.0;
    };
    return job_figures {
        .wall_ms = std::chrono::duration<double, std::milli>(ended - started).count(),
        .cpu_ms = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime),
        .peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0,
        .succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0,
    };
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

nlohmann::json fetch_server_stats(int port)
{
    std::unique_ptr<CURL, curl_deleter_for_bench> handle { curl_easy_init() };
    const std::string url = "https://localhost:" + std::to_string(port) + "/__stats";
    const std::string ca_file = (test_certificate_dir() / "ca.pem").string();
    std::string body;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK)
        throw std::runtime_error(
            std::string("could not read the fake's figures: ") + curl_easy_strerror(code));
    return nlohmann::json::parse(body);
}

bool report_goal(const std::string& what, bool met)
{
    std::printf("  %-58s %s\n", what.c_str(), met ? "PASS" : "MISS");
    return met;
}

struct run_result {
    job_figures figures;
    bool goals_met = true;
};

run_result run_benchmark(int photos)
{
    const auto directory = make_temporary_directory();
    const auto server = start_fake_server(photos, directory);
    run_result result;
    nlohmann::json stats;
    try {
        result.figures = measure_job(photos, server.port, server.input);
        stats = fetch_server_stats(server.port);
    } catch (...) {
        stop_fake_server(server);
        std::filesystem::remove_all(directory);
        throw;
    }
    stop_fake_server(server);
    std::filesystem::remove_all(directory);

    const auto& figures = result.figures;
    const int replies = 3 * photos + 1;
    const double bound_ms = replies * reply_delay_ms;
    const double ratio = figures.wall_ms / bound_ms;
    const double cpu_per_photo = figures.cpu_ms / photos;
    std::printf("%d photos\n", photos);
    std::printf("  wall time %.0f ms; sequential bound %d replies x %d ms = %.0f ms; ratio %.3f\n",
        figures.wall_ms, replies, reply_delay_ms, bound_ms, ratio);
    std::printf("  CPU %.0f ms (%.2f ms per photo); peak RSS %.1f MB; requests %d\n",
        figures.cpu_ms, cpu_per_photo, figures.peak_rss_mb, stats["request_count"].get<int>());
    int most_per_host = 0;
    for (const auto& [host, count] : stats["connections_per_host"].items()) {
        std::printf("  connections to %s: %d\n", host.c_str(), count.get<int>());
        most_per_host = std::max(most_per_host, count.get<int>());
    }
    bool met = report_goal("job finished with every photo", figures.succeeded);
    met &= report_goal("ratio to the sequential bound <= 1.15", ratio <= ratio_goal);
    met &= report_goal("at most one connection per host", most_per_host <= 1);
    met &= report_goal("CPU <= 3 ms per photo", cpu_per_photo <= cpu_ms_per_photo_goal);
    met &= report_goal("peak RSS <= 40 MB", figures.peak_rss_mb <= peak_rss_goal_mb);
    result.goals_met = met;
    return result;
}

} // namespace

int main()
{
    try {
        ensure_test_certificates();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::map<int, job_figures> figures;
        bool met = true;
        for (int photos : { 100, 500 }) {
            const auto result = run_benchmark(photos);
            figures[photos] = result.figures;
            met &= result.goals_met;
        }
        const double growth = figures[500].peak_rss_mb - figures[100].peak_rss_mb;
        std::printf("peak RSS growth from 100 to 500 photos: %.1f MB\n", growth);
        met &= report_goal("peak RSS growth <= 5 MB", growth <= rss_growth_goal_mb);
        std::printf("%s\n", met ? "all goals met" : "some goals missed");
        return met ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "job_bench: " << error.what() << "\n";
        return 2;
    }
}
