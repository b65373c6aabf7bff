/*
 * Fetches URLs with libcurl, trusting the test certificate authority and connecting where the
 * transport settings direct it. The constructor sets what all fetches share, and fetch then reuses
 * the one handle, setting the URL and the body's destination each time.
 */
#include "support/fake_client.h"

#include "support/test_environment.h"

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    // Returning fewer bytes than were given would make curl abort the transfer.
    return size * count;
}

}

curl_list make_curl_list(const std::vector<std::string>& entries)
{
    curl_list list;
    for (const auto& entry : entries) {
        curl_slist* longer = curl_slist_append(list.get(), entry.c_str());
        // The longer list includes the old one, so ownership is released first; reset would
        // otherwise free the nodes just extended.
        list.release();
        list.reset(longer);
    }
    return list;
}

fake_client::fake_client(const transport_settings& transport, long http_version)
    : handle_(curl_easy_init())
    , connect_to_(make_curl_list(transport.connect_to))
    , ca_file_((test_certificate_dir() / "ca.pem").string())
{
    curl_easy_setopt(handle_.get(), CURLOPT_CAINFO, ca_file_.c_str());
    // curl keeps this pointer without copying the list, hence the member that owns it.
    curl_easy_setopt(handle_.get(), CURLOPT_CONNECT_TO, connect_to_.get());
    curl_easy_setopt(handle_.get(), CURLOPT_HTTP_VERSION, http_version);
    curl_easy_setopt(handle_.get(), CURLOPT_WRITEFUNCTION, append_body);
    // Less than 1000 bytes a second for one second ends the transfer with a timeout, so a stalled
    // server can't hang a test.
    curl_easy_setopt(handle_.get(), CURLOPT_LOW_SPEED_LIMIT, 1000L);
    curl_easy_setopt(handle_.get(), CURLOPT_LOW_SPEED_TIME, 1L);
}

fetch_result fake_client::fetch(const std::string& url)
{
    fetch_result result;
    curl_easy_setopt(handle_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_.get(), CURLOPT_WRITEDATA, &result.body);
    // A failed transfer doesn't raise; callers find it in code.
    result.code = curl_easy_perform(handle_.get());
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_VERSION, &result.http_version);
    return result;
}
