// HTTPS GETs over one kept-alive libcurl handle.
#pragma once

#include "core/endpoint_settings.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

// A failure of the transfer itself: connection, name resolution, TLS, redirects, time bounds.
struct transfer_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct curl_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct curl_slist_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct http_session {
    std::unique_ptr<CURL, curl_deleter> handle;
    // libcurl reads this list at every transfer, so it lives as long as the handle.
    std::unique_ptr<curl_slist, curl_slist_deleter> connect_to;
};

http_session create_http_session(const transport_settings& transport);

// Returns the body whatever the status code, with transfer and content codings undone.
std::string fetch_url(http_session& session, const std::string& url);
