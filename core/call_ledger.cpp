#include "core/call_ledger.h"

#include "core/c_handles.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

// The same wait as the credentials store's: another copy of the program holds its lock for the
// few milliseconds of one batch.
constexpr int busy_timeout_ms = 5000;
constexpr auto entries_kept_for = std::chrono::hours(24);
constexpr auto budget_window = std::chrono::hours(1);

constexpr const char* table_statement
    = "CREATE TABLE IF NOT EXISTS flickr_calls (key_hash TEXT NOT NULL, called_at_ms INTEGER "
      "NOT NULL)";
constexpr const char* index_statement
    = "CREATE INDEX IF NOT EXISTS flickr_calls_by_key ON flickr_calls (key_hash, called_at_ms)";

[[noreturn]] void throw_database_error(sqlite3* database, const std::string& what)
{
    throw std::runtime_error(what + ": " + sqlite3_errmsg(database));
}

void execute(sqlite3* database, const char* sql)
{
    if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not run \"") + sql + "\"");
}

// The credentials store has made the file, readable by its owner alone; the ledger never
// creates it, so that it can't leave one with looser permissions.
database_handle open_ledger_database(const std::filesystem::path& file)
{
    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    database_handle database(raw);
    if (result != SQLITE_OK)
        throw_database_error(raw, "could not open " + file.string());
    sqlite3_busy_timeout(database.get(), busy_timeout_ms);
    execute(database.get(), table_statement);
    execute(database.get(), index_statement);
    return database;
}

statement_handle prepare_statement(sqlite3* database, const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw_database_error(database, std::string("could not prepare \"") + sql + "\"");
    return statement_handle(raw);
}

long long to_milliseconds(call_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

call_clock::time_point from_milliseconds(long long milliseconds)
{
    return call_clock::time_point(
        std::chrono::duration_cast<call_clock::duration>(std::chrono::milliseconds(milliseconds)));
}

void insert_calls(sqlite3* database, const call_ledger& ledger)
{
    statement_handle insert = prepare_statement(
        database, "INSERT INTO flickr_calls (key_hash, called_at_ms) VALUES (?, ?)");
    for (call_clock::time_point when : ledger.pending) {
        sqlite3_reset(insert.get());
        sqlite3_bind_text(insert.get(), 1, ledger.key_hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.get(), 2, to_milliseconds(when));
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            throw_database_error(database, "could not note the calls");
    }
}

void drop_old_entries(sqlite3* database, call_clock::time_point now)
{
    statement_handle prune
        = prepare_statement(database, "DELETE FROM flickr_calls WHERE called_at_ms < ?");
    sqlite3_bind_int64(prune.get(), 1, to_milliseconds(now - entries_kept_for));
    if (sqlite3_step(prune.get()) != SQLITE_DONE)
        throw_database_error(database, "could not drop the old calls");
}

void write_batch(const call_ledger& ledger, call_clock::time_point now)
{
    database_handle database = open_ledger_database(ledger.database_file);
    // Closing the handle before COMMIT rolls the batch back, so a batch is noted whole or not
    // at all. IMMEDIATE takes the write lock at once, where the busy timeout can wait for it.
    execute(database.get(), "BEGIN IMMEDIATE");
    insert_calls(database.get(), ledger);
    drop_old_entries(database.get(), now);
    execute(database.get(), "COMMIT");
}

std::vector<call_clock::time_point> select_recent_calls(
    const call_ledger& ledger, call_clock::time_point now)
{
    database_handle database = open_ledger_database(ledger.database_file);
    statement_handle select = prepare_statement(database.get(),
        "SELECT called_at_ms FROM flickr_calls WHERE key_hash = ? AND called_at_ms > ? "
        "ORDER BY called_at_ms");
    sqlite3_bind_text(select.get(), 1, ledger.key_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(select.get(), 2, to_milliseconds(now - budget_window));
    std::vector<call_clock::time_point> times;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW)
        times.push_back(from_milliseconds(sqlite3_column_int64(select.get(), 0)));
    if (step != SQLITE_DONE)
        throw_database_error(database.get(), "could not read the calls");
    return times;
}

}

std::string hash_api_key(const std::string& api_key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, digest_deleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1
        || EVP_DigestUpdate(context.get(), api_key.data(), api_key.size()) != 1
        || EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw std::runtime_error("could not hash the API key");
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int index = 0; index < length; ++index) {
        hex += hex_digits[digest[index] >> 4];
        hex += hex_digits[digest[index] & 0xf];
    }
    return hex;
}

call_ledger open_call_ledger(const std::string& api_key)
{
    return call_ledger {
        .database_file = std::filesystem::current_path() / "db" / "license.db",
        .key_hash = hash_api_key(api_key),
        .pending = {},
        .failure = {},
    };
}

void note_call(call_ledger& ledger, call_clock::time_point when)
{
    ledger.pending.push_back(when);
    if (ledger.pending.size() >= calls_per_batch)
        write_pending_calls(ledger, when);
}

// The ledger's failures end here: a job must run without it. Calls not written stay pending,
// and the ledger is left alone for the rest of the job, so that a locked file holds the job up
// once at most.
void write_pending_calls(call_ledger& ledger, call_clock::time_point now)
{
    if (ledger.pending.empty() || !ledger.failure.empty())
        return;
    try {
        write_batch(ledger, now);
        ledger.pending.clear();
    } catch (const std::exception& failure) {
        ledger.failure = failure.what();
    }
}

std::optional<std::vector<call_clock::time_point>> read_recent_calls(
    call_ledger& ledger, call_clock::time_point now)
{
    if (!ledger.failure.empty())
        return std::nullopt;
    try {
        return select_recent_calls(ledger, now);
    } catch (const std::exception& failure) {
        ledger.failure = failure.what();
        return std::nullopt;
    }
}

std::size_t count_worst_case_calls(const std::string& per_page_text)
{
    std::size_t results = most_results_per_search;
    const bool digits_only = !per_page_text.empty()
        && std::all_of(per_page_text.begin(), per_page_text.end(),
            [](char c) { return c >= '0' && c <= '9'; });
    if (digits_only) {
        std::size_t first = per_page_text.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "" : per_page_text.substr(first);
        // Longer texts are past 500 anyway, and would overflow.
        if (!digits.empty() && digits.size() <= 3 && std::stoul(digits) <= most_results_per_search)
            results = std::stoul(digits);
    }
    return 1 + 2 * results;
}

call_budget weigh_call_budget(const std::vector<call_clock::time_point>& recent,
    std::size_t calls_needed, call_clock::time_point now)
{
    call_budget budget;
    budget.calls_last_hour = recent.size();
    budget.calls_needed = calls_needed;
    const std::size_t left
        = recent.size() < calls_allowed_per_hour ? calls_allowed_per_hour - recent.size() : 0;
    budget.photos_that_fit = std::min(left > 0 ? (left - 1) / 2 : 0, most_results_per_search);
    budget.fits = recent.size() + calls_needed <= calls_allowed_per_hour;
    budget.fits_at = now;
    if (budget.fits)
        return budget;
    // The job fits once so many of the hour's calls have aged out that the rest and the job's
    // own stay within the limit.
    const std::size_t may_stay
        = calls_needed < calls_allowed_per_hour ? calls_allowed_per_hour - calls_needed : 0;
    const std::size_t must_age_out = recent.size() > may_stay ? recent.size() - may_stay : 0;
    if (must_age_out > 0)
        budget.fits_at = recent[must_age_out - 1] + budget_window;
    return budget;
}
