// The licence table: every id Flickr lists with its names, deed, flags and groups, and the ids
// each licence choice sends.
#include "core/flickr/licences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Walks the table row by row and compares both the facts of an id and its membership of each
// choice, so a licence whose flags and groups disagree shows up under its id.
TEST(licences, every_id_flickr_lists_has_its_names_deed_flags_and_groups)
{
    // One expected row: the first members are the facts looked up by id, the last three say which
    // choices take that id.
    struct licence_case {
        long long id;
        const char* long_name;
        const char* short_name;
        const char* deed_url;
        // In these rows the commercial group follows this flag exactly, and the group for
        // commercial use and changes needs this flag and the next one together.
        bool commercial_use;
        bool changes_allowed;
        // Creative Commons or public domain, commercial use, commercial use and changes.
        bool reusable;
        // True for ids 4 to 13, the NoDerivs licences 6 and 13 among them.
        bool commercial;
        // Ids 6 and 13 fall out here since they allow no changes, and id 1 is out although it
        // allows them, since it bars commercial use.
        bool commercial_and_changes;
    };
    // Id 0 has no deed, so its URL is empty, and it is the one row outside all three narrower
    // choices. Ids 7 and 8 are not Creative Commons licences but count as reusable all the same.
    const std::vector<licence_case> cases = {
        { 0, "All Rights Reserved", "All Rights Reserved", "", false, false, false, false, false },
        { 1, "Attribution-NonCommercial-ShareAlike License", "CC BY-NC-SA 2.0",
            "https://creativecommons.org/licenses/by-nc-sa/2.0/", false, true, true, false, false },
        { 2, "Attribution-NonCommercial License", "CC BY-NC 2.0",
            "https://creativecommons.org/licenses/by-nc/2.0/", false, true, true, false, false },
        { 3, "Attribution-NonCommercial-NoDerivs License", "CC BY-NC-ND 2.0",
            "https://creativecommons.org/licenses/by-nc-nd/2.0/", false, false, true, false,
            false },
        { 4, "Attribution License", "CC BY 2.0", "https://creativecommons.org/licenses/by/2.0/",
            true, true, true, true, true },
        { 5, "Attribution-ShareAlike License", "CC BY-SA 2.0",
            "https://creativecommons.org/licenses/by-sa/2.0/", true, true, true, true, true },
        { 6, "Attribution-NoDerivs License", "CC BY-ND 2.0",
            "https://creativecommons.org/licenses/by-nd/2.0/", true, false, true, true, false },
        { 7, "No known copyright restrictions", "No known copyright restrictions",
            "https://www.flickr.com/commons/usage/", true, true, true, true, true },
        { 8, "United States Government Work", "United States Government Work",
            "https://www.usa.gov/government-copyright", true, true, true, true, true },
        { 9, "Public Domain Dedication (CC0)", "CC0 1.0",
            "https://creativecommons.org/publicdomain/zero/1.0/", true, true, true, true, true },
        { 10, "Public Domain Mark", "Public Domain Mark 1.0",
            "https://creativecommons.org/publicdomain/mark/1.0/", true, true, true, true, true },
        { 11, "Attribution 4.0 International", "CC BY 4.0",
            "https://creativecommons.org/licenses/by/4.0/", true, true, true, true, true },
        { 12, "Attribution-ShareAlike 4.0 International", "CC BY-SA 4.0",
            "https://creativecommons.org/licenses/by-sa/4.0/", true, true, true, true, true },
        { 13, "Attribution-NoDerivatives 4.0 International", "CC BY-ND 4.0",
            "https://creativecommons.org/licenses/by-nd/4.0/", true, false, true, true, false },
        { 14, "Attribution-NonCommercial 4.0 International", "CC BY-NC 4.0",
            "https://creativecommons.org/licenses/by-nc/4.0/", false, true, true, false, false },
        { 15, "Attribution-NonCommercial-ShareAlike 4.0 International", "CC BY-NC-SA 4.0",
            "https://creativecommons.org/licenses/by-nc-sa/4.0/", false, true, true, false, false },
        { 16, "Attribution-NonCommercial-NoDerivatives 4.0 International", "CC BY-NC-ND 4.0",
            "https://creativecommons.org/licenses/by-nc-nd/4.0/", false, false, true, false,
            false },
    };
    for (const licence_case& licence : cases) {
        // Adds the id to each failure message below, as the checks themselves don't print which
        // row they were on.
        SCOPED_TRACE(licence.id);
        EXPECT_EQ(get_license_name(licence.id), licence.long_name);
        const licence_facts* facts = find_licence_facts(licence.id);
        // Has to be an ASSERT: the lines below read through the pointer, and a missing row must
        // end the test before they do.
        ASSERT_NE(facts, nullptr);
        EXPECT_EQ(facts->long_name, licence.long_name);
        EXPECT_EQ(facts->short_name, licence.short_name);
        EXPECT_EQ(facts->deed_url, licence.deed_url);
        EXPECT_EQ(facts->commercial_use, licence.commercial_use);
        EXPECT_EQ(facts->changes_allowed, licence.changes_allowed);
        // "any" is no filter, so it takes even id 0.
        EXPECT_TRUE(is_in_licence_choice(licence_choice::any, licence.id));
        EXPECT_EQ(
            is_in_licence_choice(licence_choice::creative_commons_or_public_domain, licence.id),
            licence.reusable);
        EXPECT_EQ(
            is_in_licence_choice(licence_choice::commercial_use, licence.id), licence.commercial);
        EXPECT_EQ(is_in_licence_choice(licence_choice::commercial_use_and_changes, licence.id),
            licence.commercial_and_changes);
    }
    // An id Flickr has not published has no row and is in no group; only "any" lets it through.
    for (long long unknown : { 17LL, 99LL, -1LL }) {
        // 17 is the first id past the table's end, 99 lies far past it and -1 before its start, so
        // a lookup that used the id as an index unchecked would go wrong here.
        SCOPED_TRACE(unknown);
        // The name lookup answers an unknown id with a fixed text, while the facts lookup answers
        // with null, which callers have to check for.
        EXPECT_EQ(get_license_name(unknown), "Else Unknown");
        EXPECT_EQ(find_licence_facts(unknown), nullptr);
        EXPECT_TRUE(is_in_licence_choice(licence_choice::any, unknown));
        EXPECT_FALSE(
            is_in_licence_choice(licence_choice::creative_commons_or_public_domain, unknown));
        EXPECT_FALSE(is_in_licence_choice(licence_choice::commercial_use, unknown));
        EXPECT_FALSE(is_in_licence_choice(licence_choice::commercial_use_and_changes, unknown));
    }
}

// The lists are compared as whole strings because this text goes out as the search's license
// parameter; another order or a blank after a comma would fail here.
TEST(licences, each_choice_lists_its_ids_ascending_without_blanks)
{
    // Every id of the table but 0.
    EXPECT_EQ(list_licence_ids(licence_choice::creative_commons_or_public_domain),
        "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16");
    EXPECT_EQ(list_licence_ids(licence_choice::commercial_use), "4,5,6,7,8,9,10,11,12,13");
    // The commercial list without 6 and 13, the two that allow no changes.
    EXPECT_EQ(list_licence_ids(licence_choice::commercial_use_and_changes), "4,5,7,8,9,10,11,12");
}

}
