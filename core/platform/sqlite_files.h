// The SQLite file that holds the stored key and the call ledger, and the calls on it that fail
// with SQLite's own words.
#pragma once

#include "core/platform/c_handles.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

// What was being done, then SQLite's message: "could not run \"COMMIT\": database is locked".
struct database_error : std::runtime_error {
    database_error(const std::string& what, int code);
    // SQLite's primary result code, such as SQLITE_BUSY once the wait for a lock has run out.
    int code = 0;
};

// Whether the failure is another connection's lock that outlasted the wait for it.
bool is_lock_failure(const database_error& failure);

// db/license.db under the working directory.
std::filesystem::path license_database_file();

// Opens the file with SQLite's open flags; every statement on it waits up to 5 s for a lock,
// which another copy of the program holds for the few milliseconds of its work.
database_handle open_database_file(const std::filesystem::path& file, int flags);

// A database whose work is cut off once it has run for 5 s, as a wait for a lock is: a damaged
// file or a table replaced by a view that never ends must not hang the program. The deadline is
// declared first, so that it outlives the handle whose progress handler reads it.
struct timed_database {
    std::unique_ptr<std::chrono::steady_clock::time_point> deadline;
    database_handle database;
    sqlite3* get() const { return database.get(); }
};

timed_database open_timed_database(const std::filesystem::path& file, int flags);

// Gives the work from now on its whole 5 s, as after a wait for a lock that took most of them.
void restart_deadline(timed_database& database);

[[noreturn]] void throw_database_error(sqlite3* database, const std::string& what);
void execute(sqlite3* database, const char* sql);
statement_handle prepare_statement(sqlite3* database, const char* sql);
// Binds a copy of the text, which may hold any bytes, NUL among them.
void bind_text(sqlite3* database, sqlite3_stmt* statement, int index, const std::string& text);
// The column's bytes as text whatever type the value has; empty for NULL.
std::string read_text_column(sqlite3_stmt* statement, int column);
