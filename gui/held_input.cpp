#include "gui/held_input.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QWidget>
#include <QWindow>

namespace {

// Long enough for every event Qt held back to come through.
constexpr int longest_pass_ms = 50;

bool is_user_input(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

}

held_input::held_input(QGraphicsView* window)
    : window_(window)
{
    QCoreApplication::instance()->installEventFilter(this);
}

held_input::~held_input()
{
    // What the platform sent during the job's last waits is still queued in Qt; once the
    // filter had gone it would be delivered, and a second START press would run its job.
    take_waiting_input();
    QCoreApplication::instance()->removeEventFilter(this);
}

void held_input::take_waiting_input()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, longest_pass_ms);
}

bool held_input::eventFilter(QObject* receiver, QEvent* event)
{
    return is_user_input(event->type()) && is_in_window(receiver);
}

// The fields and buttons are windows of their own, embedded through proxies in the scene.
bool held_input::is_in_window(QObject* receiver) const
{
    if (receiver == window_->windowHandle())
        return true;
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (widget == nullptr)
        return false;
    QWidget* top = widget->window();
    if (top == window_)
        return true;
    const QGraphicsProxyWidget* proxy = top->graphicsProxyWidget();
    return proxy != nullptr && proxy->scene() == window_->scene();
}
