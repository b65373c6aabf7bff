/*
 * Answers what a licence id stands for and which ids a search choice takes in, all from one
 * constant table in which a row's position is its id. find_licence_facts alone turns an id into a
 * row, so the name lookup and the group test share its bounds check. list_licence_ids runs that
 * same group test over every position, so the list and the answer for a single id can't disagree.
 * Inserting, removing or moving a row would therefore shift ids, names and lists together. Nothing
 * here changes at run time, so the calls need no order.
 */
#include "core/flickr/licences.h"

#include <array>
#include <cstddef>

namespace {

// Both phrases carry a blank at each end, since the linked name follows directly; the rows that
// open with a colon or comma bring their own punctuation instead.
constexpr std::string_view licensed_under = " is licensed under ";
constexpr std::string_view marked_with = " is marked with ";

// Every licence Flickr lists, by id. The long names are the workbook's and stay as Flickr
// first published them; the sentence of a Creative Commons licence links its short name.
constexpr std::array<licence_facts, 17> licence_table { {
    { "All Rights Reserved", "All Rights Reserved", "", reuse_terms::not_reusable, false, false,
        { ": all rights reserved; reuse needs the owner's permission.", "", "" } },
    { "Attribution-NonCommercial-ShareAlike License", "CC BY-NC-SA 2.0",
        "https://creativecommons.org/licenses/by-nc-sa/2.0/", reuse_terms::credit_required, false,
        true, { licensed_under, "CC BY-NC-SA 2.0", "." } },
    { "Attribution-NonCommercial License", "CC BY-NC 2.0",
        "https://creativecommons.org/licenses/by-nc/2.0/", reuse_terms::credit_required, false,
        true, { licensed_under, "CC BY-NC 2.0", "." } },
    { "Attribution-NonCommercial-NoDerivs License", "CC BY-NC-ND 2.0",
        "https://creativecommons.org/licenses/by-nc-nd/2.0/", reuse_terms::credit_required, false,
        false, { licensed_under, "CC BY-NC-ND 2.0", "." } },
    { "Attribution License", "CC BY 2.0", "https://creativecommons.org/licenses/by/2.0/",
        reuse_terms::credit_required, true, true, { licensed_under, "CC BY 2.0", "." } },
    { "Attribution-ShareAlike License", "CC BY-SA 2.0",
        "https://creativecommons.org/licenses/by-sa/2.0/", reuse_terms::credit_required, true, true,
        { licensed_under, "CC BY-SA 2.0", "." } },
    { "Attribution-NoDerivs License", "CC BY-ND 2.0",
        "https://creativecommons.org/licenses/by-nd/2.0/", reuse_terms::credit_required, true,
        false, { licensed_under, "CC BY-ND 2.0", "." } },
    { "No known copyright restrictions", "No known copyright restrictions",
        "https://www.flickr.com/commons/usage/", reuse_terms::credit_appreciated, true, true,
        { ", ", "no known copyright restrictions", "." } },
    { "United States Government Work", "United States Government Work",
        "https://www.usa.gov/government-copyright", reuse_terms::credit_appreciated, true, true,
        { ", a ", "United States Government Work", "." } },
    { "Public Domain Dedication (CC0)", "CC0 1.0",
        "https://creativecommons.org/publicdomain/zero/1.0/", reuse_terms::credit_appreciated, true,
        true, { marked_with, "CC0 1.0", "." } },
    { "Public Domain Mark", "Public Domain Mark 1.0",
        "https://creativecommons.org/publicdomain/mark/1.0/", reuse_terms::credit_appreciated, true,
        true, { marked_with, "Public Domain Mark 1.0", "." } },
    { "Attribution 4.0 International", "CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/",
        reuse_terms::credit_required, true, true, { licensed_under, "CC BY 4.0", "." } },
    { "Attribution-ShareAlike 4.0 International", "CC BY-SA 4.0",
        "https://creativecommons.org/licenses/by-sa/4.0/", reuse_terms::credit_required, true, true,
        { licensed_under, "CC BY-SA 4.0", "." } },
    { "Attribution-NoDerivatives 4.0 International", "CC BY-ND 4.0",
        "https://creativecommons.org/licenses/by-nd/4.0/", reuse_terms::credit_required, true,
        false, { licensed_under, "CC BY-ND 4.0", "." } },
    { "Attribution-NonCommercial 4.0 International", "CC BY-NC 4.0",
        "https://creativecommons.org/licenses/by-nc/4.0/", reuse_terms::credit_required, false,
        true, { licensed_under, "CC BY-NC 4.0", "." } },
    { "Attribution-NonCommercial-ShareAlike 4.0 International", "CC BY-NC-SA 4.0",
        "https://creativecommons.org/licenses/by-nc-sa/4.0/", reuse_terms::credit_required, false,
        true, { licensed_under, "CC BY-NC-SA 4.0", "." } },
    { "Attribution-NonCommercial-NoDerivatives 4.0 International", "CC BY-NC-ND 4.0",
        "https://creativecommons.org/licenses/by-nc-nd/4.0/", reuse_terms::credit_required, false,
        false, { licensed_under, "CC BY-NC-ND 4.0", "." } },
} };

}

// The pointer leads into the constant table, so it stays valid for the whole run and its holder
// must not free it.
const licence_facts* find_licence_facts(long long licence_id)
{
    // The size is cast to the signed type so that both bounds compare as signed numbers: 16 finds
    // the last row, while -1 and 17 find none.
    if (licence_id < 0 || licence_id >= static_cast<long long>(licence_table.size()))
        return nullptr;
    // The cast back to an index can't wrap, as negative ids have already returned.
    return &licence_table[static_cast<std::size_t>(licence_id)];
}

std::string get_license_name(long long license_id)
{
    const licence_facts* facts = find_licence_facts(license_id);
    return facts ? std::string(facts->long_name) : "Else Unknown";
}

bool is_in_licence_choice(licence_choice choice, long long licence_id)
{
    // This comes before the lookup, so that an id missing from the table still passes when no
    // group was asked for.
    if (choice == licence_choice::any)
        return true;
    const licence_facts* facts = find_licence_facts(licence_id);
    // Every listed licence but All Rights Reserved lets the photo be reused on its terms.
    if (!facts || facts->terms == reuse_terms::not_reusable)
        return false;
    // Only ids from 1 to 16 get this far. Id 6, which forbids changes, passes commercial_use but
    // fails commercial_use_and_changes; id 1 fails both, yet passes the widest group.
    switch (choice) {
    case licence_choice::any:
    case licence_choice::creative_commons_or_public_domain:
        return true;
    case licence_choice::commercial_use:
        return facts->commercial_use;
    case licence_choice::commercial_use_and_changes:
        return facts->commercial_use && facts->changes_allowed;
    }
    // Reached only by a choice that is none of the named values, which then admits nothing.
    return false;
}

// For commercial_use_and_changes the walk drops 6 and 13 from the commercial ids and gives
// "4,5,7,8,9,10,11,12".
std::string list_licence_ids(licence_choice choice)
{
    std::string ids;
    for (std::size_t id = 0; id < licence_table.size(); ++id) {
        if (!is_in_licence_choice(choice, static_cast<long long>(id)))
            continue;
        // The comma goes before each id but the first, so the list neither starts nor ends with
        // one.
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    }
    return ids;
}
