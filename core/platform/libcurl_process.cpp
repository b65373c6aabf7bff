/*
 * Ignores SIGPIPE, then initialises libcurl; a failed init throws from the constructor, so the
 * destructor's cleanup runs only after a successful one.
 */
#include "core/platform/libcurl_process.h"

#include <curl/curl.h>

#include <csignal>
#include <stdexcept>
#include <string>

libcurl_process::libcurl_process()
{
    std::signal(SIGPIPE, SIG_IGN);
    const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw std::runtime_error(
            std::string("libcurl could not be set up: ") + curl_easy_strerror(result));
}

libcurl_process::~libcurl_process() { curl_global_cleanup(); }
