// Flickr's photo licences in one table: names, deeds, what each allows and its credit's words.
#pragma once

#include <string>
#include <string_view>

// The licences a search asks for, as the window's licence choice offers them. Each group is a
// fact about its licences: commercial use allowed (no NC), changes allowed (no ND).
enum class licence_choice {
    any,
    creative_commons_or_public_domain,
    commercial_use,
    commercial_use_and_changes,
};

// What a licence lets a reuser do, and what credit it asks for.
enum class reuse_terms {
    credit_required,
    credit_appreciated,
    not_reusable,
};

// What a credit says after the title and the author: its words before and after the link to the
// deed, and the linked words.
struct licence_sentence_form {
    std::string_view before;
    std::string_view linked;
    std::string_view after;
};

// One licence as Flickr lists it.
struct licence_facts {
    // As the workbook names it: "Attribution License", "All Rights Reserved", …
    std::string_view long_name;
    // With its version: "CC BY 2.0", "CC0 1.0", …
    std::string_view short_name;
    // Empty for a licence without a page of its own.
    std::string_view deed_url;
    reuse_terms terms = reuse_terms::not_reusable;
    // No NC: the photo may be used commercially.
    bool commercial_use = false;
    // No ND: the photo may be changed.
    bool changes_allowed = false;
    licence_sentence_form sentence;
};

// The row of an id Flickr lists (0 to 16), and nullptr for any other id.
const licence_facts* find_licence_facts(long long licence_id);

// "Else Unknown" for an id Flickr has not published.
std::string get_license_name(long long license_id);

// Whether the choice admits the licence: "any" admits every id, even an unknown one; the groups
// admit only listed ids whose flags fit.
bool is_in_licence_choice(licence_choice choice, long long licence_id);
// The listed ids the choice admits, ascending and comma-separated without blanks, as Flickr's
// search takes them: "4,5,6,7,8,9,10,11,12,13" for commercial use.
std::string list_licence_ids(licence_choice choice);
