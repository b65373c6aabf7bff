// The status band below START: how a job's end is told in its lines and boxes, a refused job's
// reason, and the key's hour below the bar.
#include "gui/job_status.h"

#include "gui/main_window.h"
#include "gui/window_driver.h"
#include "core/flickr/call_ledger.h"
#include "core/disk/credentials_store.h"
#include "core/job/download_job.h"
#include "core/job/user_messages.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <QGraphicsSimpleTextItem>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// A window on a fake of its own, in a folder of its own, for one case of a table.
struct window_on_fake {
    window_on_fake()
    {
        window.view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.view.get()));
    }

    scoped_working_directory directory;
    fake_flickr fake;
    main_window window = create_main_window({
        .endpoints = built_in_endpoints,
        .transport = fake_transport(fake),
        .open_url = [](const QUrl&) {},
        .ask_and_store_credentials = {},
    });
};

// The job run by the core alone, for the description of the failure that ends it.
std::string describe_failure_of_job(const fake_flickr& fake)
{
    recorded_messages messages;
    try {
        download_images({
            .read_search_request =
                [] {
                    return search_request { "cats", "3" };
                },
            .endpoints = built_in_endpoints,
            .transport = fake_transport(fake),
            .reporter = messages.record(),
        });
    } catch (const std::exception& failure) {
        return describe_job_failure(failure);
    }
    return "the job did not fail";
}

struct outcome_case {
    const char* name;
    const char* download_limit;
    // Sets up the fake and the stored pair.
    std::function<void(fake_flickr&)> prepare;
    // Nothing when the line is the core's description of the failure that ended the job.
    const char* line;
    const char* detail;
    // The box the job opened, if any.
    const char* box_title;
};

void store_pair_and_add_photos(fake_flickr& fake)
{
    replace_api_credentials("test-key", stored_secret);
    fake.add_standard_photos(3, make_noise_jpeg(40, 30));
}

const outcome_case outcome_cases[] = {
    { "every photo saved", "3", store_pair_and_add_photos,
        "Saved 3 of 3 images in downloaded_images/cats", "", "Download Complete" },
    { "one photo asked for", "1", store_pair_and_add_photos,
        "Saved 1 of 1 image in downloaded_images/cats", "", "Download Complete" },
    { "a photo skipped", "3",
        [](fake_flickr& fake) {
            replace_api_credentials("test-key", stored_secret);
            const auto records = fake.add_standard_photos(3, make_noise_jpeg(40, 30));
            fake.set_image(fake_flickr::farm_image_host(records[1]),
                fake_flickr::image_path(records[1]),
                fake_image { .status = 404, .body = "gone", .redirect_to = {}, .stall = {} });
        },
        "Saved 2 of 3 images in downloaded_images/cats",
        "1 could not be downloaded; see download_errors.log", "Download Complete" },
    { "a refused key", "3",
        [](fake_flickr& fake) {
            store_pair_and_add_photos(fake);
            fake.set_accepted_api_key("another-key");
        },
        nullptr, "", "" },
    { "a failed search", "3",
        [](fake_flickr& fake) {
            store_pair_and_add_photos(fake);
            fake.set_rest_failure(503, "text/html", "<html>Service Unavailable</html>");
        },
        nullptr, "", "" },
    { "no stored key", "3", [](fake_flickr&) {},
        "No Flickr key is stored: set one with Set Flickr Key", "", "API Credentials" },
};

TEST(job_status, status_line_tells_how_the_job_ended)
{
    ensure_test_certificates();
    for (const outcome_case& outcome : outcome_cases) {
        SCOPED_TRACE(outcome.name);
        window_on_fake run;
        outcome.prepare(run.fake);
        const QString line = outcome.line != nullptr
            ? QString::fromUtf8(outcome.line)
            : QString::fromStdString(describe_failure_of_job(run.fake));
        QString line_behind_box;
        message_box_answerer answerer(
            [&](QMessageBox&) { line_behind_box = run.window.status.line->text(); });
        std::string report;
        {
            captured_output output;
            start_job(run.window, "cats", outcome.download_limit);
            report = output.standard_error();
        }

        if (outcome.line != nullptr) {
            EXPECT_EQ(run.window.status.line->text(), line);
            EXPECT_EQ(run.window.status.detail->text(), outcome.detail);
        } else {
            // A long failure goes on over the second line.
            const QString detail = run.window.status.detail->text();
            EXPECT_EQ(
                run.window.status.line->text() + (detail.isEmpty() ? "" : " ") + detail, line);
            EXPECT_LE(run.window.status.detail->sceneBoundingRect().right(), 600);
        }
        EXPECT_FALSE(run.window.status.bar_fill->isVisible());
        EXPECT_FALSE(line.contains(stored_secret));
        EXPECT_LE(run.window.status.line->sceneBoundingRect().right(), 600);
        std::vector<QString> titles;
        for (const shown_box& box : answerer.boxes)
            titles.push_back(box.title);
        EXPECT_EQ(titles,
            *outcome.box_title ? std::vector<QString> { outcome.box_title }
                               : std::vector<QString> {});
        if (std::string(outcome.box_title) == "Download Complete") {
            EXPECT_EQ(line_behind_box, line) << "the line was set after the box opened";
        }
        if (outcome.line == nullptr) {
            EXPECT_NE(report.find("\"START\" failed"), std::string::npos) << report;
        }
    }
}

// A refused job says so and why above the bar, and every job ends with the key's hour below it.
// The refusal's picture is kept as screenshot-budget.png beside the other screenshots.
TEST(job_status, a_refused_job_and_the_keys_hour_show_in_the_status_band)
{
    ensure_test_certificates();
    window_on_fake run;
    replace_api_credentials("test-key", stored_secret);
    run.fake.add_standard_photos(3, make_noise_jpeg(40, 30));
    call_ledger earlier = open_call_ledger("test-key");
    for (int call = 0; call < 3000; ++call)
        note_call(earlier, call_clock::now() - std::chrono::minutes(30));
    write_pending_calls(earlier, call_clock::now());
    message_box_answerer answerer;
    {
        captured_output output;
        start_job(run.window, "cats", "500");
    }
    const job_status& status = run.window.status;
    const QString refusal = status.line->text() + " " + status.detail->text();
    EXPECT_TRUE(refusal.startsWith("Not started: with 3,000 calls in the last hour, this job's "
                                   "1,001 could pass this key's limit of about 3,600."))
        << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(
        QRegularExpression("Up to 299 photos fit now; this job fits at [0-2][0-9]:[0-5][0-9]\\.$")))
        << refusal.toStdString();
    EXPECT_EQ(status.budget->text(),
        "This key has made 3,000 calls to Flickr in the last hour, of about 3,600");
    for (const QGraphicsSimpleTextItem* item : { status.line, status.detail, status.budget }) {
        EXPECT_GE(item->sceneBoundingRect().left(), 0);
        EXPECT_LE(item->sceneBoundingRect().right(), 600);
    }
    EXPECT_TRUE(run.fake.requests().empty());
    EXPECT_TRUE(answerer.boxes.empty());
    run.window.view->grab().save(QString::fromStdString(BUDGET_SCREENSHOT_OUTPUT));

    run.window.query_input->clear();
    run.window.download_limit_input->clear();
    {
        captured_output output;
        start_job(run.window, "cats", "3");
    }
    EXPECT_EQ(status.line->text(), "Saved 3 of 3 images in downloaded_images/cats");
    EXPECT_EQ(status.budget->text(),
        "This key has made 3,007 calls to Flickr in the last hour, of about 3,600");
    ASSERT_EQ(answerer.boxes.size(), 1U);
}

// A re-run that leaves photos of the earlier job says on a line of its own where their credits
// were kept, in full; the next job that replaces every photo shows no such line, and removes the
// kept files, which then credit none of the photos.
TEST(job_status, a_rerun_that_keeps_the_earlier_credits_says_where_on_a_line_of_its_own)
{
    ensure_test_certificates();
    window_on_fake run;
    replace_api_credentials("test-key", stored_secret);
    run.fake.add_standard_photos(3, make_noise_jpeg(40, 30));
    message_box_answerer answerer;
    const job_status& status = run.window.status;
    const QRegularExpression kept_line(
        "^Earlier credits kept in cats_details_(\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d)\\.xlsx and its "
        "page$");
    const QString limits[] = { "3", "1", "3" };
    std::vector<QString> shown;
    std::vector<std::string> kept_after_second;
    for (const QString& limit : limits) {
        run.window.query_input->clear();
        run.window.download_limit_input->clear();
        {
            captured_output output;
            start_job(run.window, "cats", limit);
        }
        shown.push_back(status.kept->text());
        if (shown.size() == 2)
            kept_after_second = list_files("downloaded_images/cats");
        EXPECT_TRUE(status.kept->toolTip().isEmpty()) << "the line was cut short";
        EXPECT_LE(status.kept->sceneBoundingRect().right(), 600);
        EXPECT_GT(
            status.kept->sceneBoundingRect().top(), status.detail->sceneBoundingRect().bottom());
        EXPECT_LT(
            status.kept->sceneBoundingRect().bottom(), status.budget->sceneBoundingRect().top());
    }
    EXPECT_EQ(shown[0], "");
    const QRegularExpressionMatch kept = kept_line.match(shown[1]);
    ASSERT_TRUE(kept.hasMatch()) << shown[1].toStdString();
    const std::string stamp = kept.captured(1).toStdString();
    for (const std::string& name :
        { "cats_details_" + stamp + ".xlsx", "cats_credits_" + stamp + ".html" }) {
        EXPECT_NE(std::find(kept_after_second.begin(), kept_after_second.end(), name),
            kept_after_second.end())
            << name;
        EXPECT_FALSE(
            std::filesystem::exists(std::filesystem::path("downloaded_images/cats") / name))
            << name;
    }
    EXPECT_EQ(shown[2], "");
}

}
