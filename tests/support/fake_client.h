// A plain libcurl client that reaches the fake the way the program's transfers do, for what the
// tests and the benchmark ask of the fake outside a job.
#pragma once

#include "core/platform/c_handles.h"
#include "core/transport/endpoint_settings.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

using curl_easy_handle = std::unique_ptr<CURL, curl_deleter>;
using curl_list = std::unique_ptr<curl_slist, curl_slist_deleter>;

curl_list make_curl_list(const std::vector<std::string>& entries);

struct fetch_result {
    CURLcode code = CURLE_OK;
    long status = 0;
    // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0 and so on, as the reply came.
    long http_version = 0;
    std::string body;
};

// One handle that trusts only the test CA and sends each host where the transport's connect_to
// entries say, so that its fetches reuse their connections as a job's do. A reply that holds back
// its bytes for a second ends the fetch, so that no test waits on a stalled one.
class fake_client {
public:
    explicit fake_client(
        const transport_settings& transport, long http_version = CURL_HTTP_VERSION_NONE);

    fetch_result fetch(const std::string& url);

private:
    curl_easy_handle handle_;
    curl_list connect_to_;
    std::string ca_file_;
};
