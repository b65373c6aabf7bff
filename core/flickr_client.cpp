/*
 * Turns requests about photos and people into Flickr REST calls and hands back their JSON.
 * create_flickr_client comes first, as it opens the one HTTP session the other calls share. Each
 * REST call goes through call_method, which builds the URL, fetches it and parses the reply;
 * fetch_image uses the session directly and returns the body unparsed.
 */
#include "core/flickr_client.h"

#include "core/flickr_replies.h"

#include <stdexcept>

using nlohmann::json;

namespace {

struct escaped_deleter {
    void operator()(char* text) const { curl_free(text); }
};

// libcurl has ignored the handle here since 7.82.0, so no handle is made for it.
std::string escape_parameter(const std::string& value)
{
    // Given length 0, libcurl measures the text itself, so an empty value still gives an empty
    // string. libcurl allocates the result, so curl_free has to release it.
    std::unique_ptr<char, escaped_deleter> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())));
    if (!escaped)
        throw std::runtime_error("could not encode a request parameter");
    return escaped.get();
}

json call_method(
    flickr_client& client, const std::string& method, const method_parameters& parameters)
{
    std::string url
        = build_method_url(client.rest_endpoint, method, parameters, client.credentials.api_key);
    try {
        return parse_service_reply(fetch_url(client.session, url));
    } catch (const std::exception& failure) {
        // Raised anew as a plain runtime_error with the method in front, so callers can't catch a
        // transfer_error from here by its type.
        throw std::runtime_error(method + " failed: " + failure.what());
    }
}

}

flickr_client create_flickr_client(const api_credentials& credentials,
    const endpoint_settings& endpoints, const transport_settings& transport)
{
    return flickr_client {
        .credentials = credentials,
        .rest_endpoint = endpoints.rest_endpoint,
        .session = create_http_session(transport),
    };
}

std::string build_method_url(const std::string& rest_endpoint, const std::string& method,
    const method_parameters& parameters, const std::string& api_key)
{
    std::string url = rest_endpoint + "?method=" + escape_parameter(method);
    // Only values are escaped, so names must already be fit for a URL: user_id with 12@N01 adds
    // &user_id=12%40N01.
    for (const auto& [name, value] : parameters)
        url += "&" + name + "=" + escape_parameter(value);
    url += "&api_key=" + escape_parameter(api_key);
    url += "&format=json&nojsoncallback=1";
    return url;
}

json search_photos(flickr_client& client, const search_request& request)
{
    json reply = call_method(client, "flickr.photos.search",
        { { "text", request.query }, { "per_page", request.per_page_text },
            { "sort", "relevance" } });
    // Checked level by level before the move below, since operator[] would insert a null for a
    // missing member.
    if (!reply.contains("photos") || !reply["photos"].is_object()
        || !reply["photos"].contains("photo") || !reply["photos"]["photo"].is_array())
        throw std::runtime_error(
            "flickr.photos.search failed: the reply lacks the array photos.photo");
    return std::move(reply["photos"]["photo"]);
}

json get_photo_info(flickr_client& client, const std::string& photo_id)
{
    return call_method(client, "flickr.photos.getInfo", { { "photo_id", photo_id } });
}

json get_person_info(flickr_client& client, const std::string& user_id)
{
    return call_method(client, "flickr.people.getInfo", { { "user_id", user_id } });
}

std::string fetch_image(flickr_client& client, const std::string& img_url)
{
    return fetch_url(client.session, img_url);
}
