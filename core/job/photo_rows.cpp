/*
 * Turns Flickr's JSON replies and search records into the texts of a workbook row. A photo's
 * details come either from its own reply or from the search record itself, and both routes end in
 * cut_to_cell_source before the texts are kept. build_detail_row then joins them with the owner's
 * names and the URLs made from the photo's record. A row that an earlier job listed takes another
 * way: its record is read back out of its image URL, and just the owner's page and the embed code
 * are made anew.
 */
#include "core/job/photo_rows.h"

#include "core/disk/cell_text.h"
#include "core/flickr/licences.h"
#include "core/flickr/photo_urls.h"

#include <algorithm>

photo_info read_cut_photo_info(const nlohmann::json& reply)
{
    photo_info info = read_photo_info(reply);
    // The list holds pointers because a list of the strings themselves would hold const copies,
    // and the cuts would never reach info.
    for (std::string* text : { &info.title, &info.description, &info.photo_tags, &info.flickr_url })
        *text = cut_to_cell_source(*text);
    return info;
}

namespace {

// The order of the tests matters: reading a missing member of a const JSON object is undefined, so
// contains comes before the brackets.
bool has_text(const nlohmann::json& object, const char* member)
{
    return object.is_object() && object.contains(member) && object[member].is_string();
}

// The search's tags are the normalised ones, blank-separated, as getInfo's tags' _content are.
std::string join_record_tags(const std::string& tags)
{
    std::string joined;
    std::size_t at = 0;
    while (at < tags.size()) {
        // The min turns npos into the text's size for the last tag; without it end + 1 would wrap
        // round to 0 and the loop would start over. For "cat  dog", at goes 0, 4, 5, 9: the empty
        // piece at 4 is passed over and the result is "cat, dog".
        const std::size_t end = std::min(tags.find(' ', at), tags.size());
        if (end > at)
            joined += (joined.empty() ? "" : ", ") + tags.substr(at, end - at);
        at = end + 1;
    }
    return joined.empty() ? "no tags" : joined;
}

}

std::optional<photo_info> read_cut_record_info(
    const nlohmann::json& record, const photo_record& read)
{
    // A missing member or one of another type sends the caller to getInfo, while an empty string
    // passes. The first has_text also rules out a record that is no object, before the others look
    // inside it.
    if (!read.license_id || !has_text(record, "title") || !record.contains("description")
        || !has_text(record["description"], "_content") || !has_text(record, "tags")
        || !record.contains("pathalias"))
        return std::nullopt;
    // Flickr gives an owner without an alias an empty or null one; the page then takes the id.
    const std::string alias
        = record["pathalias"].is_string() ? record["pathalias"].get<std::string>() : "";
    // An alias of another type, such as a number, was read as empty above; it is refused here
    // rather than taken for an owner without an alias.
    if (!record["pathalias"].is_string() && !record["pathalias"].is_null())
        return std::nullopt;
    photo_info info {
        .license_id = *read.license_id,
        .flickr_url = "https://www.flickr.com/photos/" + (alias.empty() ? read.owner : alias) + "/"
            + read.id + "/",
        .title = record["title"].get<std::string>(),
        .description = record["description"]["_content"].get<std::string>(),
        .photo_tags = join_record_tags(record["tags"].get<std::string>()),
    };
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

detail_row build_detail_row(const prepared_photo& photo, const photo_info& info,
    const person_info& person, const std::string& query, const endpoint_settings& endpoints)
{
    // Chosen once, so that the link cell and the embed code name the same page; each is cut only
    // after it has been built.
    const std::string photo_page = choose_photo_page_url(info.flickr_url, photo.record, endpoints);
    return detail_row {
        .img_name = photo.img_name,
        .user_name = person.user_name,
        .full_name = person.full_name,
        .user_url = cut_to_cell_source(build_user_url(photo.record.owner, endpoints)),
        .title = info.title,
        .description = info.description,
        .photo_tags = info.photo_tags,
        .flickr_url = cut_to_cell_source(photo_page),
        .img_url = cut_to_cell_source(photo.img_url),
        .license_id = info.license_id,
        .license_name = get_license_name(info.license_id),
        .embed_code = cut_to_cell_source(
            build_embed_code(photo_page, photo.record, query, photo.embed_url, endpoints)),
    };
}

std::optional<detail_row> rebuild_listed_row(
    const listed_photo& listed, const std::string& query, const endpoint_settings& endpoints)
{
    // The id in the image URL must match the file's photo id, or the new embed code would show one
    // photo under another's credit. The owner is taken from the file's entry and replaces what the
    // URL gave.
    std::optional<photo_record> record = read_image_url_record(listed.row.img_url);
    if (!record || record->id != listed.file.photo_id || listed.file.owner_id.empty())
        return std::nullopt;
    record->owner = listed.file.owner_id;
    // Starting from a copy keeps the title, names, licence and other cells as they were listed.
    detail_row row = listed.row;
    row.user_url = cut_to_cell_source(build_user_url(record->owner, endpoints));
    row.embed_code = cut_to_cell_source(build_embed_code(
        row.flickr_url, *record, query, build_embed_url(*record, endpoints), endpoints));
    return row;
}
