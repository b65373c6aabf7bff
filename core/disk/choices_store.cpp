/*
 * Keeps the search choices as rows of name and value text in the search_choices table of the
 * license database. One list pairs each stored name with a writer and a reader, and both saving
 * and loading walk it, so the two directions stay in step. Saving turns the choices into rows and
 * replaces them in one transaction. Loading fetches the rows and lays them over the defaults,
 * setting aside those whose value its reader refuses.
 */
#include "core/disk/choices_store.h"

#include "core/platform/c_handles.h"
#include "core/platform/sqlite_files.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr const char* schema_statement
    = "CREATE TABLE IF NOT EXISTS search_choices (name TEXT PRIMARY KEY, value TEXT)";

// An absent date becomes an empty string, which read_date turns back into an open end.
std::string write_date(const std::optional<std::chrono::year_month_day>& date)
{
    return date ? format_iso_date(*date) : std::string();
}

// An empty value is an open end; anything else must be a date.
bool read_date(const std::string& value, std::optional<std::chrono::year_month_day>& date)
{
    if (value.empty()) {
        date.reset();
        return true;
    }
    // A failed parse also clears the date, so a refused value leaves that end open.
    date = parse_iso_date(value);
    return date.has_value();
}

// Makes a reader for a field that sits directly in remembered_choices. The lambda copies both
// pointers, so it outlives this call, and the field is written only when the parser knows the
// value.
template <typename value_type>
std::function<bool(const std::string&, remembered_choices&)> read_named(
    std::optional<value_type> (*read)(std::string_view), value_type remembered_choices::*member)
{
    return [read, member](const std::string& value, remembered_choices& choices) {
        const std::optional<value_type> known = read(value);
        if (known)
            choices.*member = *known;
        return known.has_value();
    };
}

// The same for a field inside options, which needs its own template because a pointer to a member
// of search_options can't be applied to remembered_choices itself.
template <typename value_type>
std::function<bool(const std::string&, remembered_choices&)> read_option(
    std::optional<value_type> (*read)(std::string_view), value_type search_options::*member)
{
    return [read, member](const std::string& value, remembered_choices& choices) {
        const std::optional<value_type> known = read(value);
        if (known)
            choices.options.*member = *known;
        return known.has_value();
    };
}

// Two member pointers are followed in turn: with uploaded and from, the lambda fills
// choices.options.uploaded.from.
std::function<bool(const std::string&, remembered_choices&)> read_range_end(
    date_range search_options::*range, std::optional<std::chrono::year_month_day> date_range::*end)
{
    return [range, end](const std::string& value, remembered_choices& choices) {
        return read_date(value, choices.options.*range.*end);
    };
}

// Takes exactly the two words that the photos_only entry writes; "ON", "1" or an empty value gives
// nothing, and the row counts as dropped.
std::optional<bool> read_switch(std::string_view value)
{
    if (value == "on")
        return true;
    if (value == "off")
        return false;
    return std::nullopt;
}

// Each stored name and how its value is written and read; a reader returns false for a value it
// doesn't know, which leaves the choice at its default.
struct choice_column {
    const char* name;
    std::function<std::string(const remembered_choices&)> write;
    std::function<bool(const std::string&, remembered_choices&)> read;
};

// Built once, on the first call, and shared from then on. The names are what the rows are found
// by, so renaming one makes rows saved under the old name pass unread.
const std::vector<choice_column>& list_choice_columns()
{
    static const std::vector<choice_column> columns {
        { "licences", [](const auto& c) { return std::string(name_licence_choice(c.licences)); },
            read_named(read_licence_choice, &remembered_choices::licences) },
        { "size", [](const auto& c) { return std::string(name_image_size(c.size)); },
            read_named(read_image_size, &remembered_choices::size) },
        { "tags", [](const auto& c) { return c.options.tags; },
            [](const std::string& value, remembered_choices& c) {
                // No text is refused here, so a tags row is never dropped.
                c.options.tags = value;
                return true;
            } },
        { "tag_mode", [](const auto& c) { return std::string(name_tag_match(c.options.tag_mode)); },
            read_option(read_tag_match, &search_options::tag_mode) },
        { "uploaded_from", [](const auto& c) { return write_date(c.options.uploaded.from); },
            read_range_end(&search_options::uploaded, &date_range::from) },
        { "uploaded_to", [](const auto& c) { return write_date(c.options.uploaded.to); },
            read_range_end(&search_options::uploaded, &date_range::to) },
        { "taken_from", [](const auto& c) { return write_date(c.options.taken.from); },
            read_range_end(&search_options::taken, &date_range::from) },
        { "taken_to", [](const auto& c) { return write_date(c.options.taken.to); },
            read_range_end(&search_options::taken, &date_range::to) },
        { "order", [](const auto& c) { return std::string(name_search_order(c.options.order)); },
            read_option(read_search_order, &search_options::order) },
        { "photos_only",
            [](const auto& c) { return std::string(c.options.photos_only ? "on" : "off"); },
            read_option(read_switch, &search_options::photos_only) },
        { "credits",
            [](const auto& c) { return std::string(name_credit_source(c.options.credits)); },
            read_option(read_credit_source, &search_options::credits) },
    };
    return columns;
}

// The file holds the key's secret too, so a file made here is readable by its owner alone.
database_handle open_choices_file(const std::filesystem::path& file)
{
    std::filesystem::create_directories(file.parent_path());
    // Without O_EXCL or O_TRUNC an existing file opens as it is; the mode 0600 applies only when
    // this call creates it.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw std::runtime_error("could not open " + file.string() + ": " + std::strerror(errno));
    ::close(descriptor);
    database_handle database = open_database_file(file, SQLITE_OPEN_READWRITE);
    execute(database.get(), schema_statement);
    return database;
}

}

// The rows that keep the choices, one a choice, every choice named.
static std::vector<stored_choice> list_stored_choices(const remembered_choices& choices)
{
    std::vector<stored_choice> rows;
    for (const choice_column& column : list_choice_columns())
        rows.push_back({ column.name, column.write(choices) });
    return rows;
}

// Starts from the defaults, so a choice without a row keeps its own. A reader runs only when the
// names match: a "size" row with an unknown value leaves px500 and lands in dropped, while a row
// whose name no column has goes nowhere. If a name comes twice, the later row is applied over the
// earlier one.
read_choices read_stored_choices(const std::vector<stored_choice>& rows)
{
    read_choices read;
    for (const stored_choice& row : rows)
        for (const choice_column& column : list_choice_columns())
            if (row.name == column.name && !column.read(row.value, read.choices))
                read.dropped.push_back(row);
    return read;
}

void save_remembered_choices(const remembered_choices& choices)
{
    database_handle database = open_choices_file(license_database_file());
    // IMMEDIATE takes the write lock here, so a clash with another writer shows before a row has
    // changed.
    execute(database.get(), "BEGIN IMMEDIATE");
    // A delete and an insert rather than an upsert, so that a table made by hand without a key
    // on the name takes the rows as well.
    statement_handle remove
        = prepare_statement(database.get(), "DELETE FROM search_choices WHERE name = ?");
    // Both statements are prepared once and run again for each choice.
    statement_handle insert = prepare_statement(
        database.get(), "INSERT INTO search_choices (name, value) VALUES (?, ?)");
    for (const stored_choice& row : list_stored_choices(choices)) {
        bind_text(database.get(), remove.get(), 1, row.name);
        bind_text(database.get(), insert.get(), 1, row.name);
        bind_text(database.get(), insert.get(), 2, row.value);
        // The delete must run first, since the old row would clash with the insert on the primary
        // key; if it fails, the insert is not tried. A delete that matches no row still ends in
        // SQLITE_DONE, so a first save passes too.
        if (sqlite3_step(remove.get()) != SQLITE_DONE || sqlite3_step(insert.get()) != SQLITE_DONE)
            throw_database_error(database.get(), "could not store the search choices");
        // A statement that has been stepped must be reset before it takes new values, or the next
        // round's binds would fail.
        sqlite3_reset(remove.get());
        sqlite3_reset(insert.get());
    }
    // Both statements are released before COMMIT, so neither is still open on the connection when
    // the transaction ends.
    remove.reset();
    insert.reset();
    execute(database.get(), "COMMIT");
}

// A missing file gives the defaults and is not created. An existing one goes through
// open_choices_file, which adds the table if need be, so the select also works on a file that has
// never held choices.
read_choices load_remembered_choices()
{
    const std::filesystem::path file = license_database_file();
    if (!std::filesystem::exists(file))
        return {};
    database_handle database = open_choices_file(file);
    // The casts give text whatever types the columns were declared with. The rows come in no set
    // order, which matters only if a name is stored twice.
    statement_handle select = prepare_statement(
        database.get(), "SELECT CAST(name AS TEXT), CAST(value AS TEXT) FROM search_choices");
    std::vector<stored_choice> rows;
    // Declared outside the loop so that its last value can tell the end of the rows from a failed
    // read.
    int step = SQLITE_OK;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW)
        rows.push_back({ read_text_column(select.get(), 0), read_text_column(select.get(), 1) });
    if (step != SQLITE_DONE)
        throw_database_error(database.get(), "could not read the search choices");
    return read_stored_choices(rows);
}
