/*
 * Supplies warnings and notices as two closures that differ only in icon and share one helper,
 * which builds a fresh box per call.
 */
#include "app/gui_message_boxes.h"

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
    // Runs a nested event loop and returns once the box is closed, so a box on the stack lives
    // long enough.
    box.exec();
}

}

message_boxes create_gui_message_boxes(QWidget* parent)
{
    // Both closures copy the raw pointer, so a non-null parent must outlive them.
    return message_boxes {
        .show_warning =
            [parent](const std::string& title, const std::string& text) {
                show_message_box(parent, QMessageBox::Warning, title, text);
            },
        .show_information =
            [parent](const std::string& title, const std::string& text) {
                show_message_box(parent, QMessageBox::Information, title, text);
            },
    };
}
