/*
 * Wraps SQLite's C calls so that a result other than SQLITE_OK becomes a database_error, and open
 * connections and prepared statements are returned in owning handles.
 */
#include "core/sqlite_files.h"

#include <sqlite3.h>

namespace {

constexpr int busy_timeout_ms = 5000;

}

std::filesystem::path license_database_file()
{
    return std::filesystem::current_path() / "db" / "license.db";
}

database_handle open_database_file(const std::filesystem::path& file, int flags)
{
    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Takes ownership before the result is checked: SQLite usually gives a connection even when
    // opening fails, and it must stay open until its message is read, then be closed.
    database_handle database(raw);
    if (result != SQLITE_OK)
        throw_database_error(raw, "could not open " + file.string());
    sqlite3_busy_timeout(database.get(), busy_timeout_ms);
    return database;
}

void throw_database_error(sqlite3* database, const std::string& what)
{
    throw database_error(what + ": " + sqlite3_errmsg(database));
}

void execute(sqlite3* database, const char* sql)
{
    if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not run \"") + sql + "\"");
}

statement_handle prepare_statement(sqlite3* database, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    // The -1 makes SQLite read sql up to its terminating zero.
    if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not prepare \"") + sql + "\"");
    return statement_handle(raw);
}
