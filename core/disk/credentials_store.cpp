#include "core/disk/credentials_store.h"

#include "core/platform/c_handles.h"
#include "core/platform/sqlite_files.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* schema_statement
    = "CREATE TABLE IF NOT EXISTS api_credentials (id INTEGER "
      "PRIMARY KEY AUTOINCREMENT, api_key TEXT, api_secret TEXT)";

// SQLite's failures here are told with the store's name before them, as the store's other
// failures are, so that the text the user is shown says whose work failed.
template <typename Work> auto naming_the_store(Work&& work)
{
    try {
        return work();
    } catch (const database_error& failure) {
        throw std::runtime_error(std::string("credentials store: ") + failure.what());
    }
}

// The secret is kept in the clear, so a file we create is readable by its owner alone.
void create_private_file(const std::filesystem::path& file)
{
    int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        ::close(descriptor);
        return;
    }
    if (errno != EEXIST)
        throw std::runtime_error(
            "credentials store: could not create " + file.string() + ": " + std::strerror(errno));
}

timed_database open_store()
{
    std::filesystem::path file = license_database_file();
    std::filesystem::path folder = file.parent_path();
    if (!std::filesystem::exists(folder))
        std::filesystem::create_directory(folder);
    create_private_file(file);

    // A damaged file or a table replaced by a view that never ends must not hang the window.
    timed_database store = open_timed_database(file, SQLITE_OPEN_READWRITE);
    if (sqlite3_exec(store.get(), schema_statement, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw_database_error(store.get(), "could not prepare the table");
    return store;
}

// The first row's pair, read as text whatever types the table's columns were declared with.
std::optional<api_credentials> read_first_pair(sqlite3* database)
{
    statement_handle statement = prepare_statement(database,
        "SELECT id, CAST(api_key AS TEXT), CAST(api_secret AS TEXT) FROM api_credentials "
        "ORDER BY id LIMIT 1");
    int step = sqlite3_step(statement.get());
    if (step == SQLITE_ROW) {
        return api_credentials {
            .api_key = read_text_column(statement.get(), 1),
            .api_secret = read_text_column(statement.get(), 2),
        };
    }
    if (step != SQLITE_DONE)
        throw_database_error(database, "could not read the stored credentials");
    return std::nullopt;
}

}

std::optional<api_credentials> load_stored_credentials()
{
    return naming_the_store([] {
        timed_database database = open_store();
        return read_first_pair(database.get());
    });
}

void replace_api_credentials(const std::string& api_key, const std::string& api_secret)
{
    naming_the_store([&] {
        timed_database database = open_store();
        // Closing the handle before COMMIT rolls the transaction back, so a failure keeps the old
        // pair.
        execute(database.get(), "BEGIN IMMEDIATE");
        execute(database.get(), "DELETE FROM api_credentials");
        statement_handle insert = prepare_statement(
            database.get(), "INSERT INTO api_credentials (api_key, api_secret) VALUES (?,?)");
        bind_text(database.get(), insert.get(), 1, api_key);
        bind_text(database.get(), insert.get(), 2, api_secret);
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            throw_database_error(database.get(), "could not store the credentials");
        insert.reset();
        // A column declared with another type than text may have turned the pair into something
        // else, such as a key of digits into a rounded number; that is a failure, not a saved key.
        std::optional<api_credentials> stored = read_first_pair(database.get());
        if (!stored || stored->api_key != api_key || stored->api_secret != api_secret)
            throw std::runtime_error(
                "credentials store: the stored pair does not read back as typed; "
                "the table's columns may not be text");
        execute(database.get(), "COMMIT");
    });
}
