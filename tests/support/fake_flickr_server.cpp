// Runs the fake Flickr as its own process for the benchmark, until SIGTERM, SIGINT or the end of
// a piped standard input. Usage: fake_flickr_server --photos N [--delay-ms MS] [--farms F]
// [--description-bytes B] [--reachable R --overlap O --total-factor T] --port-file FILE. The
// photos take turns on farm60 up to farm<60 + F - 1>. The search pages as Flickr does (see
// fake_paging): only its first R results are reached, each page after the first starts O results
// early, and its total is the true count times T.
#include "support/fake_flickr.h"
#include "support/test_images.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct server_options {
    int photos = 100;
    int delay_ms = 20;
    int farms = 3;
    // Every photo's description is this long when set, as a hostile reply might make it.
    int description_bytes = 0;
    fake_paging paging;
    std::string port_file;
};

server_options read_options(int argc, char** argv)
{
    server_options options;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string name = argv[index];
        const std::string value = argv[index + 1];
        if (name == "--photos")
            options.photos = std::stoi(value);
        else if (name == "--delay-ms")
            options.delay_ms = std::stoi(value);
        else if (name == "--farms")
            options.farms = std::stoi(value);
        else if (name == "--description-bytes")
            options.description_bytes = std::stoi(value);
        else if (name == "--reachable")
            options.paging.reachable = std::stoul(value);
        else if (name == "--overlap")
            options.paging.overlap = std::stoul(value);
        else if (name == "--total-factor")
            options.paging.total_factor = std::stod(value);
        else if (name == "--port-file")
            options.port_file = value;
        else
            throw std::invalid_argument("unknown option " + name);
    }
    if (options.port_file.empty() || options.farms < 1)
        throw std::invalid_argument(
            "usage: fake_flickr_server --photos N [--delay-ms MS] "
            "[--farms F] [--description-bytes B] [--reachable R --overlap O "
            "--total-factor T] --port-file FILE");
    return options;
}

// Written under another name and renamed, so that a reader never sees half a number.
void write_port_file(const std::string& file, int port)
{
    const std::string partial = file + ".partial";
    std::ofstream(partial) << port << "\n";
    std::filesystem::rename(partial, file);
}

// Returns on SIGTERM or SIGINT (blocked in every thread), or when standard input is a pipe whose
// writer has gone, so that the server never outlives a benchmark that died.
void wait_for_the_end(const sigset_t& signals)
{
    struct stat input_status { };
    const bool watch_input
        = fstat(STDIN_FILENO, &input_status) == 0 && S_ISFIFO(input_status.st_mode);
    for (;;) {
        timespec tick { 0, 100'000'000 };
        if (sigtimedwait(&signals, nullptr, &tick) > 0)
            return;
        if (!watch_input)
            continue;
        pollfd input { STDIN_FILENO, POLLIN, 0 };
        if (poll(&input, 1, 0) > 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                return;
        }
    }
}

void lengthen_description(fake_flickr& fake, const std::string& photo_id, int bytes)
{
    nlohmann::json info = fake.photo_info(photo_id);
    info["photo"]["description"]["_content"] = std::string(static_cast<std::size_t>(bytes), 'd');
    fake.set_photo_info(photo_id, std::move(info));
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const auto options = read_options(argc, argv);
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

        const std::vector<std::string> bodies = make_served_photo_bodies();

        fake_flickr fake;
        fake.set_reply_delay(std::chrono::milliseconds(options.delay_ms));
        fake.set_search_paging(options.paging);
        for (int index = 0; index < options.photos; ++index) {
            const nlohmann::json record = fake.add_standard_photos(
                1, bodies[index % bodies.size()], 60 + index % options.farms)[0];
            if (options.description_bytes > 0)
                lengthen_description(fake, record["id"], options.description_bytes);
        }
        write_port_file(options.port_file, fake.port());
        wait_for_the_end(signals);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "fake_flickr_server: " << error.what() << "\n";
        return 1;
    }
}
