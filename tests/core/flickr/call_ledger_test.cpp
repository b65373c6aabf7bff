#include "core/flickr/call_ledger.h"

#include "core/disk/credentials_store.h"
#include "core/job/user_messages.h"
#include "support/store_database.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

long long count_rows_directly(const std::string& sql)
{
    return std::stoll(read_column_directly(sql).at(0));
}

std::size_t count_recent(const std::string& api_key, call_clock::time_point now)
{
    call_ledger ledger = open_call_ledger(api_key);
    auto recent = read_recent_calls(ledger, now);
    EXPECT_TRUE(recent) << ledger.failure;
    return recent ? recent->size() : 0;
}

void note_calls(call_ledger& ledger, std::size_t count, call_clock::time_point when)
{
    for (std::size_t index = 0; index < count; ++index)
        note_call(ledger, when);
}

// Calls an earlier job of the key left written, and a ledger that reads the clock as at.
void note_earlier_calls(std::size_t count, call_clock::time_point when)
{
    call_ledger earlier = open_call_ledger("the-key");
    note_calls(earlier, count, when);
    write_pending_calls(earlier, when);
    ASSERT_TRUE(earlier.failure.empty()) << earlier.failure;
}

call_ledger open_ledger_at(call_clock::time_point at)
{
    return open_call_ledger("the-key", [at] { return at; });
}

class call_ledger_test : public ::testing::Test {
protected:
    // The store as the program leaves it before any job: the key's row and no ledger yet.
    void SetUp() override { replace_api_credentials("the-key", "the-secret"); }

    scoped_working_directory directory;
    call_clock::time_point now = call_clock::now();
};

TEST_F(call_ledger_test, a_jobs_worst_case_is_a_search_a_page_and_two_calls_a_photo)
{
    const std::pair<std::size_t, std::size_t> cases[] = {
        { 1, 3 },
        { 10, 21 },
        { 500, 1001 },
        { 501, 1004 },
        { 1200, 2403 },
        { 10000, 20020 },
    };
    for (const auto& [photos, calls] : cases)
        EXPECT_EQ(count_worst_case_calls(photo_count { .photos = photos }), calls) << photos;
}

TEST_F(call_ledger_test, a_job_fits_while_the_hour_and_its_worst_case_stay_within_3600)
{
    const call_clock::time_point now = call_clock::now();
    // 2,700 calls, one a second, ending now.
    std::vector<call_clock::time_point> recent;
    for (int second = 2699; second >= 0; --second)
        recent.push_back(now - std::chrono::seconds(second));

    const call_budget refused = weigh_call_budget(recent, 1001, now);
    EXPECT_FALSE(refused.fits);
    EXPECT_EQ(refused.calls_last_hour, 2700u);
    EXPECT_EQ(refused.calls_needed, 1001u);
    // 900 calls are left: one search and 449 photos of two calls each.
    EXPECT_EQ(refused.photos_that_fit, 449u);
    // 101 of the hour's calls must age out first, the last of them made 2,599 seconds ago.
    EXPECT_EQ(refused.fits_at, recent[100] + 1h);
    EXPECT_EQ(
        weigh_call_budget(std::vector(recent.begin() + 101, recent.end()), 1001, now).fits, true);

    EXPECT_TRUE(weigh_call_budget(recent, 201, now).fits);
    EXPECT_TRUE(weigh_call_budget(recent, 900, now).fits);
    EXPECT_FALSE(weigh_call_budget(recent, 901, now).fits);
    const call_budget fresh = weigh_call_budget({}, 1001, now);
    EXPECT_TRUE(fresh.fits);
    EXPECT_EQ(fresh.photos_that_fit, 500u);
    std::vector<call_clock::time_point> full(3600, now);
    EXPECT_EQ(weigh_call_budget(full, 3, now).photos_that_fit, 0u);
}

TEST_F(call_ledger_test, calls_reach_the_ledger_every_hundred_and_add_up_across_jobs)
{
    call_ledger job = open_call_ledger("the-key");
    note_calls(job, 99, now);
    // A killed job would lose these.
    EXPECT_EQ(count_recent("the-key", now), 0u);
    note_call(job, now);
    EXPECT_EQ(count_recent("the-key", now), 100u);
    note_calls(job, 7, now);
    write_pending_calls(job, now);
    EXPECT_EQ(count_recent("the-key", now), 107u);
    EXPECT_TRUE(job.failure.empty()) << job.failure;

    call_ledger next_job = open_call_ledger("the-key");
    note_calls(next_job, 3, now);
    write_pending_calls(next_job, now);
    EXPECT_EQ(count_recent("the-key", now), 110u);
    // Each key has a budget of its own, and none is written down as it is.
    EXPECT_EQ(count_recent("another-key", now), 0u);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_calls WHERE key_hash = '"
                  + hash_api_key("the-key") + "'"),
        110);
    EXPECT_EQ(
        count_rows_directly("SELECT COUNT(*) FROM flickr_calls WHERE key_hash LIKE '%the-key%'"),
        0);
    // The store's own row stays as it was.
    EXPECT_EQ(
        count_rows_directly("SELECT COUNT(*) FROM api_credentials WHERE api_key = 'the-key'"), 1);
}

TEST_F(call_ledger_test, only_the_last_hour_counts_and_entries_older_than_a_day_are_dropped)
{
    call_ledger ledger = open_call_ledger("the-key");
    note_calls(ledger, 5, now - 25h);
    note_calls(ledger, 4, now - 2h);
    note_calls(ledger, 3, now - 59min);
    write_pending_calls(ledger, now - 1min);
    EXPECT_EQ(count_recent("the-key", now), 3u);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_calls"), 7);
    EXPECT_EQ(count_recent("the-key", now + 2min), 0u);
}

TEST_F(call_ledger_test, two_processes_writing_at_once_lose_no_call)
{
    // Each copy writes 20 batches of 100 calls, so that their transactions overlap.
    std::vector<pid_t> children;
    for (int copy = 0; copy < 2; ++copy) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            call_ledger ledger = open_call_ledger("the-key");
            note_calls(ledger, 2000, call_clock::now());
            write_pending_calls(ledger, call_clock::now());
            ::_exit(ledger.failure.empty() && ledger.pending.empty() ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(count_recent("the-key", call_clock::now()), 4000u);
}

TEST_F(call_ledger_test, a_ledger_table_that_cant_be_read_is_reported_and_never_raises)
{
    execute_directly("CREATE TABLE flickr_calls (something_else TEXT)");
    call_ledger ledger = open_call_ledger("the-key");
    EXPECT_EQ(read_recent_calls(ledger, now), std::nullopt);
    EXPECT_FALSE(ledger.failure.empty());
    note_calls(ledger, 150, now);
    write_pending_calls(ledger, now);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_calls"), 0);
}

TEST_F(call_ledger_test, of_two_copies_reserving_at_once_only_one_fits_beside_the_hour)
{
    note_earlier_calls(2000, now - 10min);
    // Each copy waits on the pipe, so that both weigh their 500-photo job at the same moment, and
    // once it has weighed stays until the parent closes the last pipe, as a running job stays
    // while another weighs.
    int start[2];
    int weighed[2];
    int stay[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(weighed), 0);
    ASSERT_EQ(::pipe(stay), 0);
    std::vector<pid_t> children;
    for (int copy = 0; copy < 2; ++copy) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char go = 0;
            ::close(start[1]);
            ::close(stay[1]);
            if (::read(start[0], &go, 1) != 1)
                ::_exit(3);
            call_ledger ledger = open_call_ledger("the-key");
            const call_budget budget = reserve_call_budget(ledger, 1001);
            if (::write(weighed[1], "w", 1) != 1)
                ::_exit(5);
            while (::read(stay[0], &go, 1) > 0) { }
            // Exits 0 when it may run, 1 when refused beside the other's reservation.
            ::_exit(!budget.guarded ? 2 : budget.fits ? 0 : budget.calls_reserved == 1001 ? 1 : 4);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(stay[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    ::close(start[1]);
    char both[2] = {};
    ::close(weighed[1]);
    ASSERT_EQ(::read(weighed[0], both, 1), 1);
    ASSERT_EQ(::read(weighed[0], both + 1, 1), 1);
    ::close(stay[1]);
    std::vector<int> exits;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        exits.push_back(WEXITSTATUS(status));
    }
    std::sort(exits.begin(), exits.end());
    EXPECT_EQ(exits, (std::vector<int> { 0, 1 }));
}

TEST_F(call_ledger_test, a_reservation_gives_way_to_the_calls_written_and_goes_with_its_job)
{
    note_earlier_calls(2000, now - 10min);
    call_ledger job = open_ledger_at(now);
    ASSERT_TRUE(reserve_call_budget(job, 1001).fits);
    note_calls(job, 300, now);

    // Another copy sees the 300 calls written and the 701 still reserved.
    call_ledger other = open_ledger_at(now);
    const call_budget beside = reserve_call_budget(other, 601);
    EXPECT_EQ(beside.calls_last_hour, 2300u);
    EXPECT_EQ(beside.calls_reserved, 701u);
    EXPECT_FALSE(beside.fits);
    EXPECT_TRUE(reserve_call_budget(other, 599).fits);
    close_call_ledger(other);

    note_calls(job, 5, now);
    const call_count count = close_call_ledger(job);
    EXPECT_EQ(count.calls_last_hour, 2305u);
    EXPECT_EQ(count.calls_unwritten, 0u);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_reservations"), 0);
    call_ledger next = open_ledger_at(now);
    EXPECT_TRUE(reserve_call_budget(next, 1001).fits);
}

TEST_F(call_ledger_test, a_killed_jobs_reservation_goes_with_its_process_and_its_calls_stay)
{
    // The child reserves a 500-photo job, sends 150 calls, of which one batch is written, and
    // waits to be killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        call_ledger job = open_call_ledger("the-key");
        if (!reserve_call_budget(job, 1001).fits)
            ::_exit(1);
        note_calls(job, 150, call_clock::now());
        if (::write(ready[1], "r", 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    call_ledger beside = open_call_ledger("the-key");
    const call_budget while_running = reserve_call_budget(beside, 3);
    EXPECT_EQ(while_running.calls_last_hour, 100u);
    EXPECT_EQ(while_running.calls_reserved, 901u);
    close_call_ledger(beside);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    call_ledger next = open_call_ledger("the-key");
    const call_budget after = reserve_call_budget(next, 1001);
    EXPECT_EQ(after.calls_reserved, 0u);
    // The 50 calls it never wrote are among the 99 that a batch less one counts for it.
    EXPECT_EQ(after.calls_last_hour, 199u);
    EXPECT_EQ(describe_budget_refusal(after).find("reserved"), std::string::npos);
    close_call_ledger(next);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_reservations"), 0);
}

TEST_F(call_ledger_test, calls_the_ledger_could_not_take_count_in_this_process_until_written)
{
    note_earlier_calls(3000, now - 10min);
    refuse_ledger_writes();
    call_ledger first = open_ledger_at(now);
    const call_budget unguarded = reserve_call_budget(first, 501);
    EXPECT_FALSE(unguarded.guarded);
    EXPECT_TRUE(unguarded.fits);
    EXPECT_NE(first.failure.find("readonly"), std::string::npos) << first.failure;
    note_calls(first, 501, now);
    const call_count after_first = close_call_ledger(first);
    EXPECT_EQ(after_first.calls_unwritten, 501u);
    EXPECT_EQ(after_first.calls_last_hour, 3501u);

    // The next job of this process counts them, though the file still has only 3,000.
    call_ledger second = open_ledger_at(now + 1min);
    const call_budget refused = reserve_call_budget(second, 501);
    EXPECT_FALSE(refused.fits);
    EXPECT_EQ(refused.calls_last_hour, 3501u);
    EXPECT_EQ(close_call_ledger(second).calls_unwritten, 501u);

    // Once the file takes writes again, the next job's start writes them.
    allow_ledger_writes();
    call_ledger third = open_ledger_at(now + 2min);
    EXPECT_TRUE(reserve_call_budget(third, 21).guarded);
    EXPECT_EQ(count_recent("the-key", now + 2min), 3501u);
    EXPECT_EQ(close_call_ledger(third).calls_unwritten, 0u);
}

TEST_F(call_ledger_test, calls_the_ledger_could_not_take_stop_counting_an_hour_after_they_were_made)
{
    refuse_ledger_writes();
    call_ledger first = open_ledger_at(now);
    reserve_call_budget(first, 501);
    note_calls(first, 501, now);
    EXPECT_EQ(close_call_ledger(first).calls_unwritten, 501u);

    call_ledger later = open_ledger_at(now + 61min);
    const call_budget budget = reserve_call_budget(later, 1001);
    EXPECT_EQ(budget.calls_last_hour, 0u);
    EXPECT_EQ(budget.photos_that_fit, 500u);
}

// A job at the key's pace reserves each page's calls in place of the last page's, as the job
// does: the released row's id comes back for the next one, and the ledger must stay guarded.
TEST_F(call_ledger_test, a_page_reserved_in_place_of_the_last_keeps_the_ledger_guarded)
{
    call_ledger job = open_ledger_at(now);
    for (int page = 1; page <= 3; ++page) {
        if (job.reservation != 0)
            job.unreleased.push_back(std::exchange(job.reservation, 0));
        const call_budget budget = reserve_call_budget(job, 1001);
        ASSERT_TRUE(budget.fits) << "page " << page;
        ASSERT_TRUE(budget.guarded && job.failure.empty())
            << "page " << page << ": " << job.failure;
        note_calls(job, 1000, now);
    }
    // Another copy sees the 3,000 calls written and the last page's one call still reserved.
    call_ledger other = open_ledger_at(now);
    const call_budget beside = reserve_call_budget(other, 1);
    EXPECT_EQ(beside.calls_last_hour, 3000u);
    EXPECT_EQ(beside.calls_reserved, 1u);
    close_call_ledger(other);
    close_call_ledger(job);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_reservations"), 0);
}

TEST_F(call_ledger_test, a_reservation_that_could_not_be_released_goes_with_the_next_job)
{
    call_ledger first = open_ledger_at(now);
    ASSERT_TRUE(reserve_call_budget(first, 1001).guarded);
    note_calls(first, 5, now);
    refuse_ledger_writes();
    EXPECT_EQ(close_call_ledger(first).calls_unwritten, 5u);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_reservations"), 1);

    // Its row is released as this process's own, with its 5 calls written: not taken for a
    // killed job's, whose unwritten calls are not known.
    allow_ledger_writes();
    call_ledger next = open_ledger_at(now + 1min);
    const call_budget budget = reserve_call_budget(next, 3);
    EXPECT_EQ(budget.calls_last_hour, 5u);
    EXPECT_EQ(budget.calls_reserved, 0u);
    close_call_ledger(next);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_reservations"), 0);
}

TEST_F(call_ledger_test, entries_from_a_clock_that_was_ahead_count_as_now_and_age_out_in_an_hour)
{
    // Three jobs ran with the clock ten hours ahead; then the clock was put right.
    note_earlier_calls(3000, now + 10h);
    call_ledger refused = open_ledger_at(now);
    const call_budget budget = reserve_call_budget(refused, 1001);
    EXPECT_FALSE(budget.fits);
    // The ledger keeps milliseconds.
    EXPECT_EQ(budget.fits_at, std::chrono::floor<std::chrono::milliseconds>(now) + 1h);
    call_ledger after_the_hour = open_ledger_at(now + 61min);
    EXPECT_TRUE(reserve_call_budget(after_the_hour, 1001).fits);
    EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_calls WHERE called_at_ms > "
                  + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                      (now + 1h).time_since_epoch())
                                       .count())),
        0);
}

// Rows that this program never writes, as a damaged file or another tool may leave them: each
// holds the key back as much as a job of 500 photos could, and goes once it has lapsed.
TEST_F(call_ledger_test, an_odd_reservation_counts_as_a_whole_job_until_it_lapses)
{
    const long long now_ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string ahead = std::to_string(now_ms + 10 * 3600 * 1000);
    const std::pair<const char*, std::string> rows[] = {
        { "negative", "-500, " + std::to_string(now_ms) },
        { "far below zero", "-5000, " + std::to_string(now_ms) },
        { "too large for a number", "1e300, " + std::to_string(now_ms) },
        { "fractional", "2.5, " + std::to_string(now_ms) },
        { "more than a job reserves", "5000, " + std::to_string(now_ms) },
        { "not a number", "'many', " + std::to_string(now_ms) },
        { "renewed at no time", "-1, 'soon'" },
        // A job killed while the clock ran ten hours ahead.
        { "renewed ahead", "-1, " + ahead },
    };
    // The ledger's tables, made by a job that ended long ago.
    call_ledger earlier = open_ledger_at(now - 2h);
    reserve_call_budget(earlier, 3);
    close_call_ledger(earlier);
    for (const auto& [name, values] : rows) {
        SCOPED_TRACE(name);
        execute_directly(
            "INSERT INTO flickr_reservations (key_hash, calls, renewed_at_ms) VALUES ('"
            + hash_api_key("the-key") + "', " + values + ")");
        call_ledger weighed = open_ledger_at(now);
        const call_budget budget = reserve_call_budget(weighed, 3000);
        // As much as a job may reserve: a whole hour.
        EXPECT_EQ(budget.calls_reserved, most_calls_reserved);
        EXPECT_EQ(budget.calls_last_hour, 0u);
        EXPECT_FALSE(budget.fits);
        EXPECT_NE(describe_budget_refusal(budget).find(" and 3,600 reserved by a job running now"),
            std::string::npos)
            << describe_budget_refusal(budget);
        close_call_ledger(weighed);

        call_ledger lapsed = open_ledger_at(now + 61min);
        EXPECT_EQ(reserve_call_budget(lapsed, 3000).calls_reserved, 0u);
        close_call_ledger(lapsed);
        EXPECT_EQ(count_rows_directly("SELECT COUNT(*) FROM flickr_reservations"), 0);
    }
}

}
