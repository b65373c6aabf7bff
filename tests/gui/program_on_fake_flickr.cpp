// The program with a pair stored and a fake Flickr that answers slowly, one transfer at a
// time, so that the real-window tests can watch a job of six photos from outside.
#include "gui/start_up.h"

#include "gui/credentials_dialog.h"
#include "core/disk/credentials_store.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <QUrl>

#include <chrono>
#include <fstream>

int main(int argc, char* argv[])
{
    ensure_test_certificates();
    fake_flickr fake;
    fake.add_standard_photos(6, make_noise_jpeg(320, 240));
    fake.set_reply_delay(std::chrono::milliseconds(250));
    replace_api_credentials("test-key", "test-secret");
    transport_settings transport = fake_transport(fake);
    transport.transfers_in_flight = 1;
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
    return status;
}
