/*
 * Checks that typed text is read as a photo count only if, apart from blanks around it and leading
 * zeros, it is a plain whole number from 1 to 10000.
 */
#include "core/flickr/photo_count.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

TEST(photo_count_test, takes_a_whole_number_from_1_to_10000_and_refuses_anything_else)
{
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        { "1", 1 },
        { "10", 10 },
        { "500", 500 },
        { "0500", 500 },
        { "501", 501 },
        { " 600 ", 600 },
        { "\t7\n", 7 },
        { "10000", 10000 },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "0", std::nullopt },
        { "000", std::nullopt },
        { "-5", std::nullopt },
        { "+5", std::nullopt },
        { "abc", std::nullopt },
        { "1e3", std::nullopt },
        { "5.0", std::nullopt },
        { "1 000", std::nullopt },
        { "10001", std::nullopt },
        { "99999999999999999999999", std::nullopt },
    };
    for (const auto& [typed, photos] : cases) {
        const std::optional<photo_count> count = read_photo_count(typed);
        // Ends the test on a mismatch, so that below a count that was read always has an expected
        // number to compare with; the quotes make blanks in the input visible.
        ASSERT_EQ(count.has_value(), photos.has_value()) << '"' << typed << '"';
        if (count) {
            EXPECT_EQ(count->photos, *photos) << '"' << typed << '"';
        }
    }
}
