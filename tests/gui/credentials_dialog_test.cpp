/*
 * Checks the modal credentials dialog, alone and opened from the main window, by acting on it from
 * inside its own blocking wait. Each test queues its steps on zero timers first and then makes the
 * call that blocks, so the steps run in the event loop of that call, each with a freshly inspected
 * view of the dialog. Leaving the inner scope checks that every step was started, and the test
 * then reads the outcome from the stored pair, the status band or the fake's requests. The steps
 * must therefore exist before the call that opens the dialog.
 */
#include "gui/credentials_dialog.h"

#include "gui/main_window.h"
#include "gui/window_driver.h"
#include "core/job/download_job.h"
#include "core/disk/error_log.h"
#include "core/job/user_messages.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsSimpleTextItem>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Skips message boxes because one can carry the same title: a job started with no stored pair
// opens one. Gives null once the dialog is hidden or gone.
QWidget* find_dialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == "API Credentials"
            && !qobject_cast<QMessageBox*>(widget))
            return widget;
    return nullptr;
}

// Unlike find_dialog, this counts hidden dialogs too, so a result of 0 after closing means the
// widget was destroyed and not just hidden.
int count_dialogs()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += widget->windowTitle() == "API Credentials" && !qobject_cast<QMessageBox*>(widget);
    return count;
}

// Borrowed pointers, good only while the dialog lives, so each step gets a new view. A pointer
// stays null when its widget was not found.
struct dialog_view {
    QWidget* window = nullptr;
    QLineEdit* key_entry = nullptr;
    QLineEdit* secret_entry = nullptr;
    QPushButton* ok_button = nullptr;
};

dialog_view inspect_dialog()
{
    dialog_view view { .window = find_dialog() };
    if (!view.window)
        return view;
    auto entries = view.window->findChildren<QLineEdit*>();
    // With any other number of fields both entries stay null, so a step's check fails instead of
    // an index running out of range. The accessible names checked in the opening test confirm that
    // the key comes first.
    if (entries.size() == 2) {
        view.key_entry = entries[0];
        view.secret_entry = entries[1];
    }
    view.ok_button = view.window->findChild<QPushButton*>();
    return view;
}

// Runs the steps one after another inside the dialog's wait, then checks nothing was left out.
class while_dialog_waits {
public:
    explicit while_dialog_waits(std::vector<std::function<void(dialog_view&)>> steps)
        : steps_(std::move(steps))
    {
        // A zero timer fires only once an event loop runs, which puts the first step inside the
        // blocking call made after this constructor. The timers belong to context_, so those still
        // pending are dropped with this object and cannot reach it afterwards.
        QTimer::singleShot(0, &context_, [this] { run_next(); });
        // A wait that never ends would hang the run; fail and let it go instead.
        QTimer::singleShot(10000, &context_, [] {
            // The ten seconds cover all the steps together, including a job that one of them runs.
            // Closing the dialog lets the blocked call return, so the test goes on to its end with
            // the failure recorded.
            ADD_FAILURE() << "the dialog's wait did not end";
            if (QWidget* dialog = find_dialog())
                dialog->close();
        });
    }
    ~while_dialog_waits() { EXPECT_EQ(next_, steps_.size()) << "the dialog's wait ended early"; }

private:
    // The next step is posted only after the current one returns, so a step that runs an event
    // loop of its own, as when it waits for a job, is not interrupted by its successor.
    void run_next()
    {
        dialog_view view = inspect_dialog();
        if (next_ >= steps_.size())
            return;
        // The count goes up before the call, so it tells steps started. A failed ASSERT inside a
        // step leaves only that step, and the later ones still run.
        steps_[next_++](view);
        if (next_ < steps_.size())
            QTimer::singleShot(0, &context_, [this] { run_next(); });
    }

    QObject context_;
    std::vector<std::function<void(dialog_view&)>> steps_;
    std::size_t next_ = 0;
};

// The texts go in at the cursor and do not replace what a field holds: an empty key after an
// earlier step typed "after" still confirms "after".
void type_and_press_ok(dialog_view& view, const QString& key, const QString& secret)
{
    ASSERT_TRUE(view.key_entry && view.secret_entry && view.ok_button);
    // Inserted as a paste would, since key clicks carry only ASCII.
    view.key_entry->insert(key);
    view.secret_entry->insert(secret);
    QTest::mouseClick(view.ok_button, Qt::LeftButton);
}

TEST(credentials_dialog, is_centred_on_the_screen_rounding_down)
{
    EXPECT_EQ(compute_centered_geometry(QSize(1920, 1080), 300, 200), QRect(810, 440, 300, 200));
    EXPECT_EQ(compute_centered_geometry(QSize(1366, 768), 300, 200), QRect(533, 284, 300, 200));
    // The spare room is odd here: 801 - 300 = 501 and 601 - 200 = 401, whose halves 250.5 and
    // 200.5 become 250 and 200.
    EXPECT_EQ(compute_centered_geometry(QSize(801, 601), 300, 200), QRect(250, 200, 300, 200));
    // A screen smaller than the dialog gives a negative corner, (250 - 300) / 2 = -25, which is
    // not moved to 0: the dialog sticks out equally on both sides.
    EXPECT_EQ(compute_centered_geometry(QSize(250, 150), 300, 200), QRect(-25, -25, 300, 200));
}

TEST(credentials_dialog, opens_without_focus_masks_the_secret_and_binds_no_keys)
{
    scoped_working_directory directory;
    std::optional<api_credentials> result;
    {
        while_dialog_waits steps({
            [](dialog_view& view) {
                ASSERT_TRUE(view.window);
                EXPECT_EQ(view.window->size(), QSize(300, 200));
                QSize screen = view.window->screen()->size();
                EXPECT_EQ(view.window->geometry().topLeft(),
                    QPoint((screen.width() - 300) / 2, (screen.height() - 200) / 2));
                // No entry or button may hold the focus before the first Tab, so either no widget
                // has it or the dialog itself does.
                QWidget* focused = QApplication::focusWidget();
                EXPECT_TRUE(focused == nullptr || focused == view.window);
                ASSERT_TRUE(view.key_entry && view.secret_entry);
                EXPECT_EQ(view.key_entry->accessibleName(), "api_key");
                EXPECT_EQ(view.secret_entry->accessibleName(), "api_secret");
            },
            [](dialog_view& view) {
                // Nothing inside is focused yet, so the first Tab goes to the window; each later
                // one goes to the widget that the Tab before it reached.
                QTest::keyClick(view.window, Qt::Key_Tab);
                EXPECT_EQ(QApplication::focusWidget(), view.key_entry);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                EXPECT_EQ(QApplication::focusWidget(), view.secret_entry);
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                EXPECT_EQ(QApplication::focusWidget(), view.ok_button);
            },
            [](dialog_view& view) {
                QTest::keyClicks(view.secret_entry, "abc");
                EXPECT_EQ(view.secret_entry->displayText(), "***");
                // Whether these keys closed the dialog shows in the next step, which looks for the
                // window anew.
                QTest::keyClick(view.key_entry, Qt::Key_Return);
                QTest::keyClick(view.secret_entry, Qt::Key_Enter);
                QTest::keyClick(view.window, Qt::Key_Escape);
            },
            [](dialog_view& view) {
                EXPECT_TRUE(view.window) << "Enter or Escape closed the dialog";
                if (view.window)
                    view.window->close();
            },
        });
        result = ask_credentials(nullptr);
    }
    EXPECT_FALSE(result) << "a dialog closed without OK gave a pair";
    EXPECT_EQ(count_dialogs(), 0);
}

TEST(credentials_dialog, ok_stores_both_texts_exactly_as_typed)
{
    // An empty pair, blanks at either end that must not be trimmed, and a character outside ASCII,
    // whose two UTF-8 bytes must come back unchanged.
    const std::pair<QString, QString> cases[] = {
        { "", "" },
        { "key with trailing blank ", " secret" },
        { QString::fromUtf8("cl\xc3\xa9"), "s" },
    };
    for (const auto& [key, secret] : cases) {
        scoped_working_directory directory;
        // With another pair stored beforehand, an OK that wrote nothing would show up as "old",
        // even in the case of two empty texts.
        replace_api_credentials("old", "pair");
        {
            while_dialog_waits steps(
                { [&key, &secret](dialog_view& view) { type_and_press_ok(view, key, secret); } });
            ask_and_store_credentials(nullptr);
        }
        auto stored = load_stored_credentials();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->api_key, key.toStdString());
        EXPECT_EQ(stored->api_secret, secret.toStdString());
    }
}

TEST(credentials_dialog, closing_without_ok_leaves_the_stored_pair)
{
    scoped_working_directory directory;
    replace_api_credentials("old", "pair");
    {
        while_dialog_waits steps({ [](dialog_view& view) {
            QTest::keyClicks(view.key_entry, "typed but not confirmed");
            view.window->close();
        } });
        ask_and_store_credentials(nullptr);
    }
    auto stored = load_stored_credentials();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->api_key, "old");
}

TEST(credentials_dialog, a_second_request_raises_the_open_dialog)
{
    scoped_working_directory directory;
    {
        while_dialog_waits steps({
            [](dialog_view&) {
                // Called while the first request still waits, this must come back without a pair.
                // If it waited as well, the step that presses OK would not be posted until that
                // wait ended.
                EXPECT_FALSE(ask_credentials(nullptr));
                EXPECT_EQ(count_dialogs(), 1);
            },
            [](dialog_view& view) { type_and_press_ok(view, "k", "s"); },
        });
        ask_and_store_credentials(nullptr);
    }
    EXPECT_EQ(load_stored_credentials()->api_key, "k");
}

// The main window with START wired to the fake, and every message box answered at once.
struct main_window_on_fake {
    main_window_on_fake()
    {
        open_error_log();
        fake.add_standard_photos(2, make_noise_jpeg(20, 20));
        window = create_main_window(main_window_settings {
            .endpoints = built_in_endpoints,
            .transport = fake_transport(fake),
            .open_url = [](const QUrl&) {},
            .ask_and_store_credentials = ask_and_store_credentials,
        });
        window.view->show();
        QObject::connect(&box_closer, &QTimer::timeout, [] {
            // Only message boxes are accepted. The credentials dialog can be the active modal
            // widget too, and it is left to the steps.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->accept();
        });
        box_closer.start(20);
    }

    // Gives one key for each search request, in the order of the fake's list, so a test reads from
    // it both how many searches ran and with which key. Requests without a method are passed over.
    std::vector<std::string> keys_searched_with() const
    {
        std::vector<std::string> keys;
        for (const auto& request : fake.requests())
            if (request.params.count("method")
                && request.params.at("method") == "flickr.photos.search")
                keys.push_back(request.params.at("api_key"));
        return keys;
    }

    // Members are destroyed in reverse order, so the directory and the fake outlive the window,
    // whose transport is made from that fake.
    scoped_working_directory directory;
    fake_flickr fake;
    main_window window;
    QTimer box_closer;
};

TEST(credentials_dialog, start_during_the_wait_uses_the_pair_stored_before)
{
    main_window_on_fake on_fake;
    replace_api_credentials("before", "s1");
    on_fake.window.query_input->setText("cats");
    on_fake.window.download_limit_input->setText("2");
    {
        while_dialog_waits steps({
            [&on_fake](dialog_view& view) {
                // The new key is typed but not confirmed when START is pressed, so the job must
                // take its key from the store and not from the open dialog.
                QTest::keyClicks(view.key_entry, "after");
                QTest::mouseClick(on_fake.window.start_button, Qt::LeftButton);
                ASSERT_TRUE(wait_for_job_end(on_fake.window));
                EXPECT_EQ(on_fake.keys_searched_with(), std::vector<std::string> { "before" });
                EXPECT_TRUE(std::filesystem::exists("downloaded_images/cats/cats_details.xlsx"));
            },
            [](dialog_view& view) { type_and_press_ok(view, "", "s2"); },
        });
        // This click returns only when the dialog has closed, so the whole first job runs inside
        // it.
        QTest::mouseClick(on_fake.window.set_key_button, Qt::LeftButton);
    }
    // The next START reads the new pair without a restart.
    QTest::mouseClick(on_fake.window.start_button, Qt::LeftButton);
    ASSERT_TRUE(wait_for_job_end(on_fake.window));
    EXPECT_EQ(on_fake.keys_searched_with(), (std::vector<std::string> { "before", "after" }));
}

// A stored empty pair is not the same as no stored pair: the job goes ahead and searches with an
// empty key instead of ending for want of one.
TEST(credentials_dialog, an_empty_pair_is_what_the_next_job_uses)
{
    main_window_on_fake on_fake;
    replace_api_credentials("before", "s1");
    {
        while_dialog_waits steps({ [](dialog_view& view) { type_and_press_ok(view, "", ""); } });
        QTest::mouseClick(on_fake.window.set_key_button, Qt::LeftButton);
    }
    on_fake.window.query_input->setText("cats");
    on_fake.window.download_limit_input->setText("2");
    QTest::mouseClick(on_fake.window.start_button, Qt::LeftButton);
    ASSERT_TRUE(wait_for_job_end(on_fake.window));
    EXPECT_EQ(on_fake.keys_searched_with(), std::vector<std::string> { "" });
    EXPECT_TRUE(std::filesystem::exists("downloaded_images/cats/cats_1.jpg"));
}

// After OK the status line says the key was saved, and the calls line counts the new key's hour
// in the ledger, not the one the last job used; a dialog closed without OK changes neither.
TEST(credentials_dialog, ok_tells_the_key_saved_and_counts_its_calls)
{
    main_window_on_fake on_fake;
    replace_api_credentials("before", "s1");
    on_fake.window.query_input->setText("cats");
    on_fake.window.download_limit_input->setText("2");
    QTest::mouseClick(on_fake.window.start_button, Qt::LeftButton);
    ASSERT_TRUE(wait_for_job_end(on_fake.window));
    QGraphicsSimpleTextItem* status_line
        = find_band_line(on_fake.window.status, band_line::status).painted;
    QGraphicsSimpleTextItem* budget_line
        = find_band_line(on_fake.window.status, band_line::budget).painted;
    const QString after_job = budget_line->text();
    ASSERT_TRUE(after_job.startsWith("This key has made ")) << after_job.toStdString();
    // The first key must have calls to its name, or the 0 expected for the second key would not
    // tell the two apart.
    ASSERT_FALSE(after_job.startsWith("This key has made 0 ")) << after_job.toStdString();

    const auto set_key = [&on_fake](const QString& key) {
        while_dialog_waits steps(
            { [&key](dialog_view& view) { type_and_press_ok(view, key, "s"); } });
        QTest::mouseClick(on_fake.window.set_key_button, Qt::LeftButton);
    };
    const QString saved = QString::fromStdString(describe_key_saved());
    set_key("after");
    EXPECT_EQ(status_line->text(), saved);
    EXPECT_TRUE(budget_line->text().startsWith("This key has made 0 calls"))
        << budget_line->text().toStdString();
    // Going back to the first key must bring back its own count, which shows that the calls are
    // kept by key and that changing keys does not reset them.
    set_key("before");
    EXPECT_EQ(budget_line->text(), after_job);

    // The line already reads as saved, so a marker is needed to notice a closed dialog that wrote
    // the same message again.
    status_line->setText("unchanged");
    {
        while_dialog_waits steps({ [](dialog_view& view) { view.window->close(); } });
        QTest::mouseClick(on_fake.window.set_key_button, Qt::LeftButton);
    }
    EXPECT_EQ(status_line->text(), "unchanged");
    EXPECT_EQ(budget_line->text(), after_job);
}

TEST(credentials_dialog, closing_the_main_window_takes_the_dialog_with_it)
{
    main_window_on_fake on_fake;
    replace_api_credentials("kept", "pair");
    {
        while_dialog_waits steps({ [&on_fake](dialog_view& view) {
            ASSERT_TRUE(view.window);
            QTest::keyClicks(view.key_entry, "never confirmed");
            // Closes the main window, not the dialog, from within the dialog's wait; the wait must
            // then end by itself, well before the ten-second limit.
            on_fake.window.view->close();
        } });
        QTest::mouseClick(on_fake.window.set_key_button, Qt::LeftButton);
    }
    EXPECT_EQ(find_dialog(), nullptr);
    EXPECT_EQ(count_dialogs(), 0);
    EXPECT_EQ(load_stored_credentials()->api_key, "kept");
}

}
