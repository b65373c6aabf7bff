/*
 * Opens SQLite databases and wraps the calls made on them, turning a failed one into a
 * database_error with the connection's message and code. A connection from open_timed_database
 * also carries a deadline that SQLite's progress handler checks while statements run.
 * restart_deadline must come before each later piece of work, or that work inherits the time
 * already spent.
 */
#include "core/platform/sqlite_files.h"

#include <sqlite3.h>

namespace {

constexpr int busy_timeout_ms = 5000;
// The longest any one piece of work may run, as the busy timeout bounds a wait for a lock.
constexpr auto longest_operation = std::chrono::milliseconds(busy_timeout_ms);
// How many of SQLite's virtual machine steps run between two looks at the clock.
constexpr int steps_between_checks = 1000;

// A nonzero result makes SQLite stop the running statement with SQLITE_INTERRUPT, which
// is_lock_failure does not count as a lock failure.
int check_deadline(void* deadline)
{
    return std::chrono::steady_clock::now()
        > *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

}

database_error::database_error(const std::string& what, int code)
    : std::runtime_error(what)
    , code(code)
{
}

bool is_lock_failure(const database_error& failure)
{
    return failure.code == SQLITE_BUSY || failure.code == SQLITE_LOCKED;
}

std::filesystem::path license_database_file()
{
    return std::filesystem::current_path() / "db" / "license.db";
}

database_handle open_database_file(const std::filesystem::path& file, int flags)
{
    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Owned before the check, since SQLite usually hands back a handle even when opening fails;
    // the error text is read before unwinding closes it.
    database_handle database(raw);
    if (result != SQLITE_OK)
        throw_database_error(raw, "could not open " + file.string());
    sqlite3_busy_timeout(database.get(), busy_timeout_ms);
    return database;
}

timed_database open_timed_database(const std::filesystem::path& file, int flags)
{
    // The deadline lives on the heap so that the address given to the progress handler stays valid
    // when the struct is moved.
    timed_database timed {
        .deadline = std::make_unique<std::chrono::steady_clock::time_point>(),
        .database = open_database_file(file, flags),
    };
    restart_deadline(timed);
    sqlite3_progress_handler(
        timed.get(), steps_between_checks, check_deadline, timed.deadline.get());
    return timed;
}

void restart_deadline(timed_database& database)
{
    *database.deadline = std::chrono::steady_clock::now() + longest_operation;
}

void throw_database_error(sqlite3* database, const std::string& what)
{
    // The mask reduces an extended code to its primary one: 517 (SQLITE_BUSY_SNAPSHOT) becomes 5,
    // SQLITE_BUSY, which is_lock_failure can match.
    throw database_error(what + ": " + sqlite3_errmsg(database), sqlite3_errcode(database) & 0xff);
}

void execute(sqlite3* database, const char* sql)
{
    if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not run \"") + sql + "\"");
}

statement_handle prepare_statement(sqlite3* database, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not prepare \"") + sql + "\"");
    return statement_handle(raw);
}

void bind_text(sqlite3* database, sqlite3_stmt* statement, int index, const std::string& text)
{
    // SQLITE_TRANSIENT has SQLite copy the text, so the caller's string may end before the
    // statement runs.
    if (sqlite3_bind_text(
            statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
        != SQLITE_OK)
        throw_database_error(database, "could not bind a value");
}

std::string read_text_column(sqlite3_stmt* statement, int column)
{
    const auto* text = sqlite3_column_text(statement, column);
    // SQL NULL reads as an empty string, so callers can't tell the two apart.
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
        static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}
