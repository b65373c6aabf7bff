/*
 * Types into the main window's fields, clicks START and runs the event loop until the job ends. A
 * job's message box blocks in its own loop, so a timer in the answerer, created before the job
 * starts, finds and answers it from inside.
 */
#include "gui/window_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <utility>

void PrintTo(const QString& text, std::ostream* stream)
{
    *stream << '"' << text.toStdString() << '"';
}
void PrintTo(const QUrl& url, std::ostream* stream) { *stream << url.toString().toStdString(); }

message_box_answerer::message_box_answerer(std::function<void(QMessageBox&)> while_open)
    : while_open_(std::move(while_open))
{
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer_open_box(); });
    timer_.start(5);
}

void message_box_answerer::answer_open_box()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box == answered_)
        return;
    // Marked before while_open runs, because a hook that processes events lets the timer fire
    // again on the same box.
    answered_ = box;
    boxes.push_back(
        { box->windowTitle(), box->text(), box->icon(), box->windowModality(), box->textFormat() });
    if (while_open_)
        while_open_(*box);
    // The box must have an OK button.
    box->button(QMessageBox::Ok)->click();
}

void type_text(QWidget* field, const QString& text)
{
    // The character travels as the event's text, so no key code is needed for it.
    for (QChar character : text)
        QTest::sendKeyEvent(
            QTest::Click, field, Qt::Key_unknown, QString(character), Qt::NoModifier);
}

void start_job(const main_window& window, const QString& query, const QString& download_limit)
{
    type_text(window.query_input, query);
    type_text(window.download_limit_input, download_limit);
    QTest::mouseClick(window.view->windowHandle(), Qt::LeftButton, {}, { 300, 525 });
    wait_for_job_end(window);
}

bool wait_for_job_end(const main_window& window)
{
    // Waiting this way keeps events flowing, which the answerer's timer needs.
    return QTest::qWaitFor([&window] { return !window.job->is_running(); }, 60000);
}
