// download_errors.log: each photo that could not be saved as one record, a transfer's failure
// told apart from any other.
#include "core/disk/error_log.h"

#include "core/job/download_job.h"
#include "core/job/photo_loop.h"
#include "core/transport/http_session.h"
#include "core/job/user_messages.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks the error log at two levels. One test builds failures by hand, turns them into records
// through make_photo_failure and describe_logged_failure, and compares the exact text that
// log_error_record appended. The other runs a whole job in which three of four photos fail in
// transfer, each in its own way, and looks for their records in the log. Together they pin both
// the wording of a record and that real network failures reach it as transfer failures.
class error_log : public job_on_fake_flickr { };

// The zeroed sin_port asks the kernel for a free port, which getsockname then reads back. The
// socket never listens and is closed before the return, so a connection to that port is refused as
// long as nothing else takes it.
int find_closed_port()
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(listener);
    return ntohs(address.sin_port);
}

// The whole record after the time and level, for each step a photo can fail at.
TEST_F(error_log, a_failure_is_logged_with_its_kind_and_step)
{
    struct record_case {
        photo_step step;
        bool transfer_failed;
        const char* logged;
    };
    // Fetch appears twice with the same step, so the kind and the opening words must come from the
    // exception's type and not from the step.
    const record_case cases[] = {
        { photo_step::build_urls, false,
            "Unexpected error with image U: C\n    kind: unexpected failure\n    stage: build the "
            "image URLs\n    cause: C\n" },
        { photo_step::fetch, true,
            "Error downloading image U: C\n    kind: transfer failure\n    stage: fetch\n    "
            "cause: C\n" },
        { photo_step::fetch, false,
            "Unexpected error with image U: C\n    kind: unexpected failure\n    stage: fetch\n    "
            "cause: C\n" },
        { photo_step::decode, false,
            "Unexpected error with image U: C\n    kind: unexpected failure\n    stage: decode\n  "
            "  cause: C\n" },
        { photo_step::write, false,
            "Unexpected error with image U: C\n    kind: unexpected failure\n    stage: write\n   "
            " cause: C\n" },
    };
    // The log grows from case to case, so each pass compares only the text past the size seen
    // before it.
    std::size_t logged_before = 0;
    for (const record_case& record : cases) {
        SCOPED_TRACE(record.logged);
        if (record.transfer_failed)
            log_error_record(
                describe_logged_failure(make_photo_failure("U", record.step, transfer_error("C"))));
        else
            log_error_record(describe_logged_failure(
                make_photo_failure("U", record.step, std::runtime_error("C"))));
        const std::string log = log_text();
        const std::string added = log.substr(logged_before);
        logged_before = log.size();
        const std::size_t level = added.find(" - ERROR - ");
        ASSERT_NE(level, std::string::npos) << added;
        // The separator " - ERROR - " is 11 characters long; skipping it leaves out the time,
        // which differs on each run.
        EXPECT_EQ(added.substr(level + 11), record.logged);
    }
}

TEST_F(error_log, transfer_failures_are_logged_as_download_errors)
{
    auto records = fake.add_standard_photos(4, jpeg);
    fake_flickr other_host("other-host");
    // Result 1 reaches a closed port, result 2 a server with another host's certificate.
    job_settings settings = make_settings();
    // A farm number of its own gives each failing photo a separate host to misroute. The numbers
    // must be set before the host names, image paths and search reply are built from the records.
    records[0]["farm"] = 76;
    std::string first_host = fake_flickr::farm_image_host(records[0]);
    records[1]["farm"] = 77;
    records[2]["farm"] = 78;
    fake.set_search_reply(fake_flickr::make_search_reply(records));
    // Each entry reads host:port:connect-to-host:connect-to-port, so the URL keeps its host name
    // while the connection goes elsewhere. They go in front of any entries already in the
    // settings.
    settings.transport.connect_to.insert(settings.transport.connect_to.begin(),
        { first_host + ":443:127.0.0.1:" + std::to_string(find_closed_port()),
            "farm77.staticflickr.com:443:127.0.0.1:" + std::to_string(other_host.port()) });
    // Result 3 redirects to itself for ever.
    std::string loop_url = "https://farm78.staticflickr.com" + fake_flickr::image_path(records[2]);
    fake_image loop;
    loop.redirect_to = loop_url;
    fake.set_image("farm78.staticflickr.com", fake_flickr::image_path(records[2]), loop);

    auto photos = run_job(settings);
    ASSERT_TRUE(photos);
    // A failed photo leaves a gap in the numbering: the fourth result is still cats_4.jpg.
    EXPECT_EQ(list_files_but_job_files("downloaded_images/cats"),
        std::vector<std::string> { "cats_4.jpg" });
    std::string log = log_text();
    EXPECT_EQ(count_occurrences(log, " - ERROR - Error downloading image https://"), 3) << log;
    EXPECT_NE(log.find("Error downloading image https://" + first_host), std::string::npos);
    EXPECT_NE(log.find("Error downloading image https://farm77."), std::string::npos);
    EXPECT_NE(log.find("Error downloading image " + loop_url), std::string::npos);
    EXPECT_EQ(count_occurrences(log, "kind: transfer failure"), 3) << log;
}

}
