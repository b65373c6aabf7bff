/*
 * Looks up sample licence ids one by one and compares each name with the expected text, unknown
 * ids included.
 */
#include "core/licences.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(licences, licence_names_cover_every_id_flickr_lists)
{
    // 16 and 17 straddle the upper end of the named ids, and -1 falls below 0: both sides must
    // give the fallback name.
    const std::pair<long long, const char*> cases[] = {
        { 0, "All Rights Reserved" },
        { 4, "Attribution License" },
        { 7, "No known copyright restrictions" },
        { 10, "Public Domain Mark" },
        { 11, "Attribution 4.0 International" },
        { 16, "Attribution-NonCommercial-NoDerivatives 4.0 International" },
        { 17, "Else Unknown" },
        { 99, "Else Unknown" },
        { -1, "Else Unknown" },
    };
    for (auto [id, name] : cases)
        EXPECT_EQ(get_license_name(id), name) << "licence " << id;
}

}
