// Feeds reply bodies to the readers of search, getInfo and people.getInfo replies: each either
// reads what the reply holds or raises the core's own failure, and no other exception escapes.
#include "core/flickr/flickr_replies.h"

#include "fuzz/fuzz_checks.h"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

using nlohmann::json;

namespace {

// The readers run on a small stack, so that anything that recurses as deep as the reply nests
// overflows it with inputs of a few kilobytes, where the program's own stack would only
// overflow on replies of megabytes.
constexpr std::size_t reader_stack_bytes = 256 * 1024;

enum class outcome { read, failed, refused };

// Only a plain std::runtime_error, as the readers raise, or the refusal of a failed call counts;
// the JSON library's own exceptions, or anything else, escaping a reader is a fault.
template <typename Reader> outcome run_reader(Reader&& reader)
{
    try {
        reader();
        return outcome::read;
    } catch (const flickr_refusal&) {
        return outcome::refused;
    } catch (const std::runtime_error& failure) {
        require(typeid(failure) == typeid(std::runtime_error));
        return outcome::failed;
    } catch (...) {
        __builtin_trap();
    }
}

const json* find_path(const json& tree, std::initializer_list<const char*> path)
{
    const json* node = &tree;
    for (const char* name : path) {
        if (!node->is_object())
            return nullptr;
        auto found = node->find(name);
        if (found == node->end())
            return nullptr;
        node = &*found;
    }
    return node;
}

const std::string* find_text(const json& tree, std::initializer_list<const char*> path)
{
    const json* node = find_path(tree, path);
    return node && node->is_string() ? &node->get_ref<const std::string&>() : nullptr;
}

void check_service_reply(std::string_view body, const json& tree)
{
    json reply;
    std::string refused_code, refused_message;
    outcome result = run_reader([&] {
        try {
            reply = parse_service_reply(body);
        } catch (const flickr_refusal& refusal) {
            refused_code = refusal.code;
            refused_message = refusal.message;
            throw;
        }
    });
    if (tree.is_discarded() || !tree.is_object()) {
        require(result == outcome::failed);
        return;
    }
    const std::string* stat = find_text(tree, { "stat" });
    if (stat && *stat == "ok") {
        require(result == outcome::read);
        require(reply.is_object() && reply.size() == tree.size());
        require(find_text(reply, { "stat" }) && *find_text(reply, { "stat" }) == "ok");
        return;
    }
    require(result == outcome::refused);
    // A plain code is written out as the reply gives it; a nested one only by its kind, since
    // writing it out would take as long, and recurse as deep, as the reply nests.
    auto code = tree.find("code");
    if (code == tree.end())
        require(refused_code == "none");
    else if (code->is_primitive())
        require(refused_code == code->dump());
    else
        require(!refused_code.empty() && refused_code.size() <= 32);
    const std::string* message = find_text(tree, { "message" });
    require(refused_message == (message ? *message : "no message"));
}

// As the search call takes the photo list out of its reply.
void check_search_records(const json& tree)
{
    const json* photos = find_path(tree, { "photos", "photo" });
    if (!photos || !photos->is_array())
        return;
    for (const json& record : *photos) {
        photo_record read;
        if (run_reader([&] { read = read_photo_record(record); }) != outcome::read)
            continue;
        require(read.id == *find_text(record, { "id" }));
        require(read.owner == *find_text(record, { "owner" }));
        require(read.secret == *find_text(record, { "secret" }));
        require(read.server == *find_text(record, { "server" }));
        require(read.farm == record["farm"].get<long long>());
    }
}

void check_photo_info(const json& tree)
{
    photo_info info;
    outcome result = run_reader([&] { info = read_photo_info(tree); });
    require(result != outcome::refused);
    if (result != outcome::read)
        return;
    require(info.title == *find_text(tree, { "photo", "title", "_content" }));
    require(info.description == *find_text(tree, { "photo", "description", "_content" }));
    const json& urls = *find_path(tree, { "photo", "urls", "url" });
    require(info.flickr_url == *find_text(urls.front(), { "_content" }));
    const json& tags = *find_path(tree, { "photo", "tags", "tag" });
    std::string joined;
    for (const json& tag : tags)
        joined += (joined.empty() ? "" : ", ") + *find_text(tag, { "_content" });
    require(info.photo_tags == (tags.empty() ? "no tags" : joined));
    const json& license = *find_path(tree, { "photo", "license" });
    if (license.is_number_integer())
        require(info.license_id == license.get<long long>());
}

void check_person_info(const json& tree)
{
    person_info person;
    outcome result = run_reader([&] { person = read_person_info(tree); });
    require(result != outcome::refused);
    if (result != outcome::read)
        return;
    require(person.user_name == *find_text(tree, { "person", "username", "_content" }));
    const std::string* real_name = find_text(tree, { "person", "realname", "_content" });
    require(person.full_name == (real_name ? *real_name : "N/A"));
    require(real_name || !tree["person"].contains("realname"));
}

void check_body(std::string_view body)
{
    // A strict parser refuses a lone surrogate escape, which the program reads as U+FFFD: the
    // reply it must read is the one with those escapes mended, and only a body that is no JSON
    // even then may fail as not JSON.
    json tree = json::parse(body, nullptr, false);
    if (tree.is_discarded())
        tree = json::parse(replace_lone_surrogates(body), nullptr, false);
    check_service_reply(body, tree);
    if (tree.is_discarded())
        return;
    check_search_records(tree);
    check_photo_info(tree);
    check_person_info(tree);
}

// One thread with the small stack checks every input in turn; starting a thread for each input
// would cost more than the readers take.
struct reader_thread {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string_view> body;
    bool done = false;
};

void* run_reader_thread(void* argument)
{
    auto& thread = *static_cast<reader_thread*>(argument);
    std::unique_lock lock(thread.mutex);
    for (;;) {
        thread.changed.wait(lock, [&] { return thread.body.has_value(); });
        check_body(*thread.body);
        thread.body.reset();
        thread.done = true;
        thread.changed.notify_all();
    }
}

// The thread and its state live until the process ends: destroying the condition variable on
// exit, while the thread still waits on it, would never return.
reader_thread& start_reader_thread()
{
    auto& thread = *new reader_thread;
    pthread_attr_t attributes;
    require(pthread_attr_init(&attributes) == 0);
    require(pthread_attr_setstacksize(&attributes, reader_stack_bytes) == 0);
    pthread_t handle;
    require(pthread_create(&handle, &attributes, run_reader_thread, &thread) == 0);
    pthread_attr_destroy(&attributes);
    pthread_detach(handle);
    return thread;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static reader_thread& thread = start_reader_thread();
    std::unique_lock lock(thread.mutex);
    thread.done = false;
    thread.body = std::string_view(reinterpret_cast<const char*>(data), size);
    thread.changed.notify_all();
    thread.changed.wait(lock, [&] { return thread.done; });
    return 0;
}
