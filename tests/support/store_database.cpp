/*
 * Reaches the SQLite file through connections of its own, one opened for each call and closed when
 * the call ends. The refusal of ledger writes is built on the two helpers that run SQL: it is
 * stored in the database as triggers, so it holds for other connections too, until the triggers
 * are dropped.
 */
#include "support/store_database.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

database_handle open_store_directly()
{
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open("db/license.db", &raw);
    // Owned before the status is checked, because sqlite3_open usually hands out a connection even
    // when it fails, and that one has to be closed as well.
    database_handle database(raw);
    if (opened != SQLITE_OK)
        throw std::runtime_error(std::string("can't open db/license.db: ")
            + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
    return database;
}

void execute_directly(const std::string& sql)
{
    const database_handle database = open_store_directly();
    char* error = nullptr;
    const int status = sqlite3_exec(database.get(), sql.c_str(), nullptr, nullptr, &error);
    // The text is copied before SQLite's buffer is freed. On success error stays null, which
    // sqlite3_free accepts.
    const std::string message = error ? error : sqlite3_errstr(status);
    sqlite3_free(error);
    if (status != SQLITE_OK)
        throw std::runtime_error(message + " in: " + sql);
}

std::vector<std::string> read_column_directly(const std::string& sql)
{
    const database_handle database = open_store_directly();
    std::vector<std::string> values;
    char* error = nullptr;
    // SQLite takes a plain function pointer, so the lambda captures nothing and gets the vector
    // through the void pointer. Returning 0 lets the query go on to the next row.
    const int status = sqlite3_exec(
        database.get(), sql.c_str(),
        [](void* out, int, char** row, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(row[0] ? row[0] : "NULL");
            return 0;
        },
        &values, &error);
    const std::string message = error ? error : sqlite3_errstr(status);
    sqlite3_free(error);
    if (status != SQLITE_OK)
        throw std::runtime_error(message + " in: " + sql);
    return values;
}

void refuse_ledger_writes()
{
    // A trigger needs its table, so both are created here in case the store doesn't have them yet.
    execute_directly("CREATE TABLE IF NOT EXISTS flickr_calls (key_hash TEXT NOT NULL, "
                     "called_at_ms INTEGER NOT NULL)");
    execute_directly("CREATE TABLE IF NOT EXISTS flickr_reservations (key_hash TEXT NOT NULL, "
                     "calls INTEGER NOT NULL, renewed_at_ms INTEGER NOT NULL)");
    // Makes six triggers, one for each table and kind of change, such as
    // refuse_INSERT_flickr_calls. Calling this again before they are dropped raises, since the
    // names are taken.
    for (const char* table : { "flickr_calls", "flickr_reservations" })
        for (const char* change : { "INSERT", "UPDATE", "DELETE" })
            execute_directly(std::string("CREATE TRIGGER refuse_") + change + "_" + table
                + " BEFORE " + change + " ON " + table
                + " BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
}

void allow_ledger_writes()
{
    // The names are all read, and that connection closed, before the first drop. Every trigger in
    // the database goes, whoever made it.
    for (const std::string& trigger :
        read_column_directly("SELECT name FROM sqlite_master WHERE type = 'trigger'"))
        execute_directly("DROP TRIGGER " + trigger);
}
