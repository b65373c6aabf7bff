// The calls this program has sent to Flickr with each key, kept in db/license.db, so that a job
// that could pass the key's hourly limit is not started.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Flickr's developer guide (flickr.com/services/developer/api/, "Limits") lets an application
// make up to 3,600 queries an hour across its whole key, all its users together, and turns off
// keys that call faster.
constexpr std::size_t calls_allowed_per_hour = 3600;
// The most results one search returns, and so the most photos a job handles.
constexpr std::size_t most_results_per_search = 500;
// Calls reach the ledger in batches of this many, so that a killed job loses at most one batch.
constexpr std::size_t calls_per_batch = 100;
// The most calls a job reserves: one search, then two for each result.
constexpr std::size_t most_calls_reserved = 1 + 2 * most_results_per_search;

using call_clock = std::chrono::system_clock;
using clock_reader = std::function<call_clock::time_point()>;

// A lock on one byte of db/running_jobs.lock, held while this lives: the byte of a running job's
// reservation, so that any copy of the program can tell that the job's process is still there.
struct reservation_lock {
    reservation_lock() = default;
    reservation_lock(reservation_lock&& other) noexcept;
    reservation_lock& operator=(reservation_lock&& other) noexcept;
    ~reservation_lock();
    int descriptor = -1;
};

// The ledger of one key during a job. Its failures are kept, never raised: a job runs without
// it, and then says that its budget is not guarded.
struct call_ledger {
    std::filesystem::path database_file;
    // The key's SHA-256 in hex; the key itself is never written here.
    std::string key_hash;
    clock_reader read_clock = [] { return call_clock::now(); };
    // Calls sent and not yet written, this process's earlier ones that could not be written
    // among them.
    std::vector<call_clock::time_point> pending;
    // The row that reserves this job's worst case in the ledger; 0 while it holds none.
    long long reservation = 0;
    // Held while the reservation is.
    reservation_lock running;
    // Reservations of this process's earlier jobs that could not be released when they ended.
    std::vector<long long> unreleased;
    // Why the ledger could not be read or written, the last time it failed; once set during a
    // job, the ledger is left alone until the job's end.
    std::string failure;
};

// What the key's trailing hour leaves for a job that may make calls_needed calls.
struct call_budget {
    // The calls written in the ledger, and this process's calls not yet written.
    std::size_t calls_last_hour = 0;
    // The calls that other running jobs have reserved and not yet made.
    std::size_t calls_reserved = 0;
    std::size_t calls_needed = 0;
    bool fits = true;
    // The most photos a job could handle now without passing the limit.
    std::size_t photos_that_fit = 0;
    // When enough of the hour's calls have aged out for this job to fit; now when it fits.
    call_clock::time_point fits_at;
    call_clock::time_point weighed_at;
    // False when the job's worst case could not be reserved in the ledger, so that other copies
    // of the program can't see it.
    bool guarded = true;
    // True when another program held the ledger's file locked for longer than the wait for it,
    // so that nothing could be weighed or reserved: the job must not start.
    bool ledger_busy = false;
};

// Where the key's hour stands after a job.
struct call_count {
    // Nothing when the ledger could not be read.
    std::optional<std::size_t> calls_last_hour;
    // Calls of this process that the ledger could not take: they count here and in this
    // process's next budget, but other copies of the program can't see them.
    std::size_t calls_unwritten = 0;
};

// The ledger of the key in db/license.db under the current working directory, holding what
// this process could not write there before. Touches no file.
call_ledger open_call_ledger(
    const std::string& api_key, clock_reader read_clock = [] { return call_clock::now(); });

// Before a job's search, in one transaction: writes what this process could not write before,
// releases the reservations of jobs whose processes are gone, weighs the job's worst case
// against the key's hour and the reservations of other running jobs, and when it fits reserves
// it, so that a second copy of the program sees it, and holds the reservation's lock. When
// another program holds the file locked past the wait for it, the budget is ledger_busy and does
// not fit. When the ledger can't be written otherwise, the job is weighed against what can still
// be read and this process's own calls, and the budget is not guarded.
call_budget reserve_call_budget(call_ledger& ledger, std::size_t calls_needed);

// Notes a call sent at that time; every batch-th one writes the batch, and the job's
// reservation gives way to it.
void note_call(call_ledger& ledger, call_clock::time_point when);

// Writes the calls not yet written, and drops the entries older than a day but the hour of calls
// before the latest day without any, which a clock that went more than a day ahead left.
void write_pending_calls(call_ledger& ledger, call_clock::time_point now);

// At a job's end, however it ends: writes its last calls and drops its reservation, or, when
// the ledger can't take them, keeps both for this process's next job. Returns the key's hour.
call_count close_call_ledger(call_ledger& ledger);

// The times of the key's calls in the hour before now, oldest first, times after now counted as
// now; nothing when the ledger can't be read.
std::optional<std::vector<call_clock::time_point>> read_recent_calls(
    call_ledger& ledger, call_clock::time_point now);

// The key's hour as the ledger holds it, outside any job: what the window shows for a key just
// stored. This process's calls the ledger could not take count as unwritten.
call_count count_recent_calls(const std::string& api_key);

// The most results a job may handle: the number field's text when it is a whole number from 1
// to 500 as typed; anything else may bring 500.
std::size_t count_results_allowed(const std::string& per_page_text);

// A job's most calls: one search, then two for each result it may handle.
std::size_t count_worst_case_calls(const std::string& per_page_text);

// recent holds the times of the trailing hour's calls, oldest first; reserved calls are
// counted as made now.
call_budget weigh_call_budget(const std::vector<call_clock::time_point>& recent,
    std::size_t calls_needed, call_clock::time_point now, std::size_t calls_reserved = 0);

std::string hash_api_key(const std::string& api_key);
