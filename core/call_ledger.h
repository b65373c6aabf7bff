// The calls this program has sent to Flickr with each key, kept in db/license.db, so that a job
// that could pass the key's hourly limit is not started.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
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

using call_clock = std::chrono::system_clock;

// The ledger of one key during a job. Its failures are kept, never raised: a job runs without
// it, and then only says that its budget is unknown.
struct call_ledger {
    std::filesystem::path database_file;
    // The key's SHA-256 in hex; the key itself is never written here.
    std::string key_hash;
    // Calls sent and not yet written.
    std::vector<call_clock::time_point> pending;
    // Why the ledger could not be read or written; once set, the ledger is left alone.
    std::string failure;
};

// What the key's trailing hour leaves for a job that may make calls_needed calls.
struct call_budget {
    std::size_t calls_last_hour = 0;
    std::size_t calls_needed = 0;
    bool fits = true;
    // The most photos a job could handle now without passing the limit.
    std::size_t photos_that_fit = 0;
    // When enough of the hour's calls have aged out for this job to fit; now when it fits.
    call_clock::time_point fits_at;
};

// The ledger of the key in db/license.db under the current working directory. Touches no file.
call_ledger open_call_ledger(const std::string& api_key);

// Notes a call sent at that time; every batch-th one writes the batch.
void note_call(call_ledger& ledger, call_clock::time_point when);

// Writes the calls not yet written, and drops every entry older than a day.
void write_pending_calls(call_ledger& ledger, call_clock::time_point now);

// The times of the key's calls in the hour before now, oldest first; nothing when the ledger
// can't be read.
std::optional<std::vector<call_clock::time_point>> read_recent_calls(
    call_ledger& ledger, call_clock::time_point now);

// A job's most calls: one search, then two for each result it may get. The number field's
// text counts when it is a whole number from 1 to 500 as typed; anything else may bring 500.
std::size_t count_worst_case_calls(const std::string& per_page_text);

// recent holds the times of the trailing hour's calls, oldest first.
call_budget weigh_call_budget(const std::vector<call_clock::time_point>& recent,
    std::size_t calls_needed, call_clock::time_point now);

std::string hash_api_key(const std::string& api_key);
