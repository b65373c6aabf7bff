// The status band below START: how a job's end is told in its lines and boxes, a refused job's
// reason, the key's hour below the bar, and each line drawn and read from its own text.
#include "gui/job_status.h"

#include "gui/main_window.h"
#include "gui/window_driver.h"
#include "core/flickr/call_ledger.h"
#include "core/disk/credentials_store.h"
#include "core/disk/error_log.h"
#include "core/job/download_job.h"
#include "core/job/user_messages.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// A window on a fake of its own, in a folder of its own, for one case of a table.
struct window_on_fake {
    window_on_fake()
    {
        open_error_log();
        window.view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.view.get()));
    }

    scoped_working_directory directory;
    fake_flickr fake;
    // What a job waiting for the key's hour does; unless a test says otherwise it ends the job.
    std::function<void(call_clock::time_point until)> on_wait
        = [](call_clock::time_point) { throw std::runtime_error("ended while waiting"); };
    main_window window = create_main_window({
        .endpoints = built_in_endpoints,
        .transport = fake_transport(fake),
        .open_url = [](const QUrl&) {},
        .ask_and_store_credentials = {},
        .wait_until = [this](call_clock::time_point until) { on_wait(until); },
    });
};

// The job run by the core alone, for the description of the failure that ends it.
std::string describe_failure_of_job(const fake_flickr& fake)
{
    // Runs the same search, "cats" with limit 3, against the same fake but without a window, so
    // the expected text comes from the core and not from a copy in the table. The cases with no
    // line of their own must therefore ask for 3 photos as well.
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
    // An ordinary text and not an exception, so a job that wrongly succeeds shows up as a mismatch
    // with the status line.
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
    // Records in download_errors.log: one for each photo not saved.
    int records_logged;
};

// Three photos are on offer whatever the case's limit, so "1 of 1" counts the photos asked for and
// not those found.
void store_pair_and_add_photos(fake_flickr& fake)
{
    replace_api_credentials("test-key", stored_secret);
    fake.add_standard_photos(3, make_noise_jpeg(40, 30));
}

const outcome_case outcome_cases[] = {
    { "every photo saved", "3", store_pair_and_add_photos,
        "Saved 3 of 3 images in downloaded_images/cats", "", "Download Complete", 0 },
    { "one photo asked for", "1", store_pair_and_add_photos,
        "Saved 1 of 1 image in downloaded_images/cats", "", "Download Complete", 0 },
    { "a photo skipped", "3",
        [](fake_flickr& fake) {
            replace_api_credentials("test-key", stored_secret);
            const auto records = fake.add_standard_photos(3, make_noise_jpeg(40, 30));
            fake.set_image(fake_flickr::farm_image_host(records[1]),
                fake_flickr::image_path(records[1]),
                fake_image { .status = 404,
                    .body = "gone",
                    .redirect_to = {},
                    .stall = {},
                    .retry_after = {} });
        },
        "Saved 2 of 3 images in downloaded_images/cats",
        "1 could not be downloaded; see download_errors.log", "Download Complete", 1 },
    { "a refused key", "3",
        [](fake_flickr& fake) {
            // The pair is stored as usual, but the fake then accepts another key, so the refusal
            // comes from the service and not from a missing pair.
            store_pair_and_add_photos(fake);
            fake.set_accepted_api_key("another-key");
        },
        nullptr, "", "", 0 },
    { "a failed search", "3",
        [](fake_flickr& fake) {
            store_pair_and_add_photos(fake);
            fake.set_rest_failure(503, "text/html", "<html>Service Unavailable</html>");
        },
        nullptr, "", "", 0 },
    { "no stored key", "3", [](fake_flickr&) {},
        "No Flickr key is stored: set one with Set Flickr Key", "", "API Credentials", 0 },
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
        const QGraphicsSimpleTextItem* status_line
            = find_band_line(run.window.status, band_line::status).painted;
        const QGraphicsSimpleTextItem* detail_line
            = find_band_line(run.window.status, band_line::detail).painted;
        QString line_behind_box;
        message_box_answerer answerer([&](QMessageBox&) { line_behind_box = status_line->text(); });
        std::string report;
        {
            captured_output output;
            start_job(run.window, "cats", outcome.download_limit);
            report = output.standard_error();
        }

        if (outcome.line != nullptr) {
            EXPECT_EQ(status_line->text(), line);
            EXPECT_EQ(detail_line->text(), outcome.detail);
        } else {
            // A long failure goes on over the second line.
            const QString detail = detail_line->text();
            EXPECT_EQ(status_line->text() + (detail.isEmpty() ? "" : " ") + detail, line);
            EXPECT_LE(detail_line->sceneBoundingRect().right(), 600);
        }
        EXPECT_FALSE(run.window.status.bar_fill->isVisible());
        EXPECT_FALSE(line.contains(stored_secret));
        EXPECT_LE(status_line->sceneBoundingRect().right(), 600);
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
        // The window's job writes each photo it could not save to the log, as the core's does.
        const std::string log = read_whole_file("download_errors.log");
        EXPECT_EQ(count_occurrences(log, " - ERROR - "), outcome.records_logged) << log;
    }
}

// A refused job says so and why above the bar, and every job ends with the key's hour below it.
// The refusal's picture is kept as screenshot-budget.png beside the other screenshots.
TEST(job_status, a_waiting_job_and_the_keys_hour_show_in_the_status_band)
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
    const job_status& status = run.window.status;
    QGraphicsSimpleTextItem* status_line = find_band_line(status, band_line::status).painted;
    QGraphicsSimpleTextItem* budget_line = find_band_line(status, band_line::budget).painted;
    QString waiting;
    bool bar_shown = false;
    // The job waits on a thread of its own, and tells the window through queued events: the
    // window is read once it has taken the events sent before the wait.
    run.on_wait = [&](call_clock::time_point) {
        QMetaObject::invokeMethod(
            run.window.view.get(),
            [&] {
                waiting = status_line->text();
                bar_shown = status.bar_track->isVisible();
                run.window.view->grab().save(QString::fromStdString(BUDGET_SCREENSHOT_OUTPUT));
            },
            Qt::BlockingQueuedConnection);
        throw std::runtime_error("ended while waiting");
    };
    {
        captured_output output;
        start_job(run.window, "cats", "500");
    }
    EXPECT_TRUE(waiting.contains(QRegularExpression(
        "^Waiting for the key's hourly budget: goes on at [0-2][0-9]:[0-5][0-9] \u00b7 0 of 500 "
        "saved$")))
        << waiting.toStdString();
    EXPECT_TRUE(bar_shown);
    EXPECT_EQ(budget_line->text(),
        "This key has made 3,000 calls to Flickr in the last hour, of about 3,600");
    for (const QGraphicsSimpleTextItem* item :
        { status_line, find_band_line(status, band_line::detail).painted, budget_line }) {
        EXPECT_GE(item->sceneBoundingRect().left(), 0);
        EXPECT_LE(item->sceneBoundingRect().right(), 600);
    }
    EXPECT_TRUE(run.fake.requests().empty());
    EXPECT_TRUE(answerer.boxes.empty());

    run.window.query_input->clear();
    run.window.download_limit_input->clear();
    {
        captured_output output;
        start_job(run.window, "cats", "3");
    }
    EXPECT_EQ(status_line->text(), "Saved 3 of 3 images in downloaded_images/cats");
    EXPECT_EQ(budget_line->text(),
        "This key has made 3,007 calls to Flickr in the last hour, of about 3,600");
    ASSERT_EQ(answerer.boxes.size(), 1U);
}

// What a screen reader reads of each painted line: the whole text, at the line's own place.
void expect_spoken_as_painted(const job_status& status)
{
    for (const auto& [painted, spoken] : status.lines) {
        SCOPED_TRACE(spoken->text().toStdString());
        EXPECT_EQ(painted->text().split(QChar('\n')).join(QChar(' ')), spoken->text());
        if (!painted->text().isEmpty()) {
            EXPECT_NEAR(painted->sceneBoundingRect().top(), spoken->geometry().top(), 1);
        }
    }
}

// The longest outcome line, for a term of 100 characters and the longest licence wording, wraps
// over rows inside the band, none cut; the lines, the bar and the links below it move down and
// stay clear of the bottom buttons.
TEST(job_status, the_longest_outcome_shows_whole_inside_the_band)
{
    ensure_test_certificates();
    window_on_fake run;
    store_pair_and_add_photos(run.fake);
    QString term;
    while (term.size() < 100)
        term += term.isEmpty() ? "lighthouse" : " lighthouse";
    term = term.left(100);
    run.window.licence_choice->setCurrentIndex(3);
    message_box_answerer answerer;
    {
        captured_output output;
        start_job(run.window, term, "3");
    }
    const job_status& status = run.window.status;
    const band_line_items& status_line = find_band_line(status, band_line::status);
    const QRectF budget_line
        = find_band_line(status, band_line::budget).painted->sceneBoundingRect();
    const QString whole = status_line.spoken->text();
    EXPECT_TRUE(whole.startsWith("Saved 3 of 3 images with licences that allow commercial use "
                                 "and changes in downloaded_images/"))
        << whole.toStdString();
    EXPECT_TRUE(whole.endsWith(term.right(20))) << whole.toStdString();
    EXPECT_FALSE(whole.contains(QChar(0x2026)));
    EXPECT_GE(status_line.painted->text().count(QChar('\n')), 1) << "the line was not wrapped";
    expect_spoken_as_painted(status);
    const QRectF line = status_line.painted->sceneBoundingRect();
    EXPECT_GE(line.left(), 20);
    EXPECT_LE(line.right(), 580);
    EXPECT_LT(line.bottom(), budget_line.top());
    const QRectF links = status.credits_link->graphicsProxyWidget()->sceneBoundingRect();
    EXPECT_TRUE(status.credits_link->isVisible());
    EXPECT_GT(links.top(), budget_line.bottom());
    EXPECT_LT(links.bottom(), 762.5) << "the links reach the bottom buttons";
}

// A job stopped by a failure shows the links only when the page of the photos saved before it
// was written; one whose page could not be written points at nothing, even after a job whose
// links were shown.
TEST(job_status, links_follow_a_stopped_jobs_page_only_when_it_was_written)
{
    ensure_test_certificates();
    window_on_fake run;
    replace_api_credentials("test-key", stored_secret);
    const auto records = run.fake.add_standard_photos(3, make_noise_jpeg(40, 30));
    run.fake.set_photo_info(records[1]["id"],
        { { "stat", "fail" }, { "code", 105 }, { "message", "Service currently unavailable" } });
    std::filesystem::create_directories("downloaded_images/cats/cats_credits.html/in-the-way");
    struct stop_case {
        const char* term;
        bool page_written;
    };
    const stop_case cases[] = { { "dogs", true }, { "cats", false } };
    message_box_answerer answerer;
    for (const stop_case& job : cases) {
        SCOPED_TRACE(job.term);
        run.window.query_input->clear();
        run.window.download_limit_input->clear();
        {
            captured_output output;
            start_job(run.window, job.term, "3");
        }
        const QString shown = find_band_line(run.window.status, band_line::status).spoken->text()
            + " " + find_band_line(run.window.status, band_line::detail).spoken->text();
        EXPECT_TRUE(shown.startsWith("Stopped at result 2 of 3")) << shown.toStdString();
        EXPECT_EQ(shown.contains("failed too"), !job.page_written) << shown.toStdString();
        EXPECT_EQ(run.window.status.credits_link->isVisible(), job.page_written);
        EXPECT_EQ(run.window.status.folder_link->isVisible(), job.page_written);
    }
    EXPECT_TRUE(answerer.boxes.empty());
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
    const QGraphicsSimpleTextItem* kept_line = find_band_line(status, band_line::kept).painted;
    const QRegularExpression kept_pattern(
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
        shown.push_back(kept_line->text());
        expect_spoken_as_painted(status);
        if (shown.size() == 2)
            kept_after_second = list_files("downloaded_images/cats");
        EXPECT_TRUE(kept_line->toolTip().isEmpty()) << "the line was cut short";
        EXPECT_LE(kept_line->sceneBoundingRect().right(), 600);
        EXPECT_GT(kept_line->sceneBoundingRect().top(),
            find_band_line(status, band_line::detail).painted->sceneBoundingRect().bottom());
        EXPECT_LT(kept_line->sceneBoundingRect().bottom(),
            find_band_line(status, band_line::budget).painted->sceneBoundingRect().top());
    }
    EXPECT_EQ(shown[0], "");
    const QRegularExpressionMatch kept = kept_pattern.match(shown[1]);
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

// Words of the line's own, "kept1 kept2 …", wider together than widths lines of the band.
QString make_line_text(const band_line_items& line, const char* name, double widths)
{
    const QFontMetricsF metrics(line.painted->font());
    QString text;
    for (int word = 1; metrics.horizontalAdvance(text) <= widths * 560; ++word)
        text += (text.isEmpty() ? "" : " ") + QString::fromUtf8(name) + QString::number(word);
    return text;
}

// The line is drawn from the text, wrapped into rows of the band's width, the fourth cut short
// with the whole text in the tooltip, and read whole from a label that lies over those rows.
void expect_drawn_and_read_from(const band_line_items& line, const QString& text)
{
    const QStringList rows = line.painted->text().split(QChar('\n'));
    const QFontMetricsF metrics(line.painted->font());
    EXPECT_LE(rows.size(), 4);
    for (const QString& row : rows)
        EXPECT_LE(metrics.horizontalAdvance(row), 560) << row.toStdString();
    const QString joined = rows.join(QChar(' '));
    if (joined.endsWith(QChar(0x2026))) {
        EXPECT_EQ(rows.size(), 4);
        EXPECT_TRUE(text.startsWith(joined.chopped(1))) << joined.toStdString();
        EXPECT_EQ(line.painted->toolTip(), text);
    } else {
        EXPECT_EQ(joined, text);
        EXPECT_EQ(line.painted->toolTip(), "");
    }
    EXPECT_EQ(line.spoken->text(), text);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(line.spoken)->text(QAccessible::Name), text);
    // The rows are drawn a font's height apart.
    const QRect read = line.spoken->geometry();
    EXPECT_NEAR(read.top(), line.painted->sceneBoundingRect().top(), 1);
    EXPECT_NEAR(read.height(), static_cast<double>(rows.size()) * metrics.height(), 1);
}

struct length_case {
    const char* name;
    // How many of the band's widths its words take.
    double widths;
    std::size_t least_rows;
};

const length_case length_cases[] = {
    { "one row", 0.5, 1 },
    { "three rows", 2.5, 3 },
    { "past four rows", 6, 4 },
};

// Every line of the band, set through its name while each other line holds a text of its own, is
// drawn and read from its own text alone, at any length; the lines, the bar and the links below
// it move down clear of its rows.
TEST(job_status, each_line_of_the_band_is_drawn_and_read_from_its_own_text)
{
    ensure_test_certificates();
    window_on_fake run;
    const job_status& status = run.window.status;
    for (const band_line_row& entry : band_lines) {
        for (const length_case& length : length_cases) {
            SCOPED_TRACE(std::string(entry.name) + ", " + length.name);
            std::array<QString, std::size(band_lines)> texts;
            for (const band_line_row& line : band_lines) {
                const std::size_t index = static_cast<std::size_t>(line.line);
                texts[index] = make_line_text(
                    status.lines[index], line.name, line.line == entry.line ? length.widths : 0.5);
                show_band_line(status, line.line, texts[index]);
            }
            EXPECT_GE(find_band_line(status, entry.line).painted->text().count(QChar('\n')) + 1,
                length.least_rows);
            double bottom = 0;
            for (const band_line_row& line : band_lines) {
                SCOPED_TRACE(line.name);
                const band_line_items& items = find_band_line(status, line.line);
                expect_drawn_and_read_from(items, texts[static_cast<std::size_t>(line.line)]);
                EXPECT_GT(items.painted->sceneBoundingRect().top(), bottom);
                bottom = items.painted->sceneBoundingRect().bottom();
                if (line.line == band_line::detail) {
                    EXPECT_GT(status.bar_track->sceneBoundingRect().top(), bottom);
                    EXPECT_EQ(status.spoken_bar->geometry().top(),
                        status.bar_track->sceneBoundingRect().toAlignedRect().top());
                }
            }
            EXPECT_GT(
                status.credits_link->graphicsProxyWidget()->sceneBoundingRect().top(), bottom);
        }
    }
}

// What a report calls an item of the window: its text, or its widget's.
std::string name_item(const QGraphicsItem* item)
{
    if (const auto* text = dynamic_cast<const QGraphicsSimpleTextItem*>(item))
        return "text \"" + text->text().left(30).toStdString() + "\"";
    if (const auto* proxy = dynamic_cast<const QGraphicsProxyWidget*>(item)) {
        if (const auto* button = qobject_cast<const QPushButton*>(proxy->widget()))
            return "button \"" + button->text().toStdString() + "\"";
        return std::string("widget ") + proxy->widget()->metaObject()->className() + " \""
            + proxy->widget()->accessibleName().toStdString() + "\"";
    }
    return "item of type " + std::to_string(item->type());
}

// Every visible item of the window stands clear of every other and inside the view. The
// gradient that they all lie on, the bar's fill on its track and the white line of no height
// along a field's edge are each meant to lie on another item.
void expect_clear_of_each_other_inside_the_view(const main_window& window)
{
    QList<QGraphicsItem*> items = window.view->scene()->items(Qt::AscendingOrder);
    items.removeIf([&](const QGraphicsItem* item) {
        const auto* rect = dynamic_cast<const QGraphicsRectItem*>(item);
        return item->parentItem() != nullptr || !item->isVisible() || item == items.front()
            || item == window.status.bar_fill || (rect && rect->rect().height() == 0)
            || item->boundingRect().isEmpty();
    });
    const QRectF view_rect(window.view->viewport()->rect());
    for (qsizetype first = 0; first < items.size(); ++first) {
        const QRectF place = items[first]->sceneBoundingRect();
        EXPECT_TRUE(view_rect.contains(window.view->viewportTransform().mapRect(place)))
            << name_item(items[first]) << " lies outside the view";
        for (qsizetype second = first + 1; second < items.size(); ++second)
            EXPECT_FALSE(place.intersects(items[second]->sceneBoundingRect()))
                << name_item(items[first]) << " overlaps " << name_item(items[second]);
    }
}

// After the longest outcome line, of a 100-character term with the longest licence wording, and
// with every line of the band at the most rows any text takes, nothing on the window overlaps
// and all of it stays in view: what stands below the band moves down and the canvas grows. Once
// the band is cleared the window is as it was.
TEST(job_status, the_fullest_band_overlaps_nothing_and_the_window_holds_it)
{
    ensure_test_certificates();
    window_on_fake run;
    store_pair_and_add_photos(run.fake);
    const QSize start_size = run.window.view->size();
    const QRectF start_canvas = run.window.view->scene()->sceneRect();
    const QRectF start_button
        = run.window.set_key_button->graphicsProxyWidget()->sceneBoundingRect();
    run.window.licence_choice->setCurrentIndex(3);
    message_box_answerer answerer;
    {
        captured_output output;
        start_job(run.window, QString("lighthouse ").repeated(10).left(100), "3");
    }
    const job_status& status = run.window.status;
    ASSERT_TRUE(status.credits_link->isVisible());
    {
        SCOPED_TRACE("the longest outcome");
        QCoreApplication::processEvents();
        expect_clear_of_each_other_inside_the_view(run.window);
    }
    for (const band_line_row& entry : band_lines)
        show_band_line(
            status, entry.line, make_line_text(find_band_line(status, entry.line), entry.name, 6));
    {
        SCOPED_TRACE("every line at its most rows");
        QCoreApplication::processEvents();
        expect_clear_of_each_other_inside_the_view(run.window);
    }
    clear_job_status(status);
    QCoreApplication::processEvents();
    EXPECT_EQ(run.window.view->size(), start_size);
    EXPECT_EQ(run.window.view->scene()->sceneRect(), start_canvas);
    EXPECT_EQ(run.window.set_key_button->graphicsProxyWidget()->sceneBoundingRect(), start_button);
}

}
