// A whole download job in a process of its own, against a fake Flickr that another process
// runs, so that a test can watch the job from outside: job_process <port> <term> <number>.
// It runs in the working directory it is started in, with the key stored there, and exits 0 once
// the job has completed, or 1 with the failure's text on standard error.
#include "core/job/download_job.h"

#include "core/disk/error_log.h"
#include "support/test_environment.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: job_process <port> <term> <number>\n");
        return 2;
    }
    try {
        open_error_log();
        const search_request request { argv[2], argv[3] };
        recorded_messages boxes;
        download_images(job_settings {
            .read_search_request = [&request] { return request; },
            .endpoints = built_in_endpoints,
            .transport = fake_transport(std::stoi(argv[1])),
            .reporter = boxes.record(),
        });
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
}
