// The search's options beyond the term (tags, dates, order, photos only, where credits come
// from), their checks, their stored names, and the search's whole parameter map.
#pragma once

#include "core/flickr/licences.h"
#include "core/flickr/photo_urls.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class tag_match { any, all };

enum class search_order {
    relevance,
    newest_uploads,
    oldest_uploads,
    newest_taken,
    most_interesting
};

// Where a photo's credits come from: its own getInfo and its owner's people.getInfo (2 calls a
// photo), or the search's records with one people.getInfo per owner.
enum class credit_source { photo_details, search };

// A from and a to date, either of which may stay open.
struct date_range {
    std::optional<std::chrono::year_month_day> from {};
    std::optional<std::chrono::year_month_day> to {};
    bool operator==(const date_range&) const = default;
};

// Every member's default leaves the search exactly as it is without options.
struct search_options {
    // Comma-separated as typed; a tag written -tag is left out of the results.
    std::string tags {};
    tag_match tag_mode = tag_match::any;
    date_range uploaded {};
    date_range taken {};
    search_order order = search_order::relevance;
    // Leaves out videos and screenshots: content_type=1 and media=photos.
    bool photos_only = false;
    credit_source credits = credit_source::photo_details;
    bool operator==(const search_options&) const = default;
};

// What the search asks for: both texts exactly as typed into the main window.
struct search_request {
    std::string query;
    std::string per_page_text;
    // What the window's two choices ask for; the defaults send the search as it always was.
    licence_choice licences = licence_choice::any;
    image_size size = image_size::px500;
    search_options options {};
};

using method_parameters = std::vector<std::pair<std::string, std::string>>;

// Flickr refuses more tags than this in an "all" query.
inline constexpr std::size_t most_tags_in_all_query = 20;

// The tags as sent: each one trimmed, the empty ones dropped, in the order typed.
std::vector<std::string> split_tags(std::string_view tags);

// Why a set of options can't be searched, as the dialog refuses it.
enum class option_problem {
    too_many_tags_for_all,
    uploaded_in_future,
    uploaded_from_after_to,
    taken_in_future,
    taken_from_after_to,
};

// The first problem of the options on the day given, or none.
std::optional<option_problem> find_option_problem(
    const search_options& options, std::chrono::year_month_day today);

// A strict ISO date, YYYY-MM-DD, that exists on the calendar; none for anything else.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);
std::string format_iso_date(std::chrono::year_month_day date);

// The search's parameters, in the order sent, before the key and the format.
method_parameters build_search_parameters(const search_request& request);

// The extras the search asks for when the credits come from it, before the size's URLs.
inline constexpr std::string_view credit_extras = "description,license,owner_name,path_alias,tags";

// The names options are stored under, which stay the same from one version to the next; reading
// an unknown name gives none.
std::string_view name_tag_match(tag_match mode);
std::optional<tag_match> read_tag_match(std::string_view name);
std::string_view name_search_order(search_order order);
std::optional<search_order> read_search_order(std::string_view name);
std::string_view name_credit_source(credit_source source);
std::optional<credit_source> read_credit_source(std::string_view name);
std::string_view name_licence_choice(licence_choice choice);
std::optional<licence_choice> read_licence_choice(std::string_view name);
std::string_view name_image_size(image_size size);
std::optional<image_size> read_image_size(std::string_view name);
