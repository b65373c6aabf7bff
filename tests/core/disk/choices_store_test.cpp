// The remembered choices in db/license.db: what is kept, what is read back, and what a value
// this version doesn't know becomes.
#include "core/disk/choices_store.h"

#include "core/disk/credentials_store.h"
#include "core/job/user_messages.h"
#include "support/store_database.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// Every choice off its default, so that a choice left out of the table reads back wrong.
const remembered_choices every_choice_set {
    .licences = licence_choice::commercial_use,
    .size = image_size::px1024,
    .options = { .tags = " cat, -dog, 'quoted'; DROP TABLE x",
        .tag_mode = tag_match::all,
        .uploaded = { 2024y / 1 / 1, 2025y / 12 / 31 },
        .taken = { {}, 2020y / 2 / 29 },
        .order = search_order::most_interesting,
        .photos_only = true,
        .credits = credit_source::search },
};

TEST(choices_store, every_choice_comes_back_as_it_was_kept_and_rows_it_does_not_know_stay)
{
    scoped_working_directory directory;
    EXPECT_EQ(load_remembered_choices().choices, remembered_choices {}) << "no file: the defaults";
    replace_api_credentials("key", "secret");
    save_remembered_choices({});
    execute_directly("INSERT INTO search_choices VALUES ('a later choice', 'kept')");
    save_remembered_choices(every_choice_set);

    const read_choices read = load_remembered_choices();
    EXPECT_EQ(read.choices, every_choice_set);
    EXPECT_TRUE(read.dropped.empty());
    // A newer version's row survives an older version's save, and the key is left as it was.
    EXPECT_EQ(
        read_column_directly("SELECT value FROM search_choices WHERE name = 'a later choice'"),
        std::vector<std::string> { "kept" });
    EXPECT_EQ(load_stored_credentials()->api_secret, "secret");
}

TEST(choices_store, a_file_made_for_the_choices_is_private_to_its_owner)
{
    scoped_working_directory directory;
    save_remembered_choices(every_choice_set);
    struct stat status { };
    ASSERT_EQ(::stat("db/license.db", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600);
}

TEST(choices_store, a_value_it_does_not_know_leaves_its_choice_at_the_default_and_is_told)
{
    const std::vector<stored_choice> rows {
        { "licences", "every-licence-ever" },
        { "size", "2048" },
        { "tag_mode", "ALL" },
        { "uploaded_from", "2024-02-30" },
        { "taken_to", "yesterday" },
        { "order", "date-posted-desc" },
        { "photos_only", "1" },
        { "credits", "" },
        // These are known and kept.
        { "tags", "cat" },
        { "uploaded_to", "2024-03-01" },
        { "a newer version's choice", "anything" },
    };
    const read_choices read = read_stored_choices(rows);
    remembered_choices expected;
    expected.options.tags = "cat";
    expected.options.uploaded.to = 2024y / 3 / 1;
    EXPECT_EQ(read.choices, expected);
    EXPECT_EQ(read.dropped, std::vector<stored_choice>(rows.begin(), rows.begin() + 8));
    EXPECT_EQ(describe_dropped_choice({ "size", "2048\nx" }),
        "The remembered choice size holds \"2048 x\", which this version does not know; it "
        "starts at its default.");
}

TEST(choices_store, a_hand_edited_table_is_read_whatever_its_column_types)
{
    scoped_working_directory directory;
    replace_api_credentials("key", "secret");
    execute_directly("CREATE TABLE search_choices (name, value); "
                     "INSERT INTO search_choices VALUES ('size', 640), ('order', NULL)");
    const read_choices read = load_remembered_choices();
    EXPECT_EQ(read.choices.size, image_size::px640);
    const std::vector<stored_choice> dropped { { "order", "" } };
    EXPECT_EQ(read.dropped, dropped);
    // With no key on the name, a save still leaves one row a choice.
    save_remembered_choices(every_choice_set);
    EXPECT_EQ(load_remembered_choices().choices, every_choice_set);
    EXPECT_EQ(read_column_directly("SELECT count(*) FROM search_choices WHERE name = 'size'"),
        std::vector<std::string> { "1" });
}

}
