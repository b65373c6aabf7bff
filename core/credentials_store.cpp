/*
 * Keeps an API key and its secret in a SQLite table in db/license.db under the current working
 * directory. Each public call opens its own connection through open_store, which first makes the
 * folder, the file and the table where they are absent, and closes it on return. Loading takes the
 * row with the lowest id, while replacing deletes the old rows and inserts one new pair in a
 * single transaction. An empty table is no error: loading then warns through the reporter and
 * returns nothing.
 */
#include "core/credentials_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {

// sqlite3_close refuses to close a connection that still has unfinalized statements, so a
// statement_handle must be declared after its database_handle and is then destroyed first.
struct database_deleter {
    void operator()(sqlite3* database) const { sqlite3_close(database); }
};
using database_handle = std::unique_ptr<sqlite3, database_deleter>;

struct statement_deleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_handle = std::unique_ptr<sqlite3_stmt, statement_deleter>;

constexpr const char* schema_statement
    = "CREATE TABLE IF NOT EXISTS api_credentials (id INTEGER "
      "PRIMARY KEY AUTOINCREMENT, api_key TEXT, api_secret TEXT)";

// sqlite3_errmsg describes the connection's latest failure, so call this straight after the failed
// call, before another one replaces the message.
[[noreturn]] void throw_database_error(sqlite3* database, const std::string& what)
{
    throw std::runtime_error("credentials store: " + what + ": " + sqlite3_errmsg(database));
}

// The secret is kept in the clear, so a file we create is readable by its owner alone.
void create_private_file(const std::filesystem::path& file)
{
    // O_EXCL makes the call fail with EEXIST when the file is there, so an existing file keeps its
    // contents and its mode.
    int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        ::close(descriptor);
        return;
    }
    if (errno != EEXIST)
        throw std::runtime_error(
            "credentials store: could not create " + file.string() + ": " + std::strerror(errno));
}

database_handle open_store()
{
    std::filesystem::path folder = std::filesystem::current_path() / "db";
    if (!std::filesystem::exists(folder))
        std::filesystem::create_directory(folder);
    std::filesystem::path file = folder / "license.db";
    // This must come before the open below, whose flags lack SQLITE_OPEN_CREATE: SQLite would
    // refuse a missing file.
    create_private_file(file);

    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually hands back a connection even when opening fails, so it is owned before the
    // result is checked and its message can still be read.
    database_handle database(raw);
    if (result != SQLITE_OK)
        throw_database_error(raw, "could not open " + file.string());
    // Waits up to 5 seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(database.get(), 5000);
    if (sqlite3_exec(database.get(), schema_statement, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw_database_error(database.get(), "could not prepare the table");
    return database;
}

statement_handle prepare_statement(sqlite3* database, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not prepare \"") + sql + "\"");
    return statement_handle(raw);
}

void execute(sqlite3* database, const char* sql)
{
    if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not run \"") + sql + "\"");
}

// The index counts from 1, and SQLITE_TRANSIENT makes SQLite copy the bytes, so the text need not
// outlive the call.
void bind_text(sqlite3* database, sqlite3_stmt* statement, int index, const std::string& text)
{
    if (sqlite3_bind_text(
            statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
        != SQLITE_OK)
        throw_database_error(database, "could not bind a value");
}

// The column counts from 0, and NULL reads as an empty string. The text is fetched before its size
// because that call may convert the value and change its length.
std::string read_text_column(sqlite3_stmt* statement, int column)
{
    const auto* text = sqlite3_column_text(statement, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
        static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}

std::optional<api_credentials> load_stored_credentials(const job_reporter& reporter)
{
    database_handle database = open_store();
    statement_handle statement = prepare_statement(
        database.get(), "SELECT id, api_key, api_secret FROM api_credentials ORDER BY id");
    int step = sqlite3_step(statement.get());
    if (step == SQLITE_ROW) {
        return api_credentials {
            .api_key = read_text_column(statement.get(), 1),
            .api_secret = read_text_column(statement.get(), 2),
        };
    }
    if (step != SQLITE_DONE)
        throw_database_error(database.get(), "could not read the stored credentials");
    reporter.print_line("No API credentials set.  Please set the API credentials.");
    reporter.show_warning("API Credentials",
        "Please set the API credentials and then open and close the software for them to be "
        "processed.");
    return std::nullopt;
}

void replace_api_credentials(const std::string& api_key, const std::string& api_secret)
{
    database_handle database = open_store();
    // Closing the handle before COMMIT rolls the transaction back, so a failure keeps the old pair.
    execute(database.get(), "BEGIN IMMEDIATE");
    // With the old rows gone, the new pair is the first one that loading finds.
    execute(database.get(), "DELETE FROM api_credentials");
    statement_handle insert = prepare_statement(
        database.get(), "INSERT INTO api_credentials (api_key, api_secret) VALUES (?,?)");
    bind_text(database.get(), insert.get(), 1, api_key);
    bind_text(database.get(), insert.get(), 2, api_secret);
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
        throw_database_error(database.get(), "could not store the credentials");
    insert.reset();
    execute(database.get(), "COMMIT");
}
