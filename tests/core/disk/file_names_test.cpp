/*
 * Pins how a search term becomes a file name and a folder, and how a photo's number is read back
 * from its name. The term goes through convert_term_to_file_name first, and its result is what
 * build_base_path puts under downloaded_images. The cases guard the limits of that path:
 * separators, dot names, the 200-byte cut and names of another form.
 */
#include "core/disk/file_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace {

TEST(file_names, characters_that_cannot_stand_in_a_name_become_underscores)
{
    // Dots are replaced only when they are the whole name, so "../x" keeps its two. The NUL case
    // needs an explicit length, or the string would end at "a". The two bytes c2 85 are one
    // control character and give one underscore.
    const std::pair<std::string, std::string> cases[] = {
        { "cats", "cats" },
        { "red fox", "red fox" },
        { "../x", ".._x" },
        { "a/b", "a_b" },
        { "a\\b", "a_b" },
        { "CON?", "CON_" },
        { "<>:\"|?*", "_______" },
        { std::string("a\0b", 3), "a_b" },
        { "tab\there", "tab_here" },
        { "c1\xc2\x85x", "c1_x" },
        { ".", "_" },
        { "..", "_" },
        { " .cats. ", " .cats. " },
        { "chat noir \xc3\xa9t\xc3\xa9", "chat noir \xc3\xa9t\xc3\xa9" },
        { "", "" },
    };
    for (const auto& [query, expected] : cases)
        EXPECT_EQ(convert_term_to_file_name(query), expected) << query;
}

TEST(file_names, long_terms_are_cut_without_splitting_a_character)
{
    EXPECT_EQ(convert_term_to_file_name(std::string(300, 'a')), std::string(200, 'a'));
    // 199 ASCII bytes and then a two-byte character that would straddle the limit.
    std::string straddling = std::string(199, 'a') + "\xc3\xa9" + "bbb";
    // The two-byte character would end at byte 201, so it is dropped whole and the name stops at
    // 199.
    EXPECT_EQ(convert_term_to_file_name(straddling), std::string(199, 'a'));
}

TEST(file_names, no_cut_leaves_a_dot_folder_or_an_empty_name)
{
    // 0x80 is a UTF-8 continuation byte without a lead byte, so a cut that backs up to the start
    // of a character can run through all of them.
    const std::string stray(300, '\x80');
    for (const std::string& query : { ".." + stray, "." + stray, stray, "a" + stray }) {
        std::string name = convert_term_to_file_name(query);
        EXPECT_FALSE(name.empty() || name == "." || name == "..") << name.size();
        EXPECT_LE(name.size(), 200u);
    }
    // Here the cut leaves just "..", so the dot rule must hold for the shortened name too.
    EXPECT_EQ(convert_term_to_file_name(".." + stray), "_");
}

TEST(file_names, base_path_is_one_folder_inside_downloaded_images)
{
    EXPECT_EQ(build_base_path("cats"), std::filesystem::path("downloaded_images") / "cats");
    // Appending an empty name with the path operator would add a trailing slash, and that path
    // compares unequal to this one.
    EXPECT_EQ(build_base_path(""), std::filesystem::path("downloaded_images"));
    for (const char* query : { "../x", "a/b", "..", "/etc" }) {
        // Appending an absolute path such as "/etc" would replace the folder altogether, which is
        // why the term is converted first.
        std::filesystem::path path = build_base_path(convert_term_to_file_name(query));
        EXPECT_EQ(path.parent_path(), "downloaded_images") << query;
    }
}

// Only a name the job gives its photos is read back from a manifest: anything else could lead a
// fetch outside the folder or onto another term's photo.
TEST(file_names, a_photo_number_is_read_only_from_a_name_the_job_gives)
{
    // Nine digits are the most accepted, and zero or a leading zero is refused, so a number has a
    // single spelling.
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        { "cats_1.jpg", 1 },
        { "cats_10000.jpg", 10000 },
        { "cats_123456789.jpg", 123456789 },
        { "cats_1234567890.jpg", std::nullopt },
        { "cats_0.jpg", std::nullopt },
        { "cats_07.jpg", std::nullopt },
        { "cats_.jpg", std::nullopt },
        { "cats_1.jpeg", std::nullopt },
        { "cats_1.jpg.tmp", std::nullopt },
        { "cats_-1.jpg", std::nullopt },
        { "cats_1 .jpg", std::nullopt },
        { "dogs_1.jpg", std::nullopt },
        { "cats_x_1.jpg", std::nullopt },
        { "../cats_1.jpg", std::nullopt },
        { "cats_1.jpg/../../x_1.jpg", std::nullopt },
        { "/tmp/cats_1.jpg", std::nullopt },
    };
    for (const auto& [name, number] : cases)
        EXPECT_EQ(read_photo_number(name, "cats"), number) << name;
}

}
