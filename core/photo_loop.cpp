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
//     placed    under its final name; its row follows once both details replies are read
//     failed    a failure of the guarded stage, which skips the photo
#include "core/photo_loop.h"

#include "core/cell_text.h"
#include "core/flickr_replies.h"
#include "core/image_files.h"
#include "core/licences.h"
#include "core/photo_urls.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

// Results taken in hand at once, counted from the one whose turn it is. Their images are
// fetched ahead and wait on disk under temporary names.
constexpr std::size_t results_in_hand = 32;
// Images fetched at once, out of the transfers in flight. The job needs about one image for
// every two service calls, and each further image transfer would open a connection of its own.
constexpr std::size_t images_in_flight = 6;
// Service calls that may go out for results after the one whose turn it is, so that a failure
// there has cost at most this many calls that the job then drops.
constexpr std::size_t calls_ahead_allowed = 15;

// A failure of the guarded stage, logged when its photo's turn comes.
struct photo_failure {
    std::string message;
    const char* kind = "";
    const char* stage = "";
    std::string cause;
};

enum class photo_stage { waiting, fetching, fetched, written, placed, failed };

enum class call_stage { unsent, in_flight, read, failed };

// One of a photo's two details calls.
struct details_call {
    call_stage stage = call_stage::unsent;
    // From in_flight on.
    method_call call;
    // When failed: raised once the photo's turn has come, where it ends the job.
    std::exception_ptr failure;
};

// Each reply is read as soon as its call ends, so that what stays in memory is the texts the row
// keeps, not the whole body. A refused getInfo ends the job at its photo's turn without waiting
// for the people.getInfo call of the same photo, which then goes out only if it has not yet.
struct details_calls {
    details_call info;
    details_call person;
    photo_info info_read;
    person_info person_read;
};

// One search result on its way from its image fetch to its row.
struct photo_slot {
    std::size_t position = 0;
    photo_record record;
    std::string img_url;
    std::string embed_url;
    std::string img_name;
    photo_stage stage = photo_stage::waiting;
    // While fetching.
    transfer_id image = 0;
    // The image reply's HTTP status, which only the log names.
    long image_status = 0;
    // While fetched.
    std::string body;
    // A temporary file of this photo's on disk, from written until it is placed.
    std::filesystem::path temporary;
    // While failed.
    photo_failure failure;
    details_calls details;
};

struct photo_loop {
    const job_settings& settings;
    flickr_client& client;
    job_state& job;
    const nlohmann::json& photos;
    // The results in hand, from the one whose turn it is on.
    std::deque<photo_slot> slots;
    std::size_t taken = 0;
    // Whether the first slot's progress line has been printed.
    bool turn_begun = false;
    int image_number = 1;
    // The photos put in place so far, for the folder's sync at the end.
    std::vector<std::filesystem::path> saved_files;
};

std::string describe_record(const nlohmann::json& record, std::size_t position)
{
    if (record.is_object() && record.contains("id") && record["id"].is_string())
        return "(search result " + std::to_string(position) + ", photo "
            + record["id"].get<std::string>() + ")";
    return "(search result " + std::to_string(position) + ")";
}

photo_failure note_failure(
    const std::string& shown_url, const char* stage, const std::exception& failure)
{
    bool transfer_failed = dynamic_cast<const transfer_error*>(&failure) != nullptr;
    return photo_failure {
        .message = (transfer_failed ? "Error downloading image " : "Unexpected error with image ")
            + shown_url,
        .kind = transfer_failed ? "transfer failure" : "unexpected failure",
        .stage = stage,
        .cause = failure.what(),
    };
}

void log_photo_failure(const photo_failure& failure)
{
    spdlog::error("{}: {}\n    kind: {}\n    stage: {}\n    cause: {}", failure.message,
        failure.cause, failure.kind, failure.stage, failure.cause);
}

bool has_room_for_call(const photo_loop& loop)
{
    return has_room_for(loop.client.session, loop.client.rest_endpoint);
}

void fail(photo_slot& slot, photo_failure failure)
{
    slot.stage = photo_stage::failed;
    slot.failure = std::move(failure);
}

// Starts the image fetch of a result in hand.
void start_image_fetch(photo_loop& loop, photo_slot& slot)
{
    try {
        slot.image = start_transfer(loop.client.session, slot.img_url);
        slot.stage = photo_stage::fetching;
    } catch (const std::exception& failure) {
        fail(slot, note_failure(slot.img_url, "fetch", failure));
    }
}

// Builds the next result's URLs.
void take_next_result(photo_loop& loop)
{
    photo_slot slot;
    slot.position = loop.taken + 1;
    const nlohmann::json& record = loop.photos[loop.taken++];
    try {
        slot.record = read_photo_record(record);
        slot.img_url = build_img_url(slot.record, loop.settings.endpoints);
        slot.embed_url = build_embed_url(slot.record, loop.settings.endpoints);
        slot.img_name = loop.job.term_on_disk + "_" + std::to_string(slot.position) + ".jpg";
    } catch (const std::exception& failure) {
        fail(slot,
            note_failure(describe_record(record, slot.position), "build the image URLs", failure));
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
            calls += call->stage == call_stage::unsent ? 0 : 1;
    return calls;
}

// Starts the slot's details calls as far as free transfers and the calls-ahead bound allow.
void start_details_calls(photo_loop& loop, photo_slot& slot, bool has_turn)
{
    for (details_call* call : { &slot.details.info, &slot.details.person }) {
        if (call->stage != call_stage::unsent || !has_room_for_call(loop))
            continue;
        if (!has_turn && count_calls_ahead(loop) >= calls_ahead_allowed)
            return;
        call->call = call == &slot.details.info ? start_photo_info(loop.client, slot.record.id)
                                                : start_person_info(loop.client, slot.record.owner);
        call->stage = call_stage::in_flight;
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
    while (loop.slots.size() < results_in_hand && loop.taken < loop.photos.size())
        take_next_result(loop);
    std::size_t images = count_images_in_flight(loop);
    for (std::size_t index = 0; index < loop.slots.size(); ++index) {
        photo_slot& slot = loop.slots[index];
        switch (slot.stage) {
        case photo_stage::written:
        case photo_stage::placed:
            start_details_calls(loop, slot, index == 0);
            break;
        case photo_stage::waiting:
            if (images < images_in_flight && has_room_for(loop.client.session, slot.img_url)) {
                // Counted even when it failed to start, as its attempt took the room.
                start_image_fetch(loop, slot);
                ++images;
            }
            break;
        default:
            break;
        }
    }
}

// The start of the guarded stage: the fetched body, or the failure of its transfer.
void take_image(photo_loop& loop, photo_slot& slot)
{
    try {
        slot.image_status = read_status_code(loop.client.session, slot.image);
        slot.body = take_body(loop.client.session, slot.image);
        slot.stage = photo_stage::fetched;
    } catch (const std::exception& failure) {
        fail(slot, note_failure(slot.img_url, "fetch", failure));
    }
    slot.image = 0;
}

// The body decides whether a photo is saved, whatever its status; but a body that is no image
// is better understood beside a status such as 429, with which the host limits its callers.
std::string describe_image_status(long status)
{
    if (status == 0 || (status >= 200 && status <= 299))
        return {};
    return " (the image host answered HTTP " + std::to_string(status)
        + (status == 429 ? ", too many requests)" : ")");
}

// The rest of the guarded stage: the body checked and written under a temporary name.
void check_image(photo_loop& loop, photo_slot& slot)
{
    const char* stage = "decode";
    try {
        // The body is freed as it is checked: only the JPEG stays, until it is written.
        std::string jpeg = convert_image_to_jpeg(std::exchange(slot.body, {}));
        stage = "write";
        slot.temporary = write_temporary_file(loop.job.base_path / slot.img_name, jpeg);
        if (loop.settings.sync_each_photo)
            sync_to_disk(slot.temporary);
        slot.stage = photo_stage::written;
    } catch (const std::exception& failure) {
        fail(slot, note_failure(slot.img_url, stage, failure));
        if (std::string_view(stage) == "decode")
            slot.failure.cause += describe_image_status(slot.image_status);
    }
}

// A photo's details keep only what their cells show, cut before the next reply is read.
photo_info read_cut_photo_info(const nlohmann::json& reply)
{
    photo_info info = read_photo_info(reply);
    for (std::string* text : { &info.title, &info.description, &info.photo_tags, &info.flickr_url })
        *text = cut_to_cell_source(*text);
    return info;
}

person_info read_cut_person_info(const nlohmann::json& reply)
{
    person_info person = read_person_info(reply);
    person.user_name = cut_to_cell_source(person.user_name);
    person.full_name = cut_to_cell_source(person.full_name);
    return person;
}

void read_ended_call(photo_loop& loop, details_calls& details, details_call& call)
{
    try {
        if (&call == &details.info)
            details.info_read = read_cut_photo_info(finish_method_call(loop.client, call.call));
        else
            details.person_read = read_cut_person_info(finish_method_call(loop.client, call.call));
        call.stage = call_stage::read;
    } catch (...) {
        call.failure = std::current_exception();
        call.stage = call_stage::failed;
    }
}

void note_ended_transfer(photo_loop& loop, transfer_id id)
{
    for (photo_slot& slot : loop.slots) {
        if (slot.stage == photo_stage::fetching && slot.image == id)
            return take_image(loop, slot);
        for (details_call* call : { &slot.details.info, &slot.details.person })
            if (call->stage == call_stage::in_flight && call->call.transfer == id)
                return read_ended_call(loop, slot.details, *call);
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
        if (loop.settings.reporter.between_transfers)
            loop.settings.reporter.between_transfers();
        start_transfers(loop);
    }
}

// The texts were cut to what their cells show when their replies were read; the ones built here
// are cut alike, since the rows are kept until the workbook is written.
detail_row build_detail_row(photo_loop& loop, const photo_slot& slot)
{
    const photo_info& info = slot.details.info_read;
    const person_info& person = slot.details.person_read;
    return detail_row {
        .img_name = slot.img_name,
        .user_name = person.user_name,
        .full_name = person.full_name,
        .user_url = cut_to_cell_source(build_user_url(slot.record.owner, loop.settings.endpoints)),
        .title = info.title,
        .description = info.description,
        .photo_tags = info.photo_tags,
        .flickr_url = info.flickr_url,
        .img_url = cut_to_cell_source(slot.img_url),
        .license_id = info.license_id,
        .license_name = get_license_name(info.license_id),
        .embed_code = cut_to_cell_source(build_embed_code(info.flickr_url, slot.record,
            loop.job.request.query, slot.embed_url, loop.settings.endpoints)),
    };
}

void begin_turn(photo_loop& loop, const photo_slot& slot)
{
    if (loop.turn_begun)
        return;
    loop.turn_begun = true;
    if (loop.settings.reporter.show_downloading)
        loop.settings.reporter.show_downloading(slot.position, loop.photos.size());
    loop.settings.reporter.print_line("Downloading Image - " + std::to_string(loop.image_number));
}

void end_turn(photo_loop& loop)
{
    photo_slot& slot = loop.slots.front();
    // A skipped photo's details calls, if they went out, are dropped unread.
    if (slot.stage == photo_stage::failed)
        for (const details_call* call : { &slot.details.info, &slot.details.person })
            if (call->stage != call_stage::unsent)
                drop_transfer(loop.client.session, call->call.transfer);
    loop.slots.pop_front();
    loop.turn_begun = false;
    ++loop.job.results_handled;
}

// Moves the written image into place once its turn has come.
void place_in_turn(photo_loop& loop, photo_slot& slot)
{
    try {
        move_into_place(slot.temporary, loop.job.base_path / slot.img_name);
        slot.temporary.clear();
        slot.stage = photo_stage::placed;
        loop.saved_files.push_back(loop.job.base_path / slot.img_name);
        ++loop.image_number;
    } catch (const std::exception& failure) {
        slot.temporary.clear();
        fail(slot, note_failure(slot.img_url, "write", failure));
    }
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

// Does, in search order, everything the user can see of the results that are ready for it.
void commit_ready_results(photo_loop& loop)
{
    while (!loop.slots.empty()) {
        photo_slot& slot = loop.slots.front();
        begin_turn(loop, slot);
        switch (slot.stage) {
        case photo_stage::waiting:
        case photo_stage::fetching:
        case photo_stage::fetched:
            return;
        case photo_stage::written:
            place_in_turn(loop, slot);
            break;
        default:
            break;
        }
        if (slot.stage == photo_stage::failed)
            log_photo_failure(slot.failure);
        else if (has_details_read(slot.details))
            loop.job.image_details.push_back(build_detail_row(loop, slot));
        else
            return;
        end_turn(loop);
    }
}

void remove_temporary_files(const photo_loop& loop)
{
    for (const photo_slot& slot : loop.slots) {
        std::error_code ignored;
        if (!slot.temporary.empty())
            std::filesystem::remove(slot.temporary, ignored);
    }
}

// The folder's sync puts the saved photos' names on the disk. Photos that were not synced one by
// one are synced here first; their write-back began when they were written, so this mostly
// waits for one journal commit.
void sync_saved_files(const photo_loop& loop)
{
    if (loop.saved_files.empty())
        return;
    if (!loop.settings.sync_each_photo)
        for (const std::filesystem::path& file : loop.saved_files)
            sync_to_disk(file);
    sync_to_disk(loop.job.base_path);
}

void run_until_done(photo_loop& loop)
{
    while (loop.taken < loop.photos.size() || !loop.slots.empty()) {
        commit_ready_results(loop);
        start_transfers(loop);
        check_fetched_images(loop);
        // With nothing in flight, every result in hand is ready for its turn.
        if (count_transfers_in_flight(loop.client.session) == 0)
            continue;
        for (transfer_id id :
            wait_for_transfers(loop.client.session, loop.settings.reporter.between_transfers))
            note_ended_transfer(loop, id);
    }
}

}

void run_photo_loop(const job_settings& settings, flickr_client& client, job_state& job,
    const nlohmann::json& photos)
{
    photo_loop loop { .settings = settings,
        .client = client,
        .job = job,
        .photos = photos,
        .slots = {},
        .taken = 0,
        .saved_files = {} };
    try {
        run_until_done(loop);
    } catch (...) {
        // Images fetched ahead of a failure are dropped, never put in place. The ones saved
        // before it stay, and should survive a crash as well; the failure that ended the job is
        // what the user needs to hear of, not a failed sync.
        remove_temporary_files(loop);
        if (!loop.settings.sync_each_photo)
            for (const std::filesystem::path& file : loop.saved_files)
                try_sync_to_disk(file);
        try_sync_to_disk(loop.job.base_path);
        throw;
    }
    sync_saved_files(loop);
}
