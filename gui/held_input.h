// Holding back the user's clicks and keys for the main window while a job runs, to carry them
// out once it has ended.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QEvent;
class QGraphicsView;

// While this lives, input meant for the window or a widget in its scene is kept instead of
// delivered; once it has gone and the event loop comes round again, the kept input is
// delivered in the order it came. Qt itself holds the platform's input back while the job's
// waits exclude it, and delivers it at the next full pass; take_waiting_input runs that pass,
// so that a box opened afterwards can't drop the input as meant for a window it blocks.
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
    struct kept_event {
        QPointer<QObject> receiver;
        std::function<void(QObject* receiver)> deliver;
    };

    bool is_in_window(QObject* receiver) const;

    QGraphicsView* window_;
    std::vector<kept_event> kept_;
};
