// The program with a pair stored and a fake Flickr that answers slowly, one transfer at a
// time, so that the real-window tests can watch a job of six photos from outside. The
// environment's FAKE_FLICKR_PHOTOS and FAKE_FLICKR_TRANSFERS change the photos and the
// transfers in flight, and FAKE_FLICKR_FAILING_PHOTO, a position, has that photo's getInfo
// refused, which stops every job there.
#include "gui/start_up.h"

#include "gui/credentials_dialog.h"
#include "core/disk/credentials_store.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int read_number(const char* variable, int otherwise)
{
    const char* value = std::getenv(variable);
    return value != nullptr ? std::stoi(value) : otherwise;
}

}

int main(int argc, char* argv[])
{
    ensure_test_certificates();
    fake_flickr fake;
    const auto records
        = fake.add_standard_photos(read_number("FAKE_FLICKR_PHOTOS", 6), make_noise_jpeg(320, 240));
    if (const int failing = read_number("FAKE_FLICKR_FAILING_PHOTO", 0); failing > 0)
        fake.set_photo_info(records.at(static_cast<std::size_t>(failing - 1))["id"],
            { { "stat", "fail" }, { "code", 105 },
                { "message", "Service currently unavailable" } });
    fake.set_reply_delay(std::chrono::milliseconds(250));
    replace_api_credentials("test-key", "test-secret");
    transport_settings transport = fake_transport(fake);
    transport.transfers_in_flight = read_number("FAKE_FLICKR_TRANSFERS", 1);
    const int status = run_program(argc, argv,
        main_window_settings {
            .endpoints = built_in_endpoints,
            .transport = transport,
            // A guide link would start a browser on the test's display.
            .open_url = [](const QUrl&) {},
            .ask_and_store_credentials = ask_and_store_credentials,
        });
    // What each search asked Flickr for, a line each, for the tests that watch from outside.
    std::ofstream searches("fake_searches.txt");
    for (const recorded_request& request : fake.requests())
        if (request.params.contains("method")
            && request.params.at("method") == "flickr.photos.search")
            for (const auto& [name, value] : request.params)
                searches << (name == "api_key" ? "" : name + "=" + value + "\n");
    // And how many calls it saw, to hold against the ledger.
    std::size_t calls = 0;
    for (const recorded_request& request : fake.requests())
        calls += request.params.contains("method") ? 1 : 0;
    std::ofstream("fake_calls.txt") << calls << "\n";
    return status;
}
