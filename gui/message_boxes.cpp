#include "gui/message_boxes.h"

#include "core/disk/error_log.h"

#include <QMessageBox>
#include <QString>
#include <QWidget>

namespace {

void show_message_box(
    QWidget* parent, QMessageBox::Icon icon, const std::string& title, const std::string& text)
{
    QMessageBox box(
        icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok, parent);
    // A search term is shown as typed, never interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    // Returns only once the box is closed, so the caller waits here and the box can live on the
    // stack.
    box.exec();
}

}

void show_information_box(QWidget* parent, const std::string& title, const std::string& text)
{
    show_message_box(parent, QMessageBox::Information, title, text);
}

void show_warning_box(QWidget* parent, const std::string& title, const std::string& text)
{
    show_message_box(parent, QMessageBox::Warning, title, text);
}

job_reporter create_gui_reporter(QWidget* parent)
{
    return job_reporter {
        .print_line = print_on_standard_output,
        .show_warning = [parent](const std::string& title,
                            const std::string& text) { show_warning_box(parent, title, text); },
        // The program's start opened the log, which takes records from any thread.
        .log_record = log_error_record,
    };
}
