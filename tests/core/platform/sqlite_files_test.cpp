#include "core/platform/sqlite_files.h"

#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

template <typename Attempt> std::string read_failure(Attempt attempt)
{
    try {
        attempt();
    } catch (const database_error& failure) {
        return failure.what();
    }
    return "no failure";
}

// The text of each failure is what the user is shown when the key can't be saved or the calls
// can't be counted, so it must say what was being done and why SQLite refused.
TEST(sqlite_files, a_failure_says_what_was_being_done_and_sqlites_own_words)
{
    scoped_working_directory directory;
    database_handle database
        = open_database_file("calls.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_EQ(read_failure([] { open_database_file("missing.db", SQLITE_OPEN_READONLY); }),
        "could not open missing.db: unable to open database file");
    EXPECT_EQ(read_failure([&] { execute(database.get(), "NOT SQL"); }),
        "could not run \"NOT SQL\": near \"NOT\": syntax error");
    EXPECT_EQ(read_failure([&] { prepare_statement(database.get(), "SELECT * FROM absent"); }),
        "could not prepare \"SELECT * FROM absent\": no such table: absent");
}

}
