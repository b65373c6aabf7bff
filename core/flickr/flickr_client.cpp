/*
 * Turns each request to Flickr into a URL, hands it to the client's HTTP session as a transfer,
 * and turns the ended transfer into JSON or a service_error. A call is started, waited for through
 * wait_for_transfers, and then either read by finish_method_call or dropped. The search is the
 * exception: search_photo_page starts, waits and reads in one go, and passes on the ids of other
 * transfers that end meanwhile. Image fetches share the session and its limits, but they add
 * nothing to the ledger and their bodies are not parsed.
 */
#include "core/flickr/flickr_client.h"

#include "core/platform/c_handles.h"
#include "core/flickr/flickr_replies.h"

#include <algorithm>
#include <stdexcept>

using nlohmann::json;

namespace {

// libcurl has ignored the handle here since 7.82.0, so no handle is made for it.
std::string escape_parameter(const std::string& value)
{
    // libcurl allocates the text, so it is freed through the deleter, even when the copy below
    // throws. A size of 0 makes libcurl measure the text with strlen, which still gives an empty
    // text, as an empty std::string ends in a terminator too.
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
    // The ledger is borrowed, not owned, and may be null.
    client.ledger = ledger;
    return client;
}

// The one place where a call goes out.
static method_call start_method_call(
    flickr_client& client, const std::string& method, const method_parameters& parameters)
{
    std::string url
        = build_method_url(client.rest_endpoint, method, parameters, client.credentials.api_key);
    // The call counts once as it starts, whether or not it reaches Flickr, and once more each
    // time libcurl sends it again, which Flickr counts as a call of its own.
    std::function<void()> count_resend;
    // The hook captures the ledger's pointer and not the client, so the client may be moved while
    // the transfer runs, but the ledger must outlive it. Without a ledger the hook stays empty.
    if (call_ledger* ledger = client.ledger)
        count_resend = [ledger] { note_call(*ledger, ledger->read_clock()); };
    method_call call {
        .transfer = start_transfer(*client.session, url, std::move(count_resend)),
        .method = method,
    };
    // Reached only once start_transfer has returned: a start that throws is not counted here.
    if (client.ledger)
        note_call(*client.ledger, client.ledger->read_clock());
    return call;
}

std::string build_method_url(const std::string& rest_endpoint, const std::string& method,
    const method_parameters& parameters, const std::string& api_key)
{
    std::string url = rest_endpoint + "?method=" + escape_parameter(method);
    // Only the values are escaped, so "a&b" goes out as "a%26b". The names are appended as they
    // are and must already be fit for a URL.
    for (const auto& [name, value] : parameters)
        url += "&" + name + "=" + escape_parameter(value);
    url += "&api_key=" + escape_parameter(api_key);
    // Without nojsoncallback Flickr wraps the JSON in a function call, which parse_service_reply
    // would refuse as no JSON.
    url += "&format=json&nojsoncallback=1";
    return url;
}

service_error::service_error(const std::string& method, const std::exception& cause)
    : std::runtime_error(method + " failed: " + cause.what())
    , method(method)
    , cause(cause.what())
{
    // Here cause is the parameter, which hides the member of the same name, so the casts see the
    // exception's real type. What they find is copied into plain members, and a caller can catch
    // service_error alone and still tell a refusal, a failed transfer and an unavailable service
    // apart.
    if (const auto* refused = dynamic_cast<const flickr_refusal*>(&cause))
        refusal = *refused;
    transfer_failed = dynamic_cast<const transfer_error*>(&cause) != nullptr;
    if (const auto* unavailable = dynamic_cast<const service_unavailable*>(&cause))
        unavailable_status = unavailable->status;
}

json finish_method_call(flickr_client& client, const method_call& call)
{
    try {
        long status = read_status_code(*client.session, call.transfer);
        std::string body = take_body(*client.session, call.transfer);
        // The status is judged before the body is parsed: a 503 with an HTML page is then reported
        // as an unavailable service and not as a reply that isn't JSON.
        check_reply_status(status);
        return parse_service_reply(body);
    } catch (const std::exception& failure) {
        // Whatever standard exception the steps above raise leaves as a service_error that names
        // the method.
        throw service_error(call.method, failure);
    }
}

namespace {

// A walk's window of upload dates narrows the range the user chose, and never widens it: the
// later of the two starts and the earlier of the two ends.
void narrow_upload_date(
    method_parameters& parameters, const std::string& name, long long bound, bool is_start)
{
    for (auto& [given, value] : parameters)
        if (given == name) {
            // With a chosen start of 1000 and a bound of 2000 the start becomes 2000; with a
            // chosen end of 3000 and a bound of 2500 the end becomes 2500. A chosen value that
            // doesn't begin with a number makes stoll throw.
            const long long chosen = std::stoll(value);
            value = std::to_string(is_start ? std::max(chosen, bound) : std::min(chosen, bound));
            return;
        }
    // The user set no such limit, so the window's bound stands alone.
    parameters.emplace_back(name, std::to_string(bound));
}

// The search's parameters for one page of the walk: the user's, with the walk's page size, page
// and window of upload dates.
method_parameters build_page_parameters(const search_request& request, const page_query& query)
{
    method_parameters parameters = build_search_parameters(request);
    // The page size replaces a per_page that is already there; it is not added when
    // build_search_parameters gave none.
    for (auto& [name, value] : parameters)
        if (name == "per_page")
            value = std::to_string(query.per_page);
    if (query.page > 0)
        parameters.emplace_back("page", std::to_string(query.page));
    if (query.window) {
        narrow_upload_date(parameters, "min_upload_date", query.window->first, true);
        narrow_upload_date(parameters, "max_upload_date", query.window->last, false);
    }
    return parameters;
}

// Flickr gives the counts as numbers or as strings of digits; anything else reads as 0, which
// no walk takes for more than "unknown".
std::size_t read_page_count(const json& photos, const char* name)
{
    const auto found = photos.find(name);
    if (found == photos.end())
        return 0;
    if (found->is_number_unsigned())
        return found->get<std::size_t>();
    // Unsigned numbers have returned above, so this catches the signed ones, and a negative count
    // becomes 0 instead of wrapping to a huge size.
    if (found->is_number_integer())
        return static_cast<std::size_t>(std::max<long long>(found->get<long long>(), 0));
    if (!found->is_string())
        return 0;
    const std::string& text = found->get_ref<const std::string&>();
    // Eighteen digits always fit in 64 bits, so stoull below can't overflow.
    if (text.empty() || text.size() > 18
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return static_cast<std::size_t>(std::stoull(text));
}

}

search_page search_photo_page(flickr_client& client, const search_request& request,
    const page_query& query, const waiting_hook& hook, const ended_transfer_hook& other_ended)
{
    method_call call
        = start_method_call(client, "flickr.photos.search", build_page_parameters(request, query));
    // A session with nothing in flight has nothing more to end: the search is read as it stands.
    for (bool ended = false; !ended && has_transfers_in_flight(client);)
        for (transfer_id id : wait_for_transfers(client, hook)) {
            // The loop goes on after the search is found, because the same batch may hold other
            // ended transfers, whose ids would be lost if it stopped here.
            if (id == call.transfer)
                ended = true;
            else
                other_ended(id);
        }
    json reply = finish_method_call(client, call);
    // Each contains must come before its lookup, since operator[] on a json that isn't const would
    // insert a missing member as null. The failure is raised as a service_error so that callers
    // meet the same type as for a failed call.
    if (!reply.contains("photos") || !reply["photos"].is_object()
        || !reply["photos"].contains("photo") || !reply["photos"]["photo"].is_array())
        throw service_error(
            call.method, std::runtime_error("the reply lacks the array photos.photo"));
    search_page page;
    page.page = read_page_count(reply["photos"], "page");
    page.pages = read_page_count(reply["photos"], "pages");
    page.total = read_page_count(reply["photos"], "total");
    // Moved, not copied, as a page can hold many records and the reply ends with this function.
    page.photos = std::move(reply["photos"]["photo"]);
    return page;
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
    drop_transfer(*client.session, call.transfer);
}

transfer_id start_image_fetch(flickr_client& client, const std::string& img_url)
{
    // No resend hook is passed and no ledger entry made: an image fetch is not a REST call.
    return start_transfer(*client.session, img_url);
}

fetched_image finish_image_fetch(flickr_client& client, transfer_id image)
{
    // The status is handed back unjudged, so a 404 or a 429 is an ordinary result here, and the
    // caller must look at it before using the body.
    fetched_image fetched;
    fetched.status = read_status_code(*client.session, image);
    if (fetched.status == 429)
        fetched.retry_after = read_reply_header(*client.session, image, "Retry-After");
    fetched.body = take_body(*client.session, image);
    return fetched;
}

bool has_room_for_call(const flickr_client& client)
{
    // The limits are asked about by URL, so the REST endpoint stands for whichever method is
    // called next.
    return has_room_for(*client.session, client.rest_endpoint);
}

bool has_room_for_image(const flickr_client& client, const std::string& img_url)
{
    return has_room_for(*client.session, img_url);
}

bool has_transfers_in_flight(const flickr_client& client)
{
    return count_transfers_in_flight(*client.session) > 0;
}

transfer_bounds read_transfer_bounds(const flickr_client& client)
{
    return find_transfer_bounds(*client.session, client.rest_endpoint);
}

std::vector<transfer_id> wait_for_transfers(flickr_client& client, const waiting_hook& hook)
{
    // Not a recursion: the argument is the session, which selects the overload that takes one.
    return wait_for_transfers(*client.session, hook);
}
