/*
 * Fetches URLs one after another over a single libcurl easy handle. create_http_session sets the
 * options that last as long as the session, and fetch_url adds those of one transfer: the URL, the
 * body's target and the error buffer. While curl_easy_perform runs, append_to_body gathers the
 * reply in a transfer_state on fetch_url's stack. A failed transfer is raised as transfer_error, a
 * refused option or an oversized body as runtime_error.
 */
#include "core/http_session.h"

#include <memory>

namespace {

// A body this large is no photo; refusing it keeps a broken server from filling memory.
constexpr std::size_t largest_body_bytes = 64 * 1024 * 1024;

struct transfer_state {
    std::string body;
    bool body_too_large = false;
    char error_text[CURL_ERROR_SIZE] = {};
};

// libcurl calls this for each piece of the body as it arrives, already decompressed. The bound is
// tested before the append, so a body of exactly 67108864 bytes passes and one byte more ends the
// transfer.
size_t append_to_body(char* data, size_t size, size_t count, void* user)
{
    auto* state = static_cast<transfer_state*>(user);
    size_t bytes = size * count;
    if (state->body.size() + bytes > largest_body_bytes) {
        state->body_too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    state->body.append(data, bytes);
    return bytes;
}

void set_option_checked(CURLcode result, const char* option)
{
    if (result != CURLE_OK)
        throw std::runtime_error(
            std::string("libcurl refused ") + option + ": " + curl_easy_strerror(result));
}

// curl_easy_setopt is variadic and converts nothing, so numbers must be passed as long, hence the
// casts and L suffixes. #option puts the option's name into the failure's text.
#define SET_OPTION(handle, option, value)                                                          \
    set_option_checked(curl_easy_setopt(handle, option, value), #option)

void apply_transport_settings(CURL* handle, const transport_settings& transport)
{
    SET_OPTION(
        handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(transport.connect_timeout.count()));
    // Together with the next option, ends a transfer that stays under 1024 bytes a second for
    // stall_time; a slow but steadier one is bounded by CURLOPT_TIMEOUT.
    SET_OPTION(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    SET_OPTION(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transport.stall_time.count()));
    SET_OPTION(handle, CURLOPT_TIMEOUT, static_cast<long>(transport.total_timeout.count()));
    if (!transport.trust_root_file.empty())
        SET_OPTION(handle, CURLOPT_CAINFO, transport.trust_root_file.c_str());
}

}

http_session create_http_session(const transport_settings& transport)
{
    http_session session { std::unique_ptr<CURL, curl_deleter>(curl_easy_init()), nullptr };
    CURL* handle = session.handle.get();
    if (!handle)
        throw std::runtime_error("libcurl could not create a transfer handle");
    SET_OPTION(handle, CURLOPT_NOSIGNAL, 1L);
    SET_OPTION(handle, CURLOPT_PROTOCOLS_STR, "https");
    SET_OPTION(handle, CURLOPT_FOLLOWLOCATION, 1L);
    SET_OPTION(handle, CURLOPT_MAXREDIRS, 10L);
    // A redirect to plain http would drop the certificate check.
    SET_OPTION(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    SET_OPTION(handle, CURLOPT_ACCEPT_ENCODING, "");
    // Several farm hosts in one job must not push the API host's connection out.
    SET_OPTION(handle, CURLOPT_MAXCONNECTS, 32L);
    SET_OPTION(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    SET_OPTION(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    SET_OPTION(handle, CURLOPT_WRITEFUNCTION, append_to_body);
    apply_transport_settings(handle, transport);

    std::unique_ptr<curl_slist, curl_slist_deleter> connect_to;
    for (const std::string& entry : transport.connect_to) {
        curl_slist* list = curl_slist_append(connect_to.get(), entry.c_str());
        if (!list)
            throw std::runtime_error("out of memory building the connection list");
        // Appending to a list that has a head returns that same head, so reset without release
        // would free the list it is about to hold. When the append fails, connect_to still owns
        // the old list and frees it.
        connect_to.release();
        connect_to.reset(list);
    }
    session.connect_to = std::move(connect_to);
    if (session.connect_to)
        SET_OPTION(handle, CURLOPT_CONNECT_TO, session.connect_to.get());
    return session;
}

std::string fetch_url(http_session& session, const std::string& url)
{
    CURL* handle = session.handle.get();
    transfer_state state;
    SET_OPTION(handle, CURLOPT_URL, url.c_str());
    SET_OPTION(handle, CURLOPT_WRITEDATA, &state);
    SET_OPTION(handle, CURLOPT_ERRORBUFFER, state.error_text);
    CURLcode result = curl_easy_perform(handle);
    // The buffer dies with this call; the handle must not keep pointing at it.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    // Tested before the result, because libcurl reports the refused piece only as a general write
    // error.
    if (state.body_too_large)
        throw std::runtime_error("the reply body is larger than 64 MiB");
    if (result != CURLE_OK) {
        std::string text = curl_easy_strerror(result);
        if (state.error_text[0] != '\0')
            text += std::string(" (") + state.error_text + ")";
        throw transfer_error(text);
    }
    return std::move(state.body);
}
