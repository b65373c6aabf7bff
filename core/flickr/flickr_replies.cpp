/*
 * Turns Flickr's reply texts into the records the job uses, and unusable replies into exceptions.
 * A reply passes check_reply_status with its HTTP status, then parse_service_reply, which lets
 * through only an object whose stat is "ok", and then a reader such as read_photo_info. The
 * readers share find_member and its typed wrappers, so an error names the dotted path of the
 * member at fault. Required members raise std::runtime_error, while optional ones are left empty
 * or replaced by a fixed text.
 */
#include "core/flickr/flickr_replies.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

using nlohmann::json;

namespace {

// For error texts: photo, title and _content give "photo.title._content".
std::string join_member_path(std::initializer_list<const char*> path)
{
    std::string joined;
    for (const char* name : path) {
        if (!joined.empty())
            joined += '.';
        joined += name;
    }
    return joined;
}

// Walks down one name at a time and returns a reference into the tree, so the tree must outlive
// the result.
const json& find_member(const json& tree, std::initializer_list<const char*> path)
{
    const json* node = &tree;
    for (const char* name : path) {
        // A text or an array in mid-path counts as a missing member. The check must come before
        // the lookup, because operator[] on a const json has no defined result for a missing name.
        if (!node->is_object() || !node->contains(name))
            throw std::runtime_error("reply lacks the member " + join_member_path(path));
        node = &(*node)[name];
    }
    return *node;
}

const std::string& read_text(const json& tree, std::initializer_list<const char*> path)
{
    const json& member = find_member(tree, path);
    if (!member.is_string())
        throw std::runtime_error("reply member " + join_member_path(path) + " is not a text");
    return member.get_ref<const std::string&>();
}

const json& read_array(const json& tree, std::initializer_list<const char*> path)
{
    const json& member = find_member(tree, path);
    if (!member.is_array())
        throw std::runtime_error("reply member " + join_member_path(path) + " is not an array");
    return member;
}

long long parse_whole_number(std::string_view text)
{
    // from_chars skips no blanks and takes no leading plus, so both are removed by hand first.
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    // "+5" becomes "5", but "+-5" keeps its plus and is refused below, as is a lone "+"; otherwise
    // "+-5" would pass as -5.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must have been used: "4x" stops at the x and fails, and a number too large
    // for long long fails through error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("licence \"" + std::string(text) + "\" is no whole number");
    return value;
}

// A reply member as an error text names it. Only a plain value is written out: writing a nested
// one would recurse as deep as the reply, and a small gzipped reply can nest deep enough to
// overflow the stack.
std::string describe_value(const json& value)
{
    if (value.is_object())
        return "(an object)";
    if (value.is_array())
        return "(an array)";
    // A text is written with its quotes, which has_refusal_code later strips from a code.
    return value.dump();
}

long long read_licence_id(const json& member)
{
    if (member.is_number_integer())
        return member.get<long long>();
    if (member.is_number_float()) {
        double value = member.get<double>();
        // 4.0 reads as 4, while 4.5 falls through to the error at the end. Below 1e15 a double
        // holds each whole number exactly and the cast can't overflow.
        if (std::trunc(value) == value && std::abs(value) < 1e15)
            return static_cast<long long>(value);
    }
    if (member.is_string())
        return parse_whole_number(member.get_ref<const std::string&>());
    throw std::runtime_error("licence " + describe_value(member) + " is no whole number");
}

// A member that may be missing: one that is not a text counts as missing too.
std::optional<std::string> read_optional_text(const json& tree, const char* name)
{
    auto found = tree.find(name);
    if (found == tree.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// A licence member that may be missing or unreadable: the photo's details decide then.
std::optional<long long> read_optional_licence_id(const json& record)
{
    auto found = record.find("license");
    if (found == record.end())
        return std::nullopt;
    try {
        // A licence such as 4.5 or "abc" raises std::runtime_error inside and becomes "none" here,
        // so one odd licence doesn't cost the whole record.
        return read_licence_id(*found);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::string join_photo_tags(const json& tags)
{
    if (tags.empty())
        return "no tags";
    std::string joined;
    for (const json& tag : tags) {
        // Tests the text so far and not the position, so leading tags with an empty text leave no
        // stray comma.
        if (!joined.empty())
            joined += ", ";
        // One tag without a text _content fails the whole reply.
        joined += read_text(tag, { "_content" });
    }
    return joined;
}

}

photo_record read_photo_record(const json& record)
{
    // Checked before the other members, so a record with several faults is reported by its farm
    // first. A farm given as a text, such as "5", is refused.
    const json& farm = find_member(record, { "farm" });
    if (!farm.is_number_integer())
        throw std::runtime_error("search result member farm is not a whole number");
    // The texts are copied, so the photo_record doesn't depend on the reply's lifetime.
    return photo_record {
        .id = read_text(record, { "id" }),
        .owner = read_text(record, { "owner" }),
        .secret = read_text(record, { "secret" }),
        .server = read_text(record, { "server" }),
        .farm = farm.get<long long>(),
        .url_z = read_optional_text(record, "url_z"),
        .url_c = read_optional_text(record, "url_c"),
        .url_l = read_optional_text(record, "url_l"),
        .license_id = read_optional_licence_id(record),
    };
}

std::string describe_record(const json& record, std::size_t position)
{
    // Each step is tested before the next, so that a malformed record, even one that is no object,
    // can be described without raising a second error.
    if (record.is_object() && record.contains("id") && record["id"].is_string())
        return "(search result " + std::to_string(position) + ", photo "
            + record["id"].get<std::string>() + ")";
    return "(search result " + std::to_string(position) + ")";
}

photo_info read_photo_info(const json& reply)
{
    const json& urls = read_array(reply, { "photo", "urls", "url" });
    // The first URL is used below, and front() of an empty array is undefined.
    if (urls.empty())
        throw std::runtime_error("reply member photo.urls.url is empty");
    return photo_info {
        .license_id = read_licence_id(find_member(reply, { "photo", "license" })),
        .flickr_url = read_text(urls.front(), { "_content" }),
        .title = read_text(reply, { "photo", "title", "_content" }),
        .description = read_text(reply, { "photo", "description", "_content" }),
        .photo_tags = join_photo_tags(read_array(reply, { "photo", "tags", "tag" })),
    };
}

person_info read_person_info(const json& reply)
{
    const json& person = find_member(reply, { "person" });
    // A person without realname gets "N/A", but a realname that is there without a text _content
    // raises a failure like any other member.
    return person_info {
        .user_name = read_text(person, { "username", "_content" }),
        .full_name
        = person.contains("realname") ? read_text(person, { "realname", "_content" }) : "N/A",
    };
}

namespace {

// The value of four hexadecimal digits at the start of text, or -1.
int read_hex_quad(std::string_view text)
{
    if (text.size() < 4)
        return -1;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + 4, value, 16);
    // All four characters must be digits: "d8g0" stops at the g and gives -1, which neither
    // surrogate test accepts.
    return error == std::errc() && end == text.data() + 4 ? value : -1;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}

std::string replace_lone_surrogates(std::string_view body)
{
    std::string repaired;
    // How much of the body is already in repaired. Untouched stretches are copied in one go when a
    // replacement is made, and the rest at the end.
    std::size_t copied = 0;
    // Outside a text a backslash is no JSON, so every backslash starts an escape, and the
    // character after it is never the start of another.
    for (std::size_t at = body.find('\\'); at != std::string_view::npos; at = body.find('\\', at)) {
        if (at + 1 >= body.size() || body[at + 1] != 'u') {
            at += 2;
            continue;
        }
        const int unit = read_hex_quad(body.substr(at + 2));
        if (is_high_surrogate(unit) && body.substr(at + 6, 2) == "\\u"
            && is_low_surrogate(read_hex_quad(body.substr(at + 8)))) {
            // A proper pair is two escapes of six characters each.
            at += 12;
            continue;
        }
        // An ordinary character, or digits that can't be read, which are left for the parser to
        // refuse.
        if (!is_high_surrogate(unit) && !is_low_surrogate(unit)) {
            at += 2;
            continue;
        }
        repaired.append(body.substr(copied, at - copied)).append("\\ufffd");
        at += 6;
        copied = at;
    }
    // A replacement sets copied to at least 6, so 0 means that none was made.
    if (copied == 0)
        return std::string(body);
    return repaired.append(body.substr(copied));
}

nlohmann::json parse_service_reply(std::string_view body)
{
    // With exceptions turned off, a failed parse gives a discarded value, which allows the second
    // try below.
    json reply = json::parse(body, nullptr, false);
    // A parser takes no lone surrogate; only then is the body copied to mend it.
    if (reply.is_discarded() && body.find("\\u") != std::string_view::npos)
        reply = json::parse(replace_lone_surrogates(body), nullptr, false);
    if (reply.is_discarded())
        throw std::runtime_error("the reply is not JSON");
    if (!reply.is_object())
        throw std::runtime_error("the reply is not a JSON object");
    auto stat = reply.find("stat");
    // A reply without stat counts as a refusal too, with code "none" if it gives no code either.
    if (stat != reply.end() && *stat == "ok")
        return reply;
    std::string code = reply.contains("code") ? describe_value(reply["code"]) : "none";
    std::string message = reply.contains("message") && reply["message"].is_string()
        ? reply["message"].get<std::string>()
        : "no message";
    throw flickr_refusal(code, message);
}

bool has_refusal_code(const flickr_refusal& refusal, std::string_view code)
{
    // A code given as a text is kept as the reply wrote it, within its quotes.
    std::string_view given = refusal.code;
    // Turns "100" within quotes into 100. The size test keeps a lone quote mark from being taken
    // for both ends.
    if (given.size() >= 2 && given.front() == '"' && given.back() == '"')
        given = given.substr(1, given.size() - 2);
    return given == code;
}

service_unavailable::service_unavailable(long status)
    : std::runtime_error("Flickr answered HTTP " + std::to_string(status)
        + (status == 429 ? " (too many requests)" : ""))
    , status(status)
{
}

void check_reply_status(long status)
{
    // Other statuses, such as 404, pass, and the body then decides.
    if (status == 429 || (status >= 500 && status <= 599))
        throw service_unavailable(status);
}

// The base class is initialised before the members, so the message is built from both texts before
// they are moved away.
flickr_refusal::flickr_refusal(std::string code, std::string message)
    : std::runtime_error("Flickr refused the call (code " + code + "): " + message)
    , code(std::move(code))
    , message(std::move(message))
{
}
