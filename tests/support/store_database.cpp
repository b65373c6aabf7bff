#include "support/store_database.h"

#include <sqlite3.h>

#include <stdexcept>

database_handle open_store_directly()
{
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open("db/license.db", &raw);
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
