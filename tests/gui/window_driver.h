// Drives the main window on Qt's offscreen platform as a user would: the fields typed into, START
// pressed, and each message box a job opens answered.
#pragma once

#include "gui/main_window.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <ostream>
#include <vector>

// Failures show texts as text; gtest finds these beside QString and QUrl, in the global namespace.
void PrintTo(const QString& text, std::ostream* stream);
void PrintTo(const QUrl& url, std::ostream* stream);

// The secret the window tests store, which nothing the window shows may hold.
inline constexpr const char* stored_secret = "never-shown-secret";

// A message box as the job showed it; the answerer presses its OK once it has looked.
struct shown_box {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowModality modality = Qt::NonModal;
    Qt::TextFormat text_format = Qt::AutoText;
};

class message_box_answerer {
public:
    // while_open runs once for each box, inside the box's own event loop.
    explicit message_box_answerer(std::function<void(QMessageBox&)> while_open = {});

    std::vector<shown_box> boxes;

private:
    void answer_open_box();

    std::function<void(QMessageBox&)> while_open_;
    QTimer timer_;
    QPointer<QMessageBox> answered_;
};

// Key by key, as a keyboard would type it, whatever the characters.
void type_text(QWidget* field, const QString& text);

// Runs the event loop until START's job, if one runs, has ended and its closing box has been
// answered; false when it runs on after 60 s.
bool wait_for_job_end(const main_window& window);

// Types the texts into the fields and presses START; returns once the job has ended.
void start_job(const main_window& window, const QString& query, const QString& download_limit);
