// The texts the user reads: what ended a job, named by the call that failed, in one line; and the
// two closing messages, which count the images saved.
#include "core/job/user_messages.h"

#include "core/job/download_job.h"
#include "core/flickr/flickr_client.h"
#include "core/flickr/flickr_replies.h"
#include "core/transport/http_session.h"
#include "support/test_environment.h"
#include "support/test_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// One way for a call to fail, with the whole line the user should then read.
struct failure_case {
    // Throws the cause instead of holding it, so that causes of different types fit one table; a
    // std::exception kept by value would lose the type, and with it the code or HTTP status.
    std::function<void()> raise_cause;
    std::string shown;
};

// Raises the cause, wraps it in a service_error with the method's name, as a failed call is
// reported, and compares the line made of it. Catching by reference keeps the cause's own type,
// which the wording depends on.
void expect_shown(const std::string& method, const failure_case& expected)
{
    try {
        expected.raise_cause();
        // Without this, a cause that returned normally would let its case pass with nothing
        // compared.
        ADD_FAILURE() << "no cause raised for " << expected.shown;
    } catch (const std::exception& cause) {
        EXPECT_EQ(describe_job_failure(service_error(method, cause)), expected.shown);
    }
}

// A refusal as Flickr's reply gives it; Flickr may write its code as a number or as a text.
void refuse_with(const std::string& code, const std::string& message)
{
    // The code is pasted in as raw JSON: 100 makes a number, while R"("100")" brings its own
    // quotes and makes a text. The message is not escaped, so it must hold no quote or backslash.
    // The parser throws the refusal, so nothing is returned.
    parse_service_reply(R"({"stat":"fail","code":)" + code + R"(,"message":")" + message + "\"}");
}

TEST(user_messages, the_status_line_names_what_ended_the_job_in_one_line)
{
    const std::string refused_key = "Flickr refused the key, which may have been turned off: "
                                    "Invalid API Key (Key has invalid format). New keys need a "
                                    "Flickr Pro account; Get Flickr Key tells more";
    // Flickr answers a search with no term in words meant for developers.
    const std::string no_term
        = "Type a search term or tags first: Flickr does not search without one.";
    // The same refusal arrives thrown directly, with a number and with a text as its code, and
    // must read the same each time. Codes 1, 3, 18 and 100 have advice of their own here; code 12
    // has none, so it falls back to Flickr's message with the code after it.
    const failure_case cases[] = {
        { [] { throw flickr_refusal("100", "Invalid API Key (Key has invalid format)"); },
            refused_key },
        { [] { refuse_with("100", "Invalid API Key (Key has invalid format)"); }, refused_key },
        { [] { refuse_with(R"("100")", "Invalid API Key (Key has invalid format)"); },
            refused_key },
        { [] { refuse_with("3", "Please use flickr.photos.getRecent instead."); }, no_term },
        { [] { refuse_with(R"("3")", "Please use flickr.photos.getRecent instead."); }, no_term },
        // The search's options are refused in codes of the search's own.
        { [] { refuse_with("1", "Too many tags in ALL query"); },
            "Flickr refused the search's tags (Too many tags in ALL query): with \"All of them\" "
            "it takes at most 20 tags, so remove some in Search options or choose \"Any of "
            "them\"." },
        { [] { refuse_with("18", "Illogical arguments"); },
            "Flickr refused the search's dates (Illogical arguments): check the Uploaded and Taken "
            "dates in Search options, or clear them." },
        { [] { refuse_with("12", "Exceeded maximum allowable machine tags"); },
            "Flickr refused the search: Exceeded maximum allowable machine tags (code 12)" },
        { [] { throw service_unavailable(502); },
            "Flickr's service is unavailable for now (HTTP 502 for the search); try later" },
        { [] { throw std::runtime_error("the reply is not JSON"); },
            "Flickr's answer to the search could not be read: the reply is not JSON" },
    };
    for (const failure_case& expected : cases)
        expect_shown("flickr.photos.search", expected);
    // This error is not wrapped in a service_error, so the line has no call to name and opens with
    // the general words. The line break inside it becomes a space.
    EXPECT_EQ(describe_job_failure(std::runtime_error("could not write\nthe workbook")),
        "The job stopped: could not write the workbook");
}

TEST(user_messages, the_status_line_names_the_failed_call)
{
    // Each method is paired with the words that stand for it in the line, and every case below is
    // run for both.
    const std::pair<std::string, std::string> details_calls[] = {
        { "flickr.photos.getInfo", "a photo's details" },
        { "flickr.people.getInfo", "an owner's details" },
    };
    for (const auto& [method, named] : details_calls) {
        SCOPED_TRACE(method);
        // Code 105 inside a reply is worded like an HTTP 502: both tell the user to try later, and
        // the brackets say which of the two it was.
        const std::string unavailable
            = "Flickr's service is unavailable for now (code 105 for " + named + "); try later";
        // Code 1 is read by method: for a search it is about tags, but here it gives the plain
        // refusal with Flickr's message. Likewise HTTP 429 asks the user to wait, where 502 speaks
        // of a service that is down.
        const failure_case cases[] = {
            { [] { throw flickr_refusal("105", "Service currently unavailable"); }, unavailable },
            { [] { refuse_with(R"("105")", "Service currently unavailable"); }, unavailable },
            { [] { throw flickr_refusal("1", "Photo not found"); },
                "Flickr refused " + named + ": Photo not found (code 1)" },
            { [] { throw service_unavailable(429); },
                "Flickr is limiting calls from this key or network (HTTP 429 for " + named
                    + "); wait before the next job" },
            { [] { throw transfer_error("Timeout was reached"); },
                "Could not reach Flickr for " + named + ": Timeout was reached" },
        };
        for (const failure_case& expected : cases)
            expect_shown(method, expected);
    }
}

// A failure's own text may span lines; every line that shows it keeps to one.
TEST(user_messages, a_failure_told_in_a_status_line_keeps_to_one_line)
{
    // Each line-break character becomes one space and runs are not merged, so the pair \r\n leaves
    // two spaces between error and retry.
    EXPECT_EQ(describe_key_not_saved(std::runtime_error("disk I/O error\r\nretry")),
        "The Flickr key was not saved: disk I/O error  retry");
    // A carriage return alone counts as a line break too.
    EXPECT_EQ(describe_job_failure(std::runtime_error("could not write\rthe page")),
        "The job stopped: could not write the page");
}

TEST(user_messages, both_messages_name_the_images_saved_and_the_box_the_skipped_ones)
{
    // The number skipped is not given but follows from results less saved: 10 - 8 gives "2
    // images", 3 - 2 gives "1 image", and 1 - 1 leaves the sentence out.
    struct message_case {
        int saved;
        std::size_t results;
        std::string line;
        std::string box;
    };
    const std::string folder = " and saved them into the downloaded_images folder.";
    const std::string see_log = " could not be downloaded; see download_errors.log.";
    const message_case cases[] = {
        { 8, 10, "Downloaded 8 images of red/cats and saved details in Excel.\n",
            "Downloaded 8 images of red/cats" + folder + " 2 images" + see_log },
        { 1, 1, "Downloaded 1 image of red/cats and saved details in Excel.\n",
            "Downloaded 1 image of red/cats" + folder },
        { 2, 3, "Downloaded 2 images of red/cats and saved details in Excel.\n",
            "Downloaded 2 images of red/cats" + folder + " 1 image" + see_log },
    };
    for (const message_case& expected : cases) {
        // Made anew for each case, so that a workbook of one case cannot satisfy the file check of
        // the next. Being declared first, it is also destroyed last, after the job and the
        // captured output.
        scoped_working_directory directory;
        // The messages keep the term as typed; the file takes its form on disk.
        job_outcome job = make_saved_job(make_detail_rows(expected.saved), expected.results);
        // The typed number stays 10 in every case while the expected texts change, so the messages
        // must count from the saved rows and the results, not from the request.
        job.request = { "red/cats", "10" };
        // A slash would split a file name into a folder and a file, hence the separate form for
        // the disk.
        job.term_on_disk = "red_cats";
        recorded_messages boxes;
        captured_output output;
        // Closes the job: it prints the line and leaves the workbook on disk, both checked below.
        finish_download_job(job, boxes.record());

        EXPECT_EQ(output.standard_output(), expected.line);
        EXPECT_TRUE(boxes.shown.empty()) << "the caller shows the closing box";
        EXPECT_EQ(describe_completion(job), expected.box);
        EXPECT_TRUE(std::filesystem::is_regular_file(job.base_path / "red_cats_details.xlsx"));
    }
}

// The kept files as the credits page's note names every one of them, newest first, and as the
// status line names the newest, however many there are and whether each workbook has its page.
TEST(user_messages, the_kept_credits_are_named_whole_on_the_page_and_shortly_on_the_line)
{
    // The files kept, workbooks first and pages second, with the long note for the page and the
    // short text for the status line.
    struct kept_case {
        const char* name;
        kept_credits kept;
        std::string note;
        std::string line;
    };
    // The singular goes by job, not by file: a workbook and its page are two files of one earlier
    // job.
    const std::string only
        = "Photos of an earlier job are still in this folder, so its credits were "
          "kept in ";
    const std::string several = "Photos of earlier jobs are still in this folder, so their credits "
                                "were kept in ";
    const std::string end = ". This page lists only this job's photos; for those, its credits "
                            "replace any the kept files hold.";
    // Order carries meaning here: the lists run newest first, so the file named first is the one
    // to trust for a photo that several hold.
    const std::string first = ". Where two of them list a photo, the one named first holds its "
                              "credit";
    // Folders are dropped, so f/a.xlsx is shown as a.xlsx. Where each workbook has its page, the
    // note names them pair by pair and the line counts workbooks: three pairs give c.xlsx and 2
    // more. With two workbooks and one page, the note lists workbooks before pages, and the line
    // counts files: 2 + 1 - 1 leaves 2 more.
    const kept_case cases[] = {
        { "nothing kept", {}, "", "" },
        { "a workbook alone", { { "f/a.xlsx" }, {} }, only + "a.xlsx" + end,
            "Earlier credits kept in a.xlsx" },
        { "a page alone", { {}, { "f/a.html" } }, only + "a.html" + end,
            "Earlier credits kept in a.html" },
        { "a pair", { { "f/a.xlsx" }, { "f/a.html" } }, only + "a.xlsx and a.html" + end,
            "Earlier credits kept in a.xlsx and its page" },
        { "two pairs", { { "f/b.xlsx", "f/a.xlsx" }, { "f/b.html", "f/a.html" } },
            several + "b.xlsx, b.html, a.xlsx and a.html" + first + end,
            "Earlier credits kept in b.xlsx and 1 more workbook, with their pages" },
        { "three pairs", { { "c.xlsx", "b.xlsx", "a.xlsx" }, { "c.html", "b.html", "a.html" } },
            several + "c.xlsx, c.html, b.xlsx, b.html, a.xlsx and a.html" + first + end,
            "Earlier credits kept in c.xlsx and 2 more workbooks, with their pages" },
        { "two workbooks and a page", { { "b.xlsx", "a.xlsx" }, { "a.html" } },
            several + "b.xlsx, a.xlsx and a.html" + end,
            "Earlier credits kept in b.xlsx and 2 more files" },
    };
    for (const kept_case& kept : cases) {
        SCOPED_TRACE(kept.name);
        EXPECT_EQ(describe_kept_credits_note(kept.kept), kept.note);
        EXPECT_EQ(describe_kept_credits_line(kept.kept), kept.line);
    }
}

// Each failure that ends a job after its closing stage kept the earlier credits carries them, so
// that the line names them whichever way the job failed; any other failure kept none.
TEST(user_messages, a_failed_job_names_the_credits_its_closing_stage_kept)
{
    const kept_credits kept { { "f/a.xlsx" }, { "f/a.html" } };
    const std::runtime_error cause("disk full");
    job_outcome job;
    // Takes the cause twice, as a reference and as an exception pointer, which holds a copy that
    // can be thrown again later.
    job_stopped stopped(cause, std::make_exception_ptr(cause), job);
    // Set by hand, as no closing stage runs in this test; only the way back from the exception to
    // the files is checked.
    stopped.kept_earlier = kept;
    credits_not_written not_written(cause, job);
    not_written.kept_earlier = kept;
    // Pointers to the common base let three types share one table, so find_kept_credits has to
    // find the real type by itself. A plain runtime_error carries no kept files, which gives an
    // empty line.
    const struct {
        const char* name;
        const std::exception* failure;
        std::string line;
    } cases[] = {
        { "stopped at a result", &stopped, "Earlier credits kept in a.xlsx and its page" },
        { "credits not written", &not_written, "Earlier credits kept in a.xlsx and its page" },
        { "failed before any credit", &cause, "" },
    };
    for (const auto& failed : cases) {
        SCOPED_TRACE(failed.name);
        EXPECT_EQ(describe_kept_credits_line(find_kept_credits(*failed.failure)), failed.line);
    }
}

// The user who starts at the minute named must not be refused again.
TEST(user_messages, a_refused_job_is_told_a_minute_by_which_it_fits)
{
    // Ten o'clock on 4 January 2027 in local time: tm_year counts from 1900 and tm_mon from 0. The
    // -1 leaves it to mktime to find whether summer time applies.
    std::tm ten_o_clock {};
    ten_o_clock.tm_year = 2027 - 1900;
    ten_o_clock.tm_mon = 0;
    ten_o_clock.tm_mday = 4;
    ten_o_clock.tm_hour = 10;
    ten_o_clock.tm_isdst = -1;
    const call_clock::time_point at_ten = call_clock::from_time_t(std::mktime(&ten_o_clock));
    // The minute is rounded up, never down. Exactly 10:10:00 may be shown as 10:10, but one
    // millisecond more gives 10:11, as does 10:10:59.999; naming 10:10 there would send the user
    // back too early.
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        { std::chrono::minutes(10), "10:10" },
        { std::chrono::minutes(10) + std::chrono::milliseconds(1), "10:11" },
        { std::chrono::minutes(10) + std::chrono::seconds(30), "10:11" },
        { std::chrono::minutes(10) + std::chrono::milliseconds(59999), "10:11" },
    };
    for (const auto& [after, shown] : cases) {
        call_budget budget = weigh_call_budget(std::vector(3600, at_ten), 3, at_ten);
        // Overwrites the computed time, so that the case decides the minute and the calls given
        // above only have to make a budget.
        budget.fits_at = at_ten + after;
        // Compares just the end of the text, which leaves the wording before it free to change.
        EXPECT_TRUE(describe_budget_refusal(budget).ends_with(
            std::string("this job fits at ") + shown + "."))
            << describe_budget_refusal(budget);
    }
}

// The count of photos kept is grouped as the other status lines group theirs.
TEST(user_messages, going_on_with_an_earlier_job_tells_the_photos_already_saved)
{
    // One photo takes the singular; from a thousand on, a comma groups the digits.
    EXPECT_EQ(describe_going_on_with_earlier_job(1),
        "Going on with the earlier job: 1 photo already saved");
    EXPECT_EQ(describe_going_on_with_earlier_job(1234),
        "Going on with the earlier job: 1,234 photos already saved");
}

}
