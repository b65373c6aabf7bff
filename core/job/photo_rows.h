// A saved photo's workbook row, built from its search result and its two details replies.
#pragma once

#include "core/disk/details_workbook.h"
#include "core/disk/photo_manifest.h"
#include "core/transport/endpoint_settings.h"
#include "core/flickr/flickr_replies.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// A search result prepared for its fetch: its record, the URLs built from it and its file name.
struct prepared_photo {
    photo_record record;
    std::string img_url;
    std::string embed_url;
    std::string img_name;
};

// The replies' texts, kept only as far as their cells show, so that the rows held until the
// workbook is written cost no more than their cells.
photo_info read_cut_photo_info(const nlohmann::json& reply);
person_info read_cut_person_info(const nlohmann::json& reply);

// A photo's details from its search record, when the search asked for the credits' extras and
// the record gives every member its row needs; none otherwise, and its getInfo is asked instead.
// Cut alike, and the same as read_cut_photo_info gives for the same photo.
std::optional<photo_info> read_cut_record_info(
    const nlohmann::json& record, const photo_record& read);

// The texts built here are cut alike.
detail_row build_detail_row(const prepared_photo& photo, const photo_info& info,
    const person_info& person, const std::string& query, const endpoint_settings& endpoints);

// The row of a photo an earlier job of the same term saved, from its manifest, with the owner's
// page and the embed snippet built again as build_detail_row built them; nothing when its image
// URL or its owner is not one this program could have built them from.
std::optional<detail_row> rebuild_listed_row(
    const listed_photo& listed, const std::string& query, const endpoint_settings& endpoints);
