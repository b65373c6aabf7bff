#include "core/flickr/flickr_client.h"

#include "core/platform/c_handles.h"
#include "core/flickr/flickr_replies.h"

#include <stdexcept>

using nlohmann::json;

namespace {

// libcurl has ignored the handle here since 7.82.0, so no handle is made for it.
std::string escape_parameter(const std::string& value)
{
    std::unique_ptr<char, curl_text_deleter> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())));
    if (!escaped)
        throw std::runtime_error("could not encode a request parameter");
    return escaped.get();
}

}

flickr_client create_flickr_client(const api_credentials& credentials,
    const endpoint_settings& endpoints, const transport_settings& transport, call_ledger* ledger)
{
    flickr_client client;
    client.credentials = credentials;
    client.rest_endpoint = endpoints.rest_endpoint;
    client.session = create_http_session(transport);
    client.ledger = ledger;
    return client;
}

method_call start_method_call(
    flickr_client& client, const std::string& method, const method_parameters& parameters)
{
    std::string url
        = build_method_url(client.rest_endpoint, method, parameters, client.credentials.api_key);
    // The call counts once as it starts, whether or not it reaches Flickr, and once more each
    // time libcurl sends it again, which Flickr counts as a call of its own.
    std::function<void()> count_resend;
    if (call_ledger* ledger = client.ledger)
        count_resend = [ledger] { note_call(*ledger, ledger->read_clock()); };
    method_call call {
        .transfer = start_transfer(client.session, url, std::move(count_resend)),
        .method = method,
    };
    if (client.ledger)
        note_call(*client.ledger, client.ledger->read_clock());
    return call;
}

std::string build_method_url(const std::string& rest_endpoint, const std::string& method,
    const method_parameters& parameters, const std::string& api_key)
{
    std::string url = rest_endpoint + "?method=" + escape_parameter(method);
    for (const auto& [name, value] : parameters)
        url += "&" + name + "=" + escape_parameter(value);
    url += "&api_key=" + escape_parameter(api_key);
    url += "&format=json&nojsoncallback=1";
    return url;
}

service_error::service_error(const std::string& method, const std::exception& cause)
    : std::runtime_error(method + " failed: " + cause.what())
    , method(method)
    , cause(cause.what())
{
    if (const auto* refused = dynamic_cast<const flickr_refusal*>(&cause))
        refusal = *refused;
    transfer_failed = dynamic_cast<const transfer_error*>(&cause) != nullptr;
    if (const auto* unavailable = dynamic_cast<const service_unavailable*>(&cause))
        unavailable_status = unavailable->status;
}

json finish_method_call(flickr_client& client, const method_call& call)
{
    try {
        long status = read_status_code(client.session, call.transfer);
        std::string body = take_body(client.session, call.transfer);
        check_reply_status(status);
        return parse_service_reply(body);
    } catch (const std::exception& failure) {
        throw service_error(call.method, failure);
    }
}

json search_photos(flickr_client& client, const search_request& request, const waiting_hook& hook)
{
    const method_parameters parameters = build_search_parameters(request);
    method_call call = start_method_call(client, "flickr.photos.search", parameters);
    while (has_transfers_in_flight(client))
        wait_for_transfers(client, hook);
    json reply = finish_method_call(client, call);
    if (!reply.contains("photos") || !reply["photos"].is_object()
        || !reply["photos"].contains("photo") || !reply["photos"]["photo"].is_array())
        throw service_error(
            call.method, std::runtime_error("the reply lacks the array photos.photo"));
    return std::move(reply["photos"]["photo"]);
}

method_call start_photo_info(flickr_client& client, const std::string& photo_id)
{
    return start_method_call(client, "flickr.photos.getInfo", { { "photo_id", photo_id } });
}

method_call start_person_info(flickr_client& client, const std::string& user_id)
{
    return start_method_call(client, "flickr.people.getInfo", { { "user_id", user_id } });
}

void drop_method_call(flickr_client& client, const method_call& call)
{
    drop_transfer(client.session, call.transfer);
}

transfer_id start_image_fetch(flickr_client& client, const std::string& img_url)
{
    return start_transfer(client.session, img_url);
}

fetched_image finish_image_fetch(flickr_client& client, transfer_id image)
{
    fetched_image fetched;
    fetched.status = read_status_code(client.session, image);
    fetched.body = take_body(client.session, image);
    return fetched;
}

bool has_room_for_call(const flickr_client& client)
{
    return has_room_for(client.session, client.rest_endpoint);
}

bool has_room_for_image(const flickr_client& client, const std::string& img_url)
{
    return has_room_for(client.session, img_url);
}

bool has_transfers_in_flight(const flickr_client& client)
{
    return count_transfers_in_flight(client.session) > 0;
}

transfer_bounds read_transfer_bounds(const flickr_client& client)
{
    return find_transfer_bounds(client.session, client.rest_endpoint);
}

std::vector<transfer_id> wait_for_transfers(flickr_client& client, const waiting_hook& hook)
{
    return wait_for_transfers(client.session, hook);
}
