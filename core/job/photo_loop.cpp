// A search result "in hand" is one taken from the search's list and not yet done with: at most
// results_in_hand of them, kept in search order. The earliest of them has its "turn": only that
// result prints its progress line, takes its final name, is logged or gives its row, so that all
// the user sees happens as if the job asked one thing at a time. The others move on as the
// network answers:
//
//     waiting --> fetching --> fetched --> written --(its turn)--> placed --> row
//        |           |            |           |
//        +-----------+------------+-----------+--> failed --(its turn)--> logged, skipped
//
//     waiting   its URLs are built, its image not yet asked for
//     fetching  its image is on its way
//     fetched   its image's body has come and waits to be checked
//     written   checked and written under a temporary name; its two details calls may go out
//     placed    under its final name; its row follows once both details replies are read. With
//               a licence choice, a photo is placed only once its getInfo reply has confirmed
//               that its licence is in the choice
//     failed    a failure of the guarded stage, which skips the photo, or a licence outside the
//               choice, told by the search's record (the photo is never fetched) or its details
//
// A photo failed with a 429 from its image host is not logged at its turn but put off: once every
// result has had its turn, the photos put off come back in hand, waiting, for one more fetch.
#include "core/job/photo_loop.h"

#include "core/disk/durable_files.h"
#include "core/flickr/flickr_replies.h"
#include "core/flickr/image_host_limits.h"
#include "core/disk/image_conversion.h"
#include "core/disk/photo_manifest.h"
#include "core/job/photo_rows.h"
#include "core/flickr/photo_count.h"
#include "core/flickr/photo_urls.h"
#include "core/job/user_messages.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

enum class photo_stage { waiting, fetching, fetched, written, placed, failed };

enum class call_stage { unsent, in_flight, read, failed };

// Which of a photo's two details calls a call is: each is started and read by its own function.
enum class details_method { photo_info, person_info };

// One of a photo's two details calls.
struct details_call {
    details_method method;
    call_stage stage = call_stage::unsent;
    // From in_flight on.
    method_call call {};
    // When failed: raised once the photo's turn has come, where it ends the job.
    std::exception_ptr failure {};
    // Read without a call of its own: from the search's record, or from the reply about an owner
    // seen before in the job.
    bool without_call = false;
};

// Each reply is read as soon as its call ends, so that what stays in memory is the texts the row
// keeps, not the whole body. A refused getInfo ends the job at its photo's turn without waiting
// for the people.getInfo call of the same photo, which then goes out only if it has not yet.
struct details_calls {
    details_call info { .method = details_method::photo_info };
    details_call person { .method = details_method::person_info };
    photo_info info_read;
    person_info person_read;
};

// One search result on its way from its image fetch to its row.
struct photo_slot {
    std::size_t position = 0;
    prepared_photo photo;
    photo_stage stage = photo_stage::waiting;
    // While fetching.
    transfer_id image_transfer = 0;
    // The image reply's HTTP status, which only the log names.
    long image_status = 0;
    // While fetched.
    std::string body;
    // The photo's temporary file from its write until it is placed; also kept when the write's
    // sync failed, so that a stop removes it.
    std::filesystem::path temporary;
    // From written on: what the manifest tells of the file.
    saved_file file;
    // While failed.
    photo_failure failure;
    details_calls details;
    // Whether the image host answered its fetch with 429, and whether this is its fetch at the
    // end of the job, after one such answer.
    bool limited = false;
    bool second_try = false;
};

struct photo_loop {
    const job_settings& settings;
    flickr_client& client;
    job_outcome& job;
    search_walk& walk;
    page_fetcher fetch_page;
    // Whether a further page waits until every result in hand is done with.
    bool paced = false;
    // The results in hand, from the one whose turn it is on.
    std::deque<photo_slot> slots;
    std::size_t taken = 0;
    // The n of the last name "<term>_<n>.jpg" given.
    std::size_t last_name_number = 0;
    // Whether the first slot's progress line has been printed.
    bool turn_begun = false;
    int image_number = 1;
    placed_photos placed;
    // With credits from the search, each owner is asked about once a job: the owners whose
    // reply has been read, and those whose call is out.
    std::map<std::string, person_info> owners_read {};
    std::set<std::string> owners_asked {};
    // The image hosts' 429s, and the photos they turned away, in search order, to be fetched
    // again once the walk's results are done with.
    image_host_limits host_limits {};
    std::vector<photo_slot> limited_slots {};
    // The position of each row this loop gave, in the order of job.image_details, so that a
    // photo saved at its second try takes its row where its name puts it.
    std::vector<std::size_t> row_positions {};
};

bool takes_credits_from_search(const photo_loop& loop)
{
    return loop.job.request.options.credits == credit_source::search;
}

// A photo's details from its record, when the search gave every member its row needs.
void take_record_details(photo_loop& loop, photo_slot& slot, const nlohmann::json& record)
{
    if (!takes_credits_from_search(loop))
        return;
    if (std::optional<photo_info> info = read_cut_record_info(record, slot.photo.record)) {
        slot.details.info_read = std::move(*info);
        slot.details.info.stage = call_stage::read;
        slot.details.info.without_call = true;
    }
}

// With credits from the search, an owner already read needs no call, and one whose call is out
// needs none of its own: true when the slot's owner call is to wait or was answered so.
bool share_owner_call(photo_loop& loop, photo_slot& slot)
{
    if (!takes_credits_from_search(loop))
        return false;
    const auto known = loop.owners_read.find(slot.photo.record.owner);
    if (known != loop.owners_read.end()) {
        slot.details.person_read = known->second;
        slot.details.person.stage = call_stage::read;
        slot.details.person.without_call = true;
        return true;
    }
    return loop.owners_asked.count(slot.photo.record.owner) > 0;
}

void fail(photo_slot& slot, photo_failure failure)
{
    slot.stage = photo_stage::failed;
    slot.failure = std::move(failure);
}

// Starts the image fetch of a result in hand.
void fetch_image(photo_loop& loop, photo_slot& slot)
{
    try {
        slot.image_transfer = start_image_fetch(loop.client, slot.photo.img_url);
        slot.stage = photo_stage::fetching;
    } catch (const std::exception& failure) {
        fail(slot, make_photo_failure(slot.photo.img_url, photo_step::fetch, failure));
    }
}

bool has_licence_choice(const photo_loop& loop)
{
    return loop.job.request.licences != licence_choice::any;
}

// A photo skipped for its licence: its record's or its details'. It is logged at its turn.
photo_failure make_licence_failure(const photo_slot& slot, long long license_id, bool from_details)
{
    return photo_failure {
        .shown_url = slot.photo.img_url,
        .kind = photo_failure_kind::outside_licence_choice,
        .stage = photo_step::check_licence,
        .cause = describe_outside_licence_choice(license_id, from_details),
    };
}

// A search that ignored its licence filter may list any licence: a record that names one outside
// the choice is neither fetched nor asked about. A record that names none waits for its details.
void check_record_licence(photo_loop& loop, photo_slot& slot)
{
    const std::optional<long long>& listed = slot.photo.record.license_id;
    if (listed && !is_in_licence_choice(loop.job.request.licences, *listed))
        fail(slot, make_licence_failure(slot, *listed, false));
}

// A photo that an earlier job saved, and whose file is to be fetched again, keeps its name; any
// other result takes the next one.
std::string name_photo(photo_loop& loop, const nlohmann::json& record)
{
    const std::map<std::string, std::string>& earlier = loop.job.earlier.names_by_id;
    if (!earlier.empty() && record.is_object() && record.contains("id") && record["id"].is_string())
        if (const auto found = earlier.find(record["id"].get<std::string>());
            found != earlier.end())
            return found->second;
    return loop.job.term_on_disk + "_" + std::to_string(++loop.last_name_number) + ".jpg";
}

// Builds the next result's URLs; nothing once the walk has no more.
void take_next_result(photo_loop& loop)
{
    const std::optional<nlohmann::json> next = take_next_photo(loop.walk, loop.fetch_page);
    if (!next)
        return;
    const nlohmann::json& record = *next;
    photo_slot slot;
    slot.position = ++loop.taken;
    const std::string img_name = name_photo(loop, record);
    try {
        slot.photo.record = read_photo_record(record);
        slot.photo.img_url
            = choose_image_url(slot.photo.record, loop.job.request.size, loop.settings.endpoints);
        slot.photo.embed_url = build_embed_url(slot.photo.record, loop.settings.endpoints);
        slot.photo.img_name = img_name;
        if (has_licence_choice(loop))
            check_record_licence(loop, slot);
        take_record_details(loop, slot, record);
    } catch (const std::exception& failure) {
        fail(slot,
            make_photo_failure(
                describe_record(record, slot.position), photo_step::build_urls, failure));
    }
    loop.slots.push_back(std::move(slot));
}

// The calls sent for the results after the one whose turn it is, ended ones included: the ones
// a failure at this turn would have cost.
std::size_t count_calls_ahead(const photo_loop& loop)
{
    std::size_t calls = 0;
    for (std::size_t index = 1; index < loop.slots.size(); ++index)
        for (const details_call* call :
            { &loop.slots[index].details.info, &loop.slots[index].details.person })
            calls += call->stage == call_stage::unsent || call->without_call ? 0 : 1;
    return calls;
}

// Starts the slot's details calls as far as free transfers and the calls-ahead bound allow.
void start_details_calls(
    photo_loop& loop, photo_slot& slot, bool has_turn, const transfer_bounds& bounds)
{
    for (details_call* call : { &slot.details.info, &slot.details.person }) {
        if (call->stage != call_stage::unsent)
            continue;
        if (call->method == details_method::person_info && share_owner_call(loop, slot))
            continue;
        if (!has_room_for_call(loop.client))
            continue;
        if (!has_turn && count_calls_ahead(loop) >= bounds.calls_ahead)
            return;
        call->call = call->method == details_method::photo_info
            ? start_photo_info(loop.client, slot.photo.record.id)
            : start_person_info(loop.client, slot.photo.record.owner);
        call->stage = call_stage::in_flight;
        if (call->method == details_method::person_info && takes_credits_from_search(loop))
            loop.owners_asked.insert(slot.photo.record.owner);
    }
}

std::size_t count_images_in_flight(const photo_loop& loop)
{
    return static_cast<std::size_t>(std::count_if(loop.slots.begin(), loop.slots.end(),
        [](const photo_slot& slot) { return slot.stage == photo_stage::fetching; }));
}

// Starts what there is room for, the earliest result's needs first. A photo's details calls wait
// until its image has been written, so that a photo that can't be saved costs no call.
void start_transfers(photo_loop& loop)
{
    stop_if_requested(loop.settings);
    // How many results are in hand (counted from the one whose turn it is), images fetched and
    // calls out for results after it, as choose_transfer_bounds sets them for the REST host's
    // protocol: more over HTTP/2, whose one connection carries more calls at once.
    const transfer_bounds bounds = read_transfer_bounds(loop.client);
    while (loop.slots.size() < bounds.results_in_hand && !loop.walk.done
        && !(loop.paced && !loop.slots.empty() && needs_next_page(loop.walk)))
        take_next_result(loop);
    std::size_t images = count_images_in_flight(loop);
    const call_clock::time_point now = loop.settings.read_clock();
    for (std::size_t index = 0; index < loop.slots.size(); ++index) {
        photo_slot& slot = loop.slots[index];
        switch (slot.stage) {
        case photo_stage::written:
        case photo_stage::placed:
            start_details_calls(loop, slot, index == 0, bounds);
            break;
        case photo_stage::waiting:
            if (images < bounds.images_in_flight
                && has_room_for_image(loop.client, slot.photo.img_url)
                && !find_host_pause(loop.host_limits, slot.photo.img_url, now)) {
                // Counted even when it failed to start, as its attempt took the room.
                fetch_image(loop, slot);
                ++images;
            }
            break;
        default:
            break;
        }
    }
}

// A 429 from the image host: the third within a minute pauses the host's fetches for as long as
// its Retry-After asks.
void note_limited_image(
    photo_loop& loop, const photo_slot& slot, const std::optional<std::string>& retry_after)
{
    const call_clock::time_point now = loop.settings.read_clock();
    const std::optional<call_clock::time_point> until = note_limited_reply(
        loop.host_limits, slot.photo.img_url, now, read_retry_after(retry_after, now));
    if (!until)
        return;
    const std::string line = describe_image_host_pause(*until, now);
    loop.settings.reporter.print_line(line);
    loop.settings.reporter.show_status_line(line);
}

// The start of the guarded stage: the fetched body, or the failure of its transfer. With 429 the
// host limits its callers, and whatever body comes with it is not the photo, even one that
// decodes; any other status leaves it to the body.
void take_image(photo_loop& loop, photo_slot& slot)
{
    try {
        fetched_image fetched = finish_image_fetch(loop.client, slot.image_transfer);
        slot.image_status = fetched.status;
        if (fetched.status == 429) {
            slot.limited = true;
            note_limited_image(loop, slot, fetched.retry_after);
            throw std::runtime_error("the body of a limited reply is no photo"
                + describe_image_status(fetched.status)
                + (slot.second_try ? describe_limited_again() : ""));
        }
        slot.body = std::move(fetched.body);
        slot.stage = photo_stage::fetched;
    } catch (const std::exception& failure) {
        fail(slot, make_photo_failure(slot.photo.img_url, photo_step::fetch, failure));
    }
    slot.image_transfer = 0;
}

// The rest of the guarded stage: the body checked and written under a temporary name.
void check_image(photo_loop& loop, photo_slot& slot)
{
    photo_step step = photo_step::decode;
    try {
        // The body is freed as it is checked: only the JPEG stays, until it is written.
        std::string jpeg = convert_image_to_jpeg(
            std::exchange(slot.body, {}), find_pixel_bound(loop.job.request.size));
        slot.file = describe_saved_file(
            slot.photo.record.id, slot.photo.record.owner, jpeg, slot.photo.img_url);
        step = photo_step::write;
        write_photo_ahead(loop.placed, slot.photo.img_name, jpeg, slot.temporary);
        slot.stage = photo_stage::written;
    } catch (const std::exception& failure) {
        fail(slot, make_photo_failure(slot.photo.img_url, step, failure));
        if (step == photo_step::decode)
            slot.failure.cause += describe_image_status(slot.image_status);
    }
}

void read_ended_call(photo_loop& loop, photo_slot& slot, details_call& call)
{
    details_calls& details = slot.details;
    try {
        if (call.method == details_method::photo_info)
            details.info_read = read_cut_photo_info(finish_method_call(loop.client, call.call));
        else
            details.person_read = read_cut_person_info(finish_method_call(loop.client, call.call));
        call.stage = call_stage::read;
    } catch (...) {
        call.failure = std::current_exception();
        call.stage = call_stage::failed;
    }
    if (call.method != details_method::person_info || !takes_credits_from_search(loop))
        return;
    // After a failed owner call, which stops the job at its photo's turn, an earlier photo of the
    // owner asks again rather than wait for a reply that will not come.
    if (call.stage == call_stage::read)
        loop.owners_read[slot.photo.record.owner] = details.person_read;
    loop.owners_asked.erase(slot.photo.record.owner);
}

void note_ended_transfer(photo_loop& loop, transfer_id id)
{
    for (photo_slot& slot : loop.slots) {
        if (slot.stage == photo_stage::fetching && slot.image_transfer == id)
            return take_image(loop, slot);
        for (details_call* call : { &slot.details.info, &slot.details.person })
            if (call->stage == call_stage::in_flight && call->call.transfer == id)
                return read_ended_call(loop, slot, *call);
    }
}

// Checks the fetched bodies. The transfers that a checked image allows start at once, so that
// the network is kept busy while the next body is decoded.
void check_fetched_images(photo_loop& loop)
{
    // By index: starting transfers may take further results in hand.
    for (std::size_t index = 0; index < loop.slots.size(); ++index) {
        if (loop.slots[index].stage != photo_stage::fetched)
            continue;
        check_image(loop, loop.slots[index]);
        // Each check takes up to tens of milliseconds; several in a row would hold the window
        // still past a repaint.
        loop.settings.between_transfers();
        start_transfers(loop);
    }
}

void begin_turn(photo_loop& loop, const photo_slot& slot)
{
    if (loop.turn_begun)
        return;
    loop.turn_begun = true;
    loop.settings.reporter.show_downloading(slot.position, loop.walk.expected);
    loop.settings.reporter.print_line(describe_image_progress(loop.image_number));
}

void end_turn(photo_loop& loop)
{
    photo_slot& slot = loop.slots.front();
    // A skipped photo's details calls, if they went out, are dropped unread.
    if (slot.stage == photo_stage::failed)
        for (const details_call* call : { &slot.details.info, &slot.details.person }) {
            if (call->stage == call_stage::unsent || call->without_call)
                continue;
            drop_method_call(loop.client, call->call);
            // Another photo of the owner asks in its place.
            if (call->method == details_method::person_info && call->stage == call_stage::in_flight)
                loop.owners_asked.erase(slot.photo.record.owner);
        }
    // A photo at its second try had its turn counted at its first.
    if (!slot.second_try)
        ++loop.job.results_handled;
    loop.slots.pop_front();
    loop.turn_begun = false;
}

// At its turn, a photo the image host answered with 429 is put off to the end of the job, and
// logged only if it is not saved then either: the log lists the photos that are missing.
void put_off_limited_photo(photo_loop& loop)
{
    photo_slot& slot = loop.slots.front();
    loop.settings.reporter.print_line(describe_limited_photo_put_off(slot.photo.img_url));
    ++loop.job.results_handled;
    loop.limited_slots.push_back(std::move(slot));
    loop.slots.pop_front();
    loop.turn_begun = false;
}

// A row in the order of the names: after the rows of earlier positions, which a photo saved at
// its second try comes after.
void add_row(photo_loop& loop, photo_slot& slot)
{
    const auto later
        = std::upper_bound(loop.row_positions.begin(), loop.row_positions.end(), slot.position);
    const auto from_end = loop.row_positions.end() - later;
    loop.row_positions.insert(later, slot.position);
    loop.job.image_details.insert(loop.job.image_details.end() - from_end,
        build_detail_row(slot.photo, slot.details.info_read, slot.details.person_read,
            loop.job.request.query, loop.settings.endpoints));
    loop.job.saved_files.insert(loop.job.saved_files.end() - from_end, std::move(slot.file));
}

// Moves the written image into place once its turn has come.
void place_in_turn(photo_loop& loop, photo_slot& slot)
{
    try {
        place_photo(loop.placed, slot.temporary, slot.photo.img_name);
        loop.job.placed_names.push_back(slot.photo.img_name);
        slot.file.saved_at = format_utc_time(loop.settings.read_clock());
        slot.temporary.clear();
        slot.stage = photo_stage::placed;
        ++loop.image_number;
    } catch (const std::exception& failure) {
        slot.temporary.clear();
        fail(slot, make_photo_failure(slot.photo.img_url, photo_step::write, failure));
    }
}

// With a licence choice, a written photo takes its final name only once its details have
// confirmed its licence, so that a photo outside the choice never replaces a file in the folder;
// one outside it is removed unplaced. False while its details are on their way. A failed
// details call leaves the photo unplaced for the stop to remove, its licence unknown.
bool check_details_licence(photo_loop& loop, photo_slot& slot)
{
    const details_call& info = slot.details.info;
    if (info.stage == call_stage::unsent || info.stage == call_stage::in_flight)
        return false;
    if (info.stage == call_stage::failed)
        std::rethrow_exception(info.failure);
    const long long license_id = slot.details.info_read.license_id;
    if (is_in_licence_choice(loop.job.request.licences, license_id))
        return true;
    std::error_code ignored;
    std::filesystem::remove(slot.temporary, ignored);
    slot.temporary.clear();
    fail(slot, make_licence_failure(slot, license_id, true));
    return true;
}

// Whether both details replies of the placed photo are read, raising the failure of either.
bool has_details_read(const details_calls& details)
{
    if (details.info.stage == call_stage::failed)
        std::rethrow_exception(details.info.failure);
    if (details.info.stage != call_stage::read || details.person.stage == call_stage::unsent
        || details.person.stage == call_stage::in_flight)
        return false;
    if (details.person.stage == call_stage::failed)
        std::rethrow_exception(details.person.failure);
    return true;
}

void log_failure(photo_loop& loop, const photo_failure& failure)
{
    loop.settings.reporter.log_record(describe_logged_failure(failure));
    if (failure.kind == photo_failure_kind::outside_licence_choice)
        ++loop.job.results_outside_choice;
}

// Does, in search order, everything the user can see of the results that are ready for it.
void commit_ready_results(photo_loop& loop)
{
    while (!loop.slots.empty()) {
        photo_slot& slot = loop.slots.front();
        begin_turn(loop, slot);
        // A stop ends the job before the next photo is placed or credited.
        stop_if_requested(loop.settings);
        switch (slot.stage) {
        case photo_stage::waiting:
        case photo_stage::fetching:
        case photo_stage::fetched:
            return;
        case photo_stage::written:
            if (has_licence_choice(loop) && !check_details_licence(loop, slot))
                return;
            if (slot.stage == photo_stage::written)
                place_in_turn(loop, slot);
            break;
        default:
            break;
        }
        if (slot.stage == photo_stage::failed && slot.limited && !slot.second_try) {
            put_off_limited_photo(loop);
            continue;
        }
        if (slot.stage == photo_stage::failed)
            log_failure(loop, slot.failure);
        else if (has_details_read(slot.details))
            add_row(loop, slot);
        else
            return;
        end_turn(loop);
    }
}

std::vector<std::filesystem::path> list_temporary_files(const photo_loop& loop)
{
    std::vector<std::filesystem::path> temporaries;
    for (const photo_slot& slot : loop.slots)
        if (!slot.temporary.empty())
            temporaries.push_back(slot.temporary);
    return temporaries;
}

// At a stop, the photo whose turn it is may be placed with its details still on their way: it
// has no row, so it goes too, and the folder holds exactly the photos the workbook credits.
void remove_uncredited_photo(photo_loop& loop) noexcept
{
    if (loop.slots.empty() || loop.slots.front().stage != photo_stage::placed)
        return;
    const std::filesystem::path photo = loop.placed.folder / loop.slots.front().photo.img_name;
    std::error_code ignored;
    std::filesystem::remove(photo, ignored);
    std::erase(loop.placed.files, photo);
}

// The earliest time a result in hand waits for, while its image host is paused.
std::optional<call_clock::time_point> find_earliest_pause(const photo_loop& loop)
{
    const call_clock::time_point now = loop.settings.read_clock();
    std::optional<call_clock::time_point> earliest;
    for (const photo_slot& slot : loop.slots) {
        if (slot.stage != photo_stage::waiting)
            continue;
        const auto until = find_host_pause(loop.host_limits, slot.photo.img_url, now);
        if (until && (!earliest || *until < *earliest))
            earliest = until;
    }
    return earliest;
}

// The photos put off after a 429 go through the loop once more, each under the name its turn
// gave it, their details kept: a details reply already read is not asked for again.
bool take_back_limited_photos(photo_loop& loop)
{
    if (loop.limited_slots.empty())
        return false;
    const std::string line = describe_limited_photos_fetched_again(loop.limited_slots.size());
    loop.settings.reporter.print_line(line);
    loop.settings.reporter.show_status_line(line);
    for (photo_slot& slot : std::exchange(loop.limited_slots, {})) {
        slot.stage = photo_stage::waiting;
        slot.second_try = true;
        slot.limited = false;
        slot.image_status = 0;
        loop.slots.push_back(std::move(slot));
    }
    return true;
}

// A loop that ends early leaves no photo unaccounted for: those put off, and those not yet done
// with at their second try, are logged with the 429 that put them off.
void log_photos_put_off(photo_loop& loop) noexcept
{
    try {
        for (const photo_slot& slot : loop.slots)
            if (slot.second_try)
                log_failure(loop, slot.failure);
        for (const photo_slot& slot : loop.limited_slots)
            log_failure(loop, slot.failure);
    } catch (...) {
        // The failure that ended the loop is the one to tell.
    }
}

// The job's lists of photos grow to at most the number asked for, which is bounded: reserved
// whole at the start, they are never copied into buffers twice their size as they grow.
void reserve_photo_lists(photo_loop& loop)
{
    const std::size_t photos = std::min(loop.job.count.photos, most_photos_per_job);
    loop.job.image_details.reserve(photos);
    loop.job.saved_files.reserve(photos);
    loop.job.placed_names.reserve(photos);
    loop.placed.files.reserve(photos);
    loop.row_positions.reserve(photos);
}

void run_until_done(photo_loop& loop)
{
    while (!loop.walk.done || !loop.slots.empty()) {
        // Turns are ended before anything starts: each ended turn frees a place in hand and lets
        // the next result's calls out of the calls-ahead bound.
        commit_ready_results(loop);
        start_transfers(loop);
        check_fetched_images(loop);
        // With nothing in flight, every result in hand is ready for its turn, or waits for its
        // image host's pause to end.
        if (!has_transfers_in_flight(loop.client)) {
            if (const auto until = find_earliest_pause(loop))
                wait_for_job_clock(loop.settings, *until);
            continue;
        }
        for (transfer_id id : wait_for_transfers(loop.client, loop.settings.between_transfers))
            note_ended_transfer(loop, id);
    }
}

}

photo_failure make_photo_failure(
    const std::string& shown_url, photo_step stage, const std::exception& failure)
{
    bool transfer_failed = dynamic_cast<const transfer_error*>(&failure) != nullptr;
    return photo_failure {
        .shown_url = shown_url,
        .kind = transfer_failed ? photo_failure_kind::transfer : photo_failure_kind::unexpected,
        .stage = stage,
        .cause = failure.what(),
    };
}

page_fetcher make_page_fetcher(const job_settings& settings, flickr_client& client,
    const search_request& request, ended_transfer_hook other_ended,
    std::function<void()> before_page)
{
    return [&settings, &client, &request, other_ended = std::move(other_ended),
               before_page = std::move(before_page)](const page_query& query) {
        if (before_page)
            before_page();
        // The status line tells each window as its walk begins; the photos' lines follow.
        if (query.window && query.page == 1) {
            const std::string line
                = describe_window_walked(query.window->first, query.window->last);
            settings.reporter.print_line(line);
            settings.reporter.show_status_line(line);
        }
        return search_photo_page(client, request, query, settings.between_transfers, other_ended);
    };
}

void run_photo_loop(const job_settings& settings, flickr_client& client, job_outcome& job,
    search_walk& walk, const std::function<void()>& before_page, bool paced)
{
    photo_loop loop { .settings = settings,
        .client = client,
        .job = job,
        .walk = walk,
        .fetch_page = {},
        .paced = paced,
        .slots = {},
        // The photos kept from an earlier job come first.
        .taken = job.earlier.kept,
        .last_name_number = job.earlier.last_name_number,
        .placed
        = { .folder = job.base_path, .sync_each_photo = settings.sync_each_photo, .files = {} } };
    loop.image_number += static_cast<int>(job.earlier.kept);
    reserve_photo_lists(loop);
    // The loop's own transfers that end while a later page is searched go on as if waited for
    // here.
    loop.fetch_page = make_page_fetcher(
        settings, client, job.request, [&loop](transfer_id id) { note_ended_transfer(loop, id); },
        before_page);
    try {
        run_until_done(loop);
        if (take_back_limited_photos(loop))
            run_until_done(loop);
    } catch (const job_stop_requested&) {
        remove_uncredited_photo(loop);
        abandon_photos_ahead(loop.placed, list_temporary_files(loop));
        log_photos_put_off(loop);
        throw;
    } catch (...) {
        // The photos saved before the failure stay, and should survive a crash as well.
        abandon_photos_ahead(loop.placed, list_temporary_files(loop));
        log_photos_put_off(loop);
        throw;
    }
    sync_placed_photos(loop.placed);
}
