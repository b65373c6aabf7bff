/*
 * Checks that one API key and secret pair survives being stored in and loaded from a real SQLite
 * file, db/license.db, and what happens when the file, its table or a lock gets in the way. The
 * path is relative, so a scoped_working_directory has to exist before the first store call. Most
 * tests go through replace_api_credentials and load_stored_credentials, then look at the table
 * over a second, direct connection, so that an error shared by saving and loading can't hide
 * itself. The direct connection also sets up states the two functions would not produce, such as
 * extra rows, triggers and foreign tables.
 */
#include "core/disk/credentials_store.h"

#include "support/store_database.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

// Joins the three columns of a row with '|', so one string shows the id as well as both texts:
// "1|old|pair" is id 1, key "old", secret "pair".
std::vector<std::string> read_rows_directly()
{
    return read_column_directly(
        "SELECT id || '|' || api_key || '|' || api_secret FROM api_credentials");
}

TEST(credentials_store, replace_keeps_one_row_and_texts_exactly_as_typed)
{
    scoped_working_directory directory;
    replace_api_credentials("first", "one");
    replace_api_credentials("second", "two");
    replace_api_credentials("key with trailing blank ", " secret");
    // Three replaces leave one row, and its id is 3: a new row takes a fresh id instead of reusing
    // that of the row it replaces. The blanks at the key's end and the secret's start must
    // survive.
    EXPECT_EQ(
        read_rows_directly(), std::vector<std::string> { "3|key with trailing blank | secret" });
    auto stored = load_stored_credentials();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->api_key, "key with trailing blank ");
    EXPECT_EQ(stored->api_secret, " secret");

    // Two empty texts are still a stored pair, so the load must return a value holding them, not
    // an empty result.
    replace_api_credentials("", "");
    stored = load_stored_credentials();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->api_key, "");
    EXPECT_EQ(stored->api_secret, "");
}

TEST(credentials_store, the_row_with_the_lowest_id_wins)
{
    scoped_working_directory directory;
    // This call is here for the table it makes; its row is deleted again below. Id 9 goes in
    // before id 4, so taking the first row inserted or the highest id would give "later".
    replace_api_credentials("unused", "unused");
    execute_directly("DELETE FROM api_credentials;"
                     "INSERT INTO api_credentials VALUES (9, 'later', 's9');"
                     "INSERT INTO api_credentials VALUES (4, 'earlier', 's4');");
    auto stored = load_stored_credentials();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->api_key, "earlier");
}

TEST(credentials_store, an_existing_store_keeps_its_permissions)
{
    scoped_working_directory directory;
    replace_api_credentials("k", "s");
    // 0640 lets the group read, so a replace that set the file back to owner-only, or swapped in a
    // new one, would show here.
    ASSERT_EQ(::chmod("db/license.db", 0640), 0);
    replace_api_credentials("k2", "s2");
    struct stat status { };
    ASSERT_EQ(::stat("db/license.db", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(credentials_store, a_failed_replace_leaves_the_previous_pair)
{
    scoped_working_directory directory;
    replace_api_credentials("old", "pair");
    // ABORT undoes only the failing INSERT, not earlier statements of the same transaction. The
    // old row, still with id 1, is there afterwards only if any deletion made before the insert is
    // rolled back too.
    execute_directly("CREATE TRIGGER refuse BEFORE INSERT ON api_credentials "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(replace_api_credentials("new", "pair"), std::runtime_error);
    EXPECT_EQ(read_rows_directly(), std::vector<std::string> { "1|old|pair" });
}

TEST(credentials_store, a_plain_file_named_db_makes_both_operations_fail)
{
    scoped_working_directory directory;
    {
        // The inner block closes the stream, so the text is on disk before the store looks at it.
        std::ofstream file("db");
        file << "not a folder";
    }
    EXPECT_THROW(load_stored_credentials(), std::exception);
    EXPECT_THROW(replace_api_credentials("k", "s"), std::exception);
    EXPECT_EQ(read_whole_file("db"), "not a folder");
}

TEST(credentials_store, a_file_that_is_no_database_fails)
{
    scoped_working_directory directory;
    std::filesystem::create_directory("db");
    {
        std::ofstream file("db/license.db");
        // SQLite reads the header at the first statement, not on opening, so the failure comes
        // after a successful open. An empty file would not do here, as SQLite takes it for a new
        // database.
        file << std::string(4096, 'x');
    }
    EXPECT_THROW(load_stored_credentials(), std::runtime_error);
    EXPECT_THROW(replace_api_credentials("k", "s"), std::runtime_error);
}

TEST(credentials_store, a_lock_held_briefly_by_another_program_is_waited_for)
{
    scoped_working_directory directory;
    replace_api_credentials("old", "pair");
    const database_handle other = open_store_directly();
    // An exclusive transaction keeps other connections from reading and writing until the thread
    // commits, 700 ms later. Without a busy timeout the replace would fail at once.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other = other.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    // EXPECT rather than ASSERT, so that the join below is reached even on failure: destroying a
    // thread that is still joinable ends the whole program.
    EXPECT_NO_THROW(replace_api_credentials("new", "pair"));
    release.join();
    EXPECT_EQ(read_rows_directly(), std::vector<std::string> { "2|new|pair" });
}

// Tables that another tool made with other types, names or constraints: the pair reads back as
// typed or the replace fails and keeps the old one; no failure's text holds the key or secret.
TEST(credentials_store, a_table_of_other_types_stores_the_pair_as_typed_or_fails)
{
    struct table_case {
        const char* name;
        const char* table;
        const char* key;
        bool stored;
    };
    // The column's type decides what SQLite keeps of a text that reads as a number. Thirty digits
    // don't fit 64 bits and become a rounded real, "1.50" in a REAL column comes back as "1.5",
    // while "12345" turns into an integer and back without change.
    const table_case cases[] = {
        { "integer key column, long digits",
            "CREATE TABLE api_credentials (id INTEGER PRIMARY KEY, api_key INTEGER, api_secret "
            "INTEGER)",
            "123456789012345678901234567890", false },
        { "real key column, a key that reads as a number",
            "CREATE TABLE api_credentials (id INTEGER PRIMARY KEY, api_key REAL, api_secret TEXT)",
            "1.50", false },
        { "integer key column, digits it keeps",
            "CREATE TABLE api_credentials (id INTEGER PRIMARY KEY, api_key INTEGER, api_secret "
            "TEXT)",
            "12345", true },
        { "an extra column that must not be empty",
            "CREATE TABLE api_credentials (id INTEGER PRIMARY KEY, api_key TEXT, api_secret TEXT, "
            "owner TEXT NOT NULL)",
            "kq7-typed", false },
        { "no api_secret column",
            "CREATE TABLE api_credentials (id INTEGER PRIMARY KEY, api_key TEXT, secret TEXT)",
            "kq7-typed", false },
    };
    for (const table_case& table : cases) {
        scoped_working_directory directory;
        std::filesystem::create_directory("db");
        execute_directly(table.table);
        if (table.stored) {
            // The secret's column is TEXT in the case that stores, so "007" keeps its zeros; an
            // INTEGER column would give back "7".
            replace_api_credentials(table.key, "007");
            const auto pair = load_stored_credentials();
            ASSERT_TRUE(pair) << table.name;
            EXPECT_EQ(pair->api_key, table.key) << table.name;
            EXPECT_EQ(pair->api_secret, "007") << table.name;
            continue;
        }
        try {
            replace_api_credentials(table.key, "secret-text");
            ADD_FAILURE() << table.name << ": no failure";
        } catch (const std::exception& failure) {
            const std::string text = failure.what();
            EXPECT_EQ(text.find(table.key), std::string::npos) << table.name << ": " << text;
            EXPECT_EQ(text.find("secret-text"), std::string::npos) << table.name << ": " << text;
        }
    }
}

// A view that never ends in place of the table must fail in bounded time, not hang START.
TEST(credentials_store, a_read_that_never_ends_is_stopped)
{
    scoped_working_directory directory;
    std::filesystem::create_directory("db");
    // The view counts up without end and sorts downwards, so its first row depends on a last one
    // that never comes, and reading even a single row can't finish.
    execute_directly("CREATE VIEW api_credentials AS WITH RECURSIVE counter(id) AS (SELECT 1 "
                     "UNION ALL SELECT id + 1 FROM counter) SELECT id, 'k' AS api_key, 's' AS "
                     "api_secret FROM counter ORDER BY id DESC");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(load_stored_credentials(), std::runtime_error);
    EXPECT_THROW(replace_api_credentials("k", "s"), std::runtime_error);
    // The bound covers the load and the replace together.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// The window shows the failure's text after "The Flickr key was not saved:", so it names the store
// once, then SQLite's own words.
TEST(credentials_store, a_failure_names_the_store_before_sqlites_words)
{
    scoped_working_directory directory;
    std::filesystem::create_directory("db");
    {
        std::ofstream file("db/license.db");
        file << std::string(4096, 'x');
    }
    // Returns the failure's text, or "no failure" when nothing was thrown, so that a missing
    // exception shows up as a plain text mismatch.
    const auto failure_text = [](auto attempt) -> std::string {
        try {
            attempt();
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
        return "no failure";
    };
    const std::string text
        = "credentials store: could not prepare the table: file is not a database";
    // Loading and replacing give the same text, because both fail at the same step, before either
    // gets to the pair.
    EXPECT_EQ(failure_text([] { load_stored_credentials(); }), text);
    EXPECT_EQ(failure_text([] { replace_api_credentials("k", "s"); }), text);
}

}
