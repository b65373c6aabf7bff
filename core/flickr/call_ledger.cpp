#include "core/flickr/call_ledger.h"

#include "core/platform/c_handles.h"
#include "core/platform/sha256.h"
#include "core/platform/sqlite_files.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <stdexcept>

namespace {

constexpr auto entries_kept_for = std::chrono::hours(24);
constexpr long long entries_kept_for_ms
    = std::chrono::duration_cast<std::chrono::milliseconds>(entries_kept_for).count();
constexpr auto budget_window = std::chrono::hours(1);
// An entry later than this past now was made while the clock was ahead. It counts as made now,
// so that a clock put right blocks the key for an hour at most, not until the clock catches up.
constexpr auto future_slack = std::chrono::minutes(2);

constexpr const char* table_statement
    = "CREATE TABLE IF NOT EXISTS flickr_calls (key_hash TEXT NOT NULL, called_at_ms INTEGER "
      "NOT NULL)";
constexpr const char* index_statement
    = "CREATE INDEX IF NOT EXISTS flickr_calls_by_key ON flickr_calls (key_hash, called_at_ms)";
// Tidying reads the calls by time alone, whatever their key: the oldest, to drop them, and those
// from a clock that was ahead.
constexpr const char* time_index_statement
    = "CREATE INDEX IF NOT EXISTS flickr_calls_by_time ON flickr_calls (called_at_ms)";
// A running job's worst case, less the calls it has written since. The job holds its row's byte
// of db/running_jobs.lock while it runs, so that a row whose byte is free is a killed job's; a
// row of another kind, whose byte can't tell, no longer counts once it has not been renewed for
// an hour.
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
timed_database open_ledger_database(const std::filesystem::path& file, bool for_writing)
{
    timed_database database
        = open_timed_database(file, for_writing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    if (for_writing) {
        execute(database.get(), table_statement);
        execute(database.get(), index_statement);
        execute(database.get(), time_index_statement);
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
    timed_database database = open_ledger_database(ledger.database_file, true);
    execute(database.get(), "BEGIN IMMEDIATE");
    restart_deadline(database);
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

// Entries from a clock that was ahead become entries of now, and age out within the hour. So do
// reservations renewed at no time this program writes (text, nothing), which then lapse.
void bring_future_entries_to_now(sqlite3* database, call_clock::time_point now)
{
    const long long now_ms = to_milliseconds(now);
    const long long latest = to_milliseconds(now + future_slack);
    for (const char* sql : { "UPDATE flickr_calls SET called_at_ms = ?1 WHERE called_at_ms > ?2",
             "UPDATE flickr_reservations SET renewed_at_ms = ?1 WHERE renewed_at_ms > ?2 OR "
             "typeof(renewed_at_ms) NOT IN ('integer', 'real')" }) {
        statement_handle statement = prepare_statement(database, sql);
        sqlite3_bind_int64(statement.get(), 1, now_ms);
        sqlite3_bind_int64(statement.get(), 2, latest);
        step_to_done(database, statement.get(), "could not correct entries from the future");
    }
}

// The newest call before the latest stretch of more than a day with none, now ending the last
// one. A clock put more than a day ahead leaves such a stretch, and the calls just before it are
// then the latest ones that were made; nothing when there is no such stretch. Only a call more
// than a day old can start one, so only the calls about to be dropped are read, and the first
// call after them.
std::optional<long long> find_newest_call_before_gap(sqlite3* database, call_clock::time_point now)
{
    statement_handle select = prepare_statement(database,
        "SELECT MAX(called_at_ms) FROM (SELECT called_at_ms, LEAD(called_at_ms, 1, (SELECT "
        "COALESCE(MIN(called_at_ms), ?2) FROM flickr_calls WHERE called_at_ms >= ?3)) OVER (ORDER "
        "BY called_at_ms) AS next_ms FROM flickr_calls WHERE called_at_ms < ?3) WHERE next_ms - "
        "called_at_ms > ?1");
    sqlite3_bind_int64(select.get(), 1, entries_kept_for_ms);
    sqlite3_bind_int64(select.get(), 2, to_milliseconds(now));
    sqlite3_bind_int64(select.get(), 3, to_milliseconds(now - entries_kept_for + future_slack));
    if (sqlite3_step(select.get()) != SQLITE_ROW)
        throw_database_error(database, "could not read the calls");
    if (sqlite3_column_type(select.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(select.get(), 0);
}

// Calls older than a day go, but for the hour of calls before the latest day without any: should
// the clock that made that day go back, they are the last hour's by it.
void drop_old_entries(sqlite3* database, call_clock::time_point now)
{
    const long long window_ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(budget_window).count();
    const std::optional<long long> before_gap = find_newest_call_before_gap(database, now);
    statement_handle drop = prepare_statement(database,
        "DELETE FROM flickr_calls WHERE called_at_ms < ?1 AND NOT (called_at_ms > ?2 AND "
        "called_at_ms <= ?3)");
    sqlite3_bind_int64(drop.get(), 1, to_milliseconds(now - entries_kept_for));
    sqlite3_bind_int64(drop.get(), 2, before_gap ? *before_gap - window_ms : 0);
    sqlite3_bind_int64(drop.get(), 3, before_gap.value_or(0));
    step_to_done(database, drop.get(), "could not drop the old calls");
    run_with_time(database, "DELETE FROM flickr_reservations WHERE renewed_at_ms <= ?",
        to_milliseconds(now - budget_window), "could not drop the old reservations");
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

// A reservation row as this program writes it: a whole number of calls that one job may make, and
// a row id whose byte in db/running_jobs.lock its job can hold (up to 2^40, far past any row id
// SQLite gives, and far within any offset a lock takes).
constexpr const char* well_formed_reservation
    = "typeof(calls) = 'integer' AND calls BETWEEN 0 AND ?9 AND rowid BETWEEN 1 AND 1099511627776";

// The calls that other running jobs of the key still hold reserved. A row of any other kind
// (negative, fractional, past what a job reserves, not a number) counts as the most a job
// reserves, never as less.
std::size_t sum_reservations(
    sqlite3* database, const call_ledger& ledger, call_clock::time_point now)
{
    const std::string sql = std::string("SELECT COALESCE(SUM(CASE WHEN ") + well_formed_reservation
        + " THEN calls ELSE ?9 END), 0) FROM flickr_reservations WHERE key_hash = ?1 AND "
          "renewed_at_ms > ?2 AND rowid != ?3";
    statement_handle select = prepare_statement(database, sql.c_str());
    sqlite3_bind_text(select.get(), 1, ledger.key_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(select.get(), 2, to_milliseconds(now - budget_window));
    sqlite3_bind_int64(select.get(), 3, ledger.reservation);
    sqlite3_bind_int64(select.get(), 9, static_cast<long long>(most_calls_reserved));
    if (sqlite3_step(select.get()) != SQLITE_ROW)
        throw_database_error(database, "could not read the reservations");
    return static_cast<std::size_t>(std::max<long long>(sqlite3_column_int64(select.get(), 0), 0));
}

// Where each running job holds its reservation's byte, beside the ledger.
std::filesystem::path find_running_jobs_file(const call_ledger& ledger)
{
    return ledger.database_file.parent_path() / "running_jobs.lock";
}

// The file made readable by its owner alone, as the ledger's is; -1 when it can't be opened.
reservation_lock open_running_jobs_file(const call_ledger& ledger)
{
    reservation_lock file;
    file.descriptor
        = ::open(find_running_jobs_file(ledger).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return file;
}

struct flock describe_byte(long long reservation)
{
    struct flock byte = {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(reservation);
    byte.l_len = 1;
    return byte;
}

// The lock belongs to the open file, not to the process, so that two ledgers of one process
// tell each other's jobs apart as two processes do; it goes when the descriptor is closed,
// however the process ends.
reservation_lock hold_reservation(const call_ledger& ledger, long long reservation)
{
    reservation_lock held = open_running_jobs_file(ledger);
    struct flock byte = describe_byte(reservation);
    if (held.descriptor < 0 || ::fcntl(held.descriptor, F_OFD_SETLK, &byte) != 0)
        throw std::runtime_error("could not lock the job's reservation in "
            + find_running_jobs_file(ledger).string() + ": " + std::strerror(errno));
    return held;
}

// True also when it can't be told.
bool is_reservation_held(const reservation_lock& tester, long long reservation)
{
    struct flock byte = describe_byte(reservation);
    if (tester.descriptor < 0 || ::fcntl(tester.descriptor, F_OFD_GETLK, &byte) != 0)
        return true;
    return byte.l_type != F_UNLCK;
}

struct dead_reservation {
    long long row = 0;
    std::string key_hash;
    long long calls = 0;
};

std::vector<dead_reservation> find_dead_reservations(sqlite3* database, const call_ledger& ledger)
{
    const reservation_lock tester = open_running_jobs_file(ledger);
    const std::string sql = std::string("SELECT rowid, CAST(key_hash AS TEXT), calls FROM "
                                        "flickr_reservations WHERE rowid != ?1 AND ")
        + well_formed_reservation;
    statement_handle select = prepare_statement(database, sql.c_str());
    sqlite3_bind_int64(select.get(), 1, ledger.reservation);
    sqlite3_bind_int64(select.get(), 9, static_cast<long long>(most_calls_reserved));
    std::vector<dead_reservation> dead;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        const long long row = sqlite3_column_int64(select.get(), 0);
        const auto* key_hash = sqlite3_column_text(select.get(), 1);
        if (!is_reservation_held(tester, row))
            dead.push_back({ row, key_hash ? reinterpret_cast<const char*>(key_hash) : "",
                sqlite3_column_int64(select.get(), 2) });
    }
    if (step != SQLITE_DONE)
        throw_database_error(database, "could not read the reservations");
    return dead;
}

// A killed job's reservation goes as soon as its byte is free. The calls it sent after its last
// batch were never written: as many as one batch less one, or what it still had reserved when
// that is fewer, count as made now.
void release_dead_reservations(
    sqlite3* database, const call_ledger& ledger, call_clock::time_point now)
{
    statement_handle insert = prepare_statement(
        database, "INSERT INTO flickr_calls (key_hash, called_at_ms) VALUES (?, ?)");
    std::vector<long long> rows;
    for (const dead_reservation& dead : find_dead_reservations(database, ledger)) {
        const long long unwritten
            = std::min(dead.calls, static_cast<long long>(calls_per_batch) - 1);
        for (long long call = 0; call < unwritten; ++call) {
            sqlite3_reset(insert.get());
            sqlite3_bind_text(insert.get(), 1, dead.key_hash.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert.get(), 2, to_milliseconds(now));
            step_to_done(database, insert.get(), "could not note a killed job's calls");
        }
        rows.push_back(dead.row);
    }
    release_reservations(database, rows);
}

// Every write tidies the ledger as well.
void tidy_ledger(sqlite3* database, const call_ledger& ledger, call_clock::time_point now)
{
    bring_future_entries_to_now(database, now);
    drop_old_entries(database, now);
    release_dead_reservations(database, ledger, now);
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
        timed_database database = open_ledger_database(ledger.database_file, false);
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
        timed_database database = open_ledger_database(ledger.database_file, false);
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

reservation_lock::reservation_lock(reservation_lock&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1))
{
}

reservation_lock& reservation_lock::operator=(reservation_lock&& other) noexcept
{
    std::swap(descriptor, other.descriptor);
    return *this;
}

reservation_lock::~reservation_lock()
{
    // Closing the descriptor releases the lock.
    if (descriptor >= 0)
        ::close(descriptor);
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
        .running = {},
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

namespace {

// The job can't start while another program holds the file: it could not be weighed beside the
// other copies' jobs, nor be seen by them.
call_budget weigh_busy_ledger(std::size_t calls_needed, call_clock::time_point now)
{
    call_budget budget = weigh_call_budget({}, calls_needed, now);
    budget.fits = false;
    budget.ledger_busy = true;
    return budget;
}

}

call_budget reserve_call_budget(call_ledger& ledger, std::size_t calls_needed)
{
    const call_clock::time_point now = ledger.read_clock();
    try {
        call_budget budget;
        long long reservation = 0;
        reservation_lock running;
        run_in_transaction(ledger, [&](sqlite3* database) {
            insert_calls(database, ledger);
            release_reservations(database, ledger.unreleased);
            // A job reserving again in place of its last reservation let that row go just now:
            // its lock goes too, since the new row may take the same row id, and so the same
            // byte, which a second lock of this process's own would be refused.
            if (ledger.reservation == 0)
                ledger.running = {};
            tidy_ledger(database, ledger, now);
            budget = weigh_call_budget(select_recent_calls(database, ledger.key_hash, now),
                calls_needed, now, sum_reservations(database, ledger, now));
            if (!budget.fits)
                return;
            reservation = insert_reservation(database, ledger, calls_needed, now);
            running = hold_reservation(ledger, reservation);
        });
        ledger.pending.clear();
        ledger.unreleased.clear();
        ledger.reservation = reservation;
        ledger.running = std::move(running);
        ledger.failure.clear();
        return budget;
    } catch (const database_error& failure) {
        ledger.failure = failure.what();
        if (is_lock_failure(failure))
            return weigh_busy_ledger(calls_needed, now);
        return weigh_unguarded_budget(ledger, calls_needed, now);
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
            tidy_ledger(database, ledger, now);
        });
        ledger.pending.clear();
    } catch (const std::exception& failure) {
        ledger.failure = failure.what();
    }
}

call_count close_call_ledger(call_ledger& ledger)
{
    const call_clock::time_point now = ledger.read_clock();
    // Held until the reservation's row has gone, or has been left to the next job.
    const reservation_lock running = std::move(ledger.running);
    std::vector<long long> releasing = std::move(ledger.unreleased);
    if (ledger.reservation != 0)
        releasing.push_back(ledger.reservation);
    ledger.unreleased.clear();
    ledger.reservation = 0;
    // A job refused before it reserved anything has nothing to write, and so does not wait for a
    // lock that may have refused it.
    if (ledger.pending.empty() && releasing.empty())
        return count_calls_after_job(ledger, nullptr);
    try {
        run_in_transaction(ledger, [&](sqlite3* database) {
            insert_calls(database, ledger);
            release_reservations(database, releasing);
            tidy_ledger(database, ledger, now);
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
        timed_database database = open_ledger_database(ledger.database_file, true);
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
