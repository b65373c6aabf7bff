// The "Search Options" dialog: what it refuses and why, and the window's button, line and job
// driven by keyboard alone.
#include "gui/search_options_dialog.h"

#include "gui/main_window.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGraphicsProxyWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::year_month_day today = 2026y / 1 / 15;

struct form_case {
    const char* name;
    std::function<void(const search_options_form&)> fill;
    std::string refusal;
};

TEST(search_options_dialog, options_that_cannot_be_searched_are_refused_with_why)
{
    std::string twenty_one;
    for (int tag = 1; tag <= 21; ++tag)
        twenty_one += "t" + std::to_string(tag) + (tag < 21 ? ", " : "");
    const form_case cases[] = {
        { "21 tags, all of them",
            [&](const search_options_form& form) {
                form.tags->setText(QString::fromStdString(twenty_one));
                form.tag_mode->setCurrentIndex(1);
            },
            "Flickr takes at most 20 tags when a photo must have all of them: remove some tags, "
            "or choose \"Any of them\"." },
        { "a day that is not on the calendar",
            [](const search_options_form& form) { form.taken_to->setText("2025-02-29"); },
            "Taken to holds \"2025-02-29\", which is no date: write it as year-month-day, such as "
            "2024-01-31, or leave it empty." },
        { "tomorrow",
            [](const search_options_form& form) { form.uploaded_to->setText("2026-01-16"); },
            "The upload dates lie in the future, where no photo is yet: choose today or an "
            "earlier day." },
        { "a from after its to",
            [](const search_options_form& form) {
                form.taken_from->setText("2025-06-02");
                form.taken_to->setText("2025-06-01");
            },
            "The dates taken run backwards: the from date must not come after the to date." },
    };
    for (const form_case& each : cases) {
        SCOPED_TRACE(each.name);
        const search_options_form form = create_search_options_form(nullptr, {});
        std::unique_ptr<QDialog> owner(form.dialog);
        each.fill(form);
        const auto read = read_options_form(form, today);
        ASSERT_TRUE(std::holds_alternative<std::string>(read));
        EXPECT_EQ(std::get<std::string>(read), each.refusal);
    }
    // Twenty tags, today and a range of one day are what Flickr takes.
    const search_options_form form = create_search_options_form(nullptr, {});
    std::unique_ptr<QDialog> owner(form.dialog);
    form.tags->setText(QString::fromStdString(twenty_one.substr(0, twenty_one.rfind(','))));
    form.tag_mode->setCurrentIndex(1);
    form.uploaded_from->setText("2026-01-15");
    form.uploaded_to->setText(" 2026-01-15 ");
    const auto read = read_options_form(form, today);
    ASSERT_TRUE(std::holds_alternative<search_options>(read));
    EXPECT_EQ(std::get<search_options>(read).uploaded, (date_range { today, today }));
}

// OK with a refused option keeps the dialog open and shows why, to a screen reader as well.
TEST(search_options_dialog, ok_with_a_refused_option_keeps_the_dialog_and_says_why)
{
    const search_options_form form = create_search_options_form(nullptr, {});
    std::unique_ptr<QDialog> owner(form.dialog);
    form.dialog->show();
    form.uploaded_from->setText("2999-01-01");
    QTest::mouseClick(form.ok_button, Qt::LeftButton);
    EXPECT_TRUE(form.dialog->isVisible());
    EXPECT_EQ(form.dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(form.problem->isVisible());
    EXPECT_EQ(form.ok_button->accessibleDescription(), form.problem->text());
    EXPECT_TRUE(form.problem->text().startsWith("The upload dates lie in the future"));
}

// Every widget the keyboard reaches has a name a screen reader can say.
TEST(search_options_dialog, every_control_is_named_for_a_screen_reader)
{
    const search_options_form form = create_search_options_form(nullptr, {});
    std::unique_ptr<QDialog> owner(form.dialog);
    for (QWidget* widget : form.dialog->findChildren<QWidget*>()) {
        // A choice box's list, which newer Qt makes a focusable child, is named by its box.
        if (!(widget->focusPolicy() & Qt::TabFocus) || qobject_cast<QLabel*>(widget)
            || !widget->isVisibleTo(form.dialog))
            continue;
        const QString text = widget->property("text").toString();
        EXPECT_FALSE(widget->accessibleName().isEmpty() && text.isEmpty())
            << widget->metaObject()->className();
    }
}

class options_in_window : public testing::Test {
protected:
    options_in_window()
    {
        main_window_settings settings;
        settings.open_url = [](const QUrl&) {};
        window = create_main_window(settings);
        window.view->show();
        window.view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.view.get()));
    }

    // Opens the dialog from the focused button with Space, runs the keys in it, and waits until
    // it is gone.
    void open_and_press(const std::function<void(QDialog&)>& in_dialog)
    {
        window.search_options_button->graphicsProxyWidget()->setFocus(Qt::TabFocusReason);
        bool ran = false;
        // The dialog opens once the key is released; the timer looks until it is there with
        // the focus in one of its fields, since keys sent before land elsewhere. A loaded machine
        // can take seconds to get there. Past 20 s the test has failed, and the timer goes on
        // looking only to close a dialog that opens still later, so that it fails rather than
        // hangs in the dialog's own loop.
        QTimer look;
        int looks = 0;
        QObject::connect(&look, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QWidget* focus = QApplication::focusWidget();
            const bool ready
                = dialog && dialog->isVisible() && focus && dialog->isAncestorOf(focus);
            if (!ready || looks >= 2000) {
                if (++looks == 2000)
                    ADD_FAILURE() << "no dialog with the focus in it opened within 20 s";
                if (dialog && looks >= 2000)
                    dialog->reject();
                return;
            }
            look.stop();
            EXPECT_EQ(dialog->windowTitle(), "Search Options");
            in_dialog(*dialog);
            ran = true;
            if (dialog->isVisible()) {
                ADD_FAILURE() << "the dialog stayed open";
                dialog->reject();
            }
        });
        look.start(10);
        QTest::keyClick(window.view->windowHandle(), Qt::Key_Space);
        EXPECT_TRUE(ran);
    }

    std::string options_line() const { return window.options_line->text().toStdString(); }

    scoped_working_directory working_directory;
    main_window window;
};

// The whole dialog by keyboard: Tab from field to field in the order shown, Enter for OK.
TEST_F(options_in_window, options_set_by_keyboard_reach_the_line_and_the_job)
{
    open_and_press([](QDialog&) {
        QTest::keyClicks(QApplication::focusWidget(), "cat, kitten");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), "2024-01-01");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), "2025-12-31");
        for (int field = 0; field < 3; ++field)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(options_line(),
        "Tags: cat, kitten (all) \xC2\xB7 Uploaded 2024-01-01 to 2025-12-31 \xC2\xB7 Newest "
        "uploads \xC2\xB7 Photos only \xC2\xB7 Fewer calls");
    EXPECT_EQ(window.search_options_button->accessibleDescription().toStdString(), options_line());
    const search_request request = read_search_request(window);
    EXPECT_EQ(request.options.tag_mode, tag_match::all);
    EXPECT_EQ(request.options.credits, credit_source::search);
    EXPECT_TRUE(request.options.photos_only);

    // Escape leaves every option as it was.
    open_and_press([](QDialog&) {
        QTest::keyClicks(QApplication::focusWidget(), ", dog");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(read_search_request(window).options, request.options);

    // Reset, reached by Tab past OK and Cancel, brings every option back to its default.
    open_and_press([](QDialog&) {
        for (int field = 0; field < 11; ++field)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget()->property("text").toString().remove('&'), "Reset");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(read_search_request(window).options, search_options {});
    EXPECT_EQ(options_line(), "");
}

}
