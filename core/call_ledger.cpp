#include "core/call_ledger.h"

#include "core/c_handles.h"
#include "core/sha256.h"
#include "core/sqlite_files.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <stdexcept>

namespace {

constexpr auto entries_kept_for = std::chrono::hours(24);
constexpr auto budget_window = std::chrono::hours(1);
// An entry later than this past now was made while the clock was ahead. It counts as made now,
// so that a clock put right blocks the key for an hour at most, not until the clock catches up.
constexpr auto future_slack = std::chrono::minutes(2);

constexpr const char* table_statement
    = "CREATE TABLE IF NOT EXISTS flickr_calls (key_hash TEXT NOT NULL, called_at_ms INTEGER "
      "NOT NULL)";
constexpr const char* index_statement
    = "CREATE INDEX IF NOT EXISTS flickr_calls_by_key ON flickr_calls (key_hash, called_at_ms)";
// A running job's worst case, less the calls it has written since. A job that was killed
// leaves its row behind, so a row not renewed for an hour no longer counts.
constexpr const char* reservations_statement
    = "CREATE TABLE IF NOT EXISTS flickr_reservations (key_hash TEXT NOT NULL, calls INTEGER "
      "NOT NULL, renewed_at_ms INTEGER NOT NULL)";

// What this process sent and could not write, by database file and key: the process outlives
// its jobs, and its next job writes these or at least counts them.
struct unwritten_calls {
    std::vector<call_clock::time_point> calls;
    std::vector<long long> reservations;
};

std::map<std::pair<std::string, std::string>, unwritten_calls>& unwritten_in_process()
{
    static std::map<std::pair<std::string, std::string>, unwritten_calls> kept;
    return kept;
}

std::pair<std::string, std::string> name_ledger(const call_ledger& ledger)
{
    return { ledger.database_file.string(), ledger.key_hash };
}

// The credentials store has made the file, readable by its owner alone; the ledger never
// creates it, so that it can't leave one with looser permissions. A reader makes no table, so
// that a file it may not write can still be read.
database_handle open_ledger_database(const std::filesystem::path& file, bool for_writing)
{
    database_handle database
        = open_database_file(file, for_writing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    if (for_writing) {
        execute(database.get(), table_statement);
        execute(database.get(), index_statement);
        execute(database.get(), reservations_statement);
    }
    return database;
}

void step_to_done(sqlite3* database, sqlite3_stmt* statement, const char* what)
{
    if (sqlite3_step(statement) != SQLITE_DONE)
        throw_database_error(database, what);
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

// Closing the handle before COMMIT rolls the work back, so that it is done whole or not at all.
// IMMEDIATE takes the write lock at once, where the busy timeout can wait for it, and holds it
// while the work reads, so that no other copy writes in between.
template <typename Work> void run_in_transaction(const call_ledger& ledger, Work&& work)
{
    database_handle database = open_ledger_database(ledger.database_file, true);
    execute(database.get(), "BEGIN IMMEDIATE");
    work(database.get());
    execute(database.get(), "COMMIT");
}

void insert_calls(sqlite3* database, const call_ledger& ledger)
{
    statement_handle insert = prepare_statement(
        database, "INSERT INTO flickr_calls (key_hash, called_at_ms) VALUES (?, ?)");
    for (call_clock::time_point when : ledger.pending) {
        sqlite3_reset(insert.get());
        sqlite3_bind_text(insert.get(), 1, ledger.key_hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.get(), 2, to_milliseconds(when));
        step_to_done(database, insert.get(), "could not note the calls");
    }
}

void release_reservations(sqlite3* database, const std::vector<long long>& reservations)
{
    statement_handle release
        = prepare_statement(database, "DELETE FROM flickr_reservations WHERE rowid = ?");
    for (long long reservation : reservations) {
        sqlite3_reset(release.get());
        sqlite3_bind_int64(release.get(), 1, reservation);
        step_to_done(database, release.get(), "could not release a reservation");
    }
}

// The reservation gives way to the calls just written, and is renewed by them.
void shrink_reservation(
    sqlite3* database, long long reservation, std::size_t calls_written, call_clock::time_point now)
{
    statement_handle shrink = prepare_statement(database,
        "UPDATE flickr_reservations SET calls = MAX(calls - ?, 0), renewed_at_ms = ? "
        "WHERE rowid = ?");
    sqlite3_bind_int64(shrink.get(), 1, static_cast<long long>(calls_written));
    sqlite3_bind_int64(shrink.get(), 2, to_milliseconds(now));
    sqlite3_bind_int64(shrink.get(), 3, reservation);
    step_to_done(database, shrink.get(), "could not update the reservation");
}

long long insert_reservation(
    sqlite3* database, const call_ledger& ledger, std::size_t calls, call_clock::time_point now)
{
    statement_handle insert = prepare_statement(database,
        "INSERT INTO flickr_reservations (key_hash, calls, renewed_at_ms) VALUES (?, ?, ?)");
    sqlite3_bind_text(insert.get(), 1, ledger.key_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 2, static_cast<long long>(calls));
    sqlite3_bind_int64(insert.get(), 3, to_milliseconds(now));
    step_to_done(database, insert.get(), "could not reserve the job's calls");
    return sqlite3_last_insert_rowid(database);
}

void run_with_time(sqlite3* database, const char* sql, long long milliseconds, const char* what)
{
    statement_handle statement = prepare_statement(database, sql);
    sqlite3_bind_int64(statement.get(), 1, milliseconds);
    step_to_done(database, statement.get(), what);
}

// Entries from a clock that was ahead become entries of now, and age out within the hour.
void bring_future_entries_to_now(sqlite3* database, call_clock::time_point now)
{
    const long long now_ms = to_milliseconds(now);
    const long long latest = to_milliseconds(now + future_slack);
    for (const char* sql : { "UPDATE flickr_calls SET called_at_ms = ?1 WHERE called_at_ms > ?2",
             "UPDATE flickr_reservations SET renewed_at_ms = ?1 WHERE renewed_at_ms > ?2" }) {
        statement_handle statement = prepare_statement(database, sql);
        sqlite3_bind_int64(statement.get(), 1, now_ms);
        sqlite3_bind_int64(statement.get(), 2, latest);
        step_to_done(database, statement.get(), "could not correct entries from the future");
    }
}

void drop_old_entries(sqlite3* database, call_clock::time_point now)
{
    run_with_time(database, "DELETE FROM flickr_calls WHERE called_at_ms < ?",
        to_milliseconds(now - entries_kept_for), "could not drop the old calls");
    run_with_time(database, "DELETE FROM flickr_reservations WHERE renewed_at_ms <= ?",
        to_milliseconds(now - budget_window), "could not drop the old reservations");
}

// Every write tidies the ledger as well.
void tidy_ledger(sqlite3* database, call_clock::time_point now)
{
    bring_future_entries_to_now(database, now);
    drop_old_entries(database, now);
}

std::vector<call_clock::time_point> select_recent_calls(
    sqlite3* database, const std::string& key_hash, call_clock::time_point now)
{
    statement_handle select = prepare_statement(database,
        "SELECT MIN(called_at_ms, ?2) AS at FROM flickr_calls WHERE key_hash = ?1 AND "
        "called_at_ms > ?3 ORDER BY at");
    sqlite3_bind_text(select.get(), 1, key_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(select.get(), 2, to_milliseconds(now));
    sqlite3_bind_int64(select.get(), 3, to_milliseconds(now - budget_window));
    std::vector<call_clock::time_point> times;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW)
        times.push_back(from_milliseconds(sqlite3_column_int64(select.get(), 0)));
    if (step != SQLITE_DONE)
        throw_database_error(database, "could not read the calls");
    return times;
}

// The calls that other running jobs of the key still hold reserved.
std::size_t sum_reservations(
    sqlite3* database, const call_ledger& ledger, call_clock::time_point now)
{
    statement_handle select = prepare_statement(database,
        "SELECT TOTAL(calls) FROM flickr_reservations WHERE key_hash = ? AND renewed_at_ms > ? "
        "AND rowid != ?");
    sqlite3_bind_text(select.get(), 1, ledger.key_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(select.get(), 2, to_milliseconds(now - budget_window));
    sqlite3_bind_int64(select.get(), 3, ledger.reservation);
    if (sqlite3_step(select.get()) != SQLITE_ROW)
        throw_database_error(database, "could not read the reservations");
    return static_cast<std::size_t>(sqlite3_column_double(select.get(), 0));
}

// Adds this process's calls of the hour that the ledger does not hold, times after now as now.
void add_own_calls(std::vector<call_clock::time_point>& recent,
    const std::vector<call_clock::time_point>& own, call_clock::time_point now)
{
    for (call_clock::time_point when : own)
        if (when > now - budget_window)
            recent.push_back(std::min(when, now));
    std::sort(recent.begin(), recent.end());
}

// The budget when the ledger could not take the reservation: what it still lets be read, and
// this process's own calls that it does not hold.
call_budget weigh_unguarded_budget(
    const call_ledger& ledger, std::size_t calls_needed, call_clock::time_point now)
{
    std::vector<call_clock::time_point> recent;
    std::size_t reserved = 0;
    try {
        database_handle database = open_ledger_database(ledger.database_file, false);
        recent = select_recent_calls(database.get(), ledger.key_hash, now);
        reserved = sum_reservations(database.get(), ledger, now);
    } catch (const std::exception&) {
        // What can't be read can't be weighed; this process's own calls still are.
    }
    add_own_calls(recent, ledger.pending, now);
    call_budget budget = weigh_call_budget(recent, calls_needed, now, reserved);
    budget.guarded = false;
    return budget;
}

// The calls of the hour after a job, this process's unwritten ones among them.
call_count count_calls_after_job(const call_ledger& ledger, const unwritten_calls* unwritten)
{
    const call_clock::time_point now = ledger.read_clock();
    call_count count;
    count.calls_unwritten = unwritten ? unwritten->calls.size() : 0;
    try {
        database_handle database = open_ledger_database(ledger.database_file, false);
        std::vector<call_clock::time_point> recent
            = select_recent_calls(database.get(), ledger.key_hash, now);
        if (unwritten)
            add_own_calls(recent, unwritten->calls, now);
        count.calls_last_hour = recent.size();
    } catch (const std::exception&) {
        count.calls_last_hour = std::nullopt;
    }
    return count;
}

}

std::string hash_api_key(const std::string& api_key) { return hash_sha256(api_key); }

call_ledger open_call_ledger(const std::string& api_key, clock_reader read_clock)
{
    call_ledger ledger {
        .database_file = license_database_file(),
        .key_hash = hash_api_key(api_key),
        .read_clock = std::move(read_clock),
        .pending = {},
        .reservation = 0,
        .unreleased = {},
        .failure = {},
    };
    auto kept = unwritten_in_process().find(name_ledger(ledger));
    if (kept != unwritten_in_process().end()) {
        ledger.pending = std::move(kept->second.calls);
        ledger.unreleased = std::move(kept->second.reservations);
        unwritten_in_process().erase(kept);
    }
    return ledger;
}

call_budget reserve_call_budget(call_ledger& ledger, std::size_t calls_needed)
{
    const call_clock::time_point now = ledger.read_clock();
    try {
        call_budget budget;
        long long reservation = 0;
        run_in_transaction(ledger, [&](sqlite3* database) {
            insert_calls(database, ledger);
            release_reservations(database, ledger.unreleased);
            tidy_ledger(database, now);
            budget = weigh_call_budget(select_recent_calls(database, ledger.key_hash, now),
                calls_needed, now, sum_reservations(database, ledger, now));
            if (budget.fits)
                reservation = insert_reservation(database, ledger, calls_needed, now);
        });
        ledger.pending.clear();
        ledger.unreleased.clear();
        ledger.reservation = reservation;
        ledger.failure.clear();
        return budget;
    } catch (const std::exception& failure) {
        ledger.failure = failure.what();
        return weigh_unguarded_budget(ledger, calls_needed, now);
    }
}

void note_call(call_ledger& ledger, call_clock::time_point when)
{
    ledger.pending.push_back(when);
    if (ledger.pending.size() >= calls_per_batch)
        write_pending_calls(ledger, when);
}

// The ledger's failures end here: a job must run without it. Calls not written stay pending,
// and the ledger is left alone for the rest of the job, so that a locked file holds the job up
// once at most; the job's end tries again.
void write_pending_calls(call_ledger& ledger, call_clock::time_point now)
{
    if (ledger.pending.empty() || !ledger.failure.empty())
        return;
    try {
        run_in_transaction(ledger, [&](sqlite3* database) {
            insert_calls(database, ledger);
            if (ledger.reservation != 0)
                shrink_reservation(database, ledger.reservation, ledger.pending.size(), now);
            tidy_ledger(database, now);
        });
        ledger.pending.clear();
    } catch (const std::exception& failure) {
        ledger.failure = failure.what();
    }
}

call_count close_call_ledger(call_ledger& ledger)
{
    const call_clock::time_point now = ledger.read_clock();
    std::vector<long long> releasing = std::move(ledger.unreleased);
    if (ledger.reservation != 0)
        releasing.push_back(ledger.reservation);
    ledger.unreleased.clear();
    ledger.reservation = 0;
    try {
        run_in_transaction(ledger, [&](sqlite3* database) {
            insert_calls(database, ledger);
            release_reservations(database, releasing);
            tidy_ledger(database, now);
        });
        ledger.pending.clear();
        return count_calls_after_job(ledger, nullptr);
    } catch (const std::exception& failure) {
        ledger.failure = failure.what();
    }
    unwritten_calls& kept = unwritten_in_process()[name_ledger(ledger)];
    // As in the ledger, a call older than a day is no longer worth keeping.
    std::erase_if(ledger.pending,
        [now](call_clock::time_point when) { return when < now - entries_kept_for; });
    kept.calls.insert(kept.calls.end(), ledger.pending.begin(), ledger.pending.end());
    kept.reservations.insert(kept.reservations.end(), releasing.begin(), releasing.end());
    ledger.pending.clear();
    return count_calls_after_job(ledger, &kept);
}

std::optional<std::vector<call_clock::time_point>> read_recent_calls(
    call_ledger& ledger, call_clock::time_point now)
{
    if (!ledger.failure.empty())
        return std::nullopt;
    try {
        database_handle database = open_ledger_database(ledger.database_file, true);
        return select_recent_calls(database.get(), ledger.key_hash, now);
    } catch (const std::exception& failure) {
        ledger.failure = failure.what();
        return std::nullopt;
    }
}

call_count count_recent_calls(const std::string& api_key)
{
    call_ledger ledger = open_call_ledger(api_key);
    call_count count;
    count.calls_unwritten = ledger.pending.size();
    if (const auto recent = read_recent_calls(ledger, ledger.read_clock()))
        count.calls_last_hour = recent->size();
    return count;
}

std::size_t count_worst_case_calls(photo_count count)
{
    return count_pages_needed(count) + 2 * count.photos;
}

call_budget weigh_call_budget(const std::vector<call_clock::time_point>& recent,
    std::size_t calls_needed, call_clock::time_point now, std::size_t calls_reserved)
{
    call_budget budget;
    budget.calls_last_hour = recent.size();
    budget.calls_reserved = calls_reserved;
    budget.calls_needed = calls_needed;
    budget.weighed_at = now;
    const std::size_t taken = recent.size() + calls_reserved;
    const std::size_t left = taken < calls_allowed_per_hour ? calls_allowed_per_hour - taken : 0;
    budget.photos_that_fit = std::min(left > 0 ? (left - 1) / 2 : 0, most_results_per_page);
    budget.fits = taken + calls_needed <= calls_allowed_per_hour;
    budget.fits_at = now;
    if (budget.fits)
        return budget;
    // The job fits once so many of the hour's calls have aged out that the rest and the job's
    // own stay within the limit. A reservation may be spent at any moment, so it counts as calls
    // made now, after every call already made.
    const std::size_t may_stay
        = calls_needed < calls_allowed_per_hour ? calls_allowed_per_hour - calls_needed : 0;
    const std::size_t must_age_out = taken > may_stay ? taken - may_stay : 0;
    if (must_age_out > recent.size())
        budget.fits_at = now + budget_window;
    else if (must_age_out > 0)
        budget.fits_at = std::min(recent[must_age_out - 1], now) + budget_window;
    return budget;
}
