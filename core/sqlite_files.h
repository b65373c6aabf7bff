// The SQLite file that holds the stored key and the call ledger, and the calls on it that fail
// with SQLite's own words.
#pragma once

#include "core/c_handles.h"

#include <filesystem>
#include <stdexcept>
#include <string>

// What was being done, then SQLite's message: "could not run \"COMMIT\": database is locked".
struct database_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// db/license.db under the working directory.
std::filesystem::path license_database_file();

// Opens the file with SQLite's open flags; every statement on it waits up to 5 s for a lock,
// which another copy of the program holds for the few milliseconds of its work.
database_handle open_database_file(const std::filesystem::path& file, int flags);

[[noreturn]] void throw_database_error(sqlite3* database, const std::string& what);
void execute(sqlite3* database, const char* sql);
statement_handle prepare_statement(sqlite3* database, const char* sql);
