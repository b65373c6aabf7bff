// Keeping the user's clicks and keys from the main window while a job runs.
#pragma once

#include <QObject>

class QEvent;
class QGraphicsView;

// While this lives, input meant for the window or a widget in its scene is dropped: a click or
// key made during a job would otherwise start a job the user no longer means, or change a
// field behind the running one. Qt itself holds the platform's input back while the job's
// waits exclude it, and delivers it at the next full pass; take_waiting_input runs that pass
// so that such input reaches this filter, and it runs again as this goes, so that nothing held
// back comes through once the job has ended.
class held_input : public QObject {
public:
    explicit held_input(QGraphicsView* window);
    ~held_input() override;
    held_input(const held_input&) = delete;
    held_input& operator=(const held_input&) = delete;

    void take_waiting_input();

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    bool is_in_window(QObject* receiver) const;

    QGraphicsView* window_;
};
