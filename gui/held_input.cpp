#include "gui/held_input.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPointF>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace {

// Long enough for every event Qt held back to come through.
constexpr int longest_pass_ms = 50;

enum class input_kind { other, kept, dropped };

input_kind classify_event(QEvent::Type type)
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
        return input_kind::kept;
    // The window makes a context menu again from the right button's press when that is
    // delivered, so a kept one would open twice. Touch and tablet input can't be told apart
    // from the mouse input Qt makes of it, and the program asks for neither.
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        return input_kind::dropped;
    default:
        return input_kind::other;
    }
}

// Qt shares the points of a pointer event with the device, and moves them with the device's
// next event; a copy kept for later would move too. So the event is made again from its
// values just before it is delivered.
std::function<void(QObject*)> prepare_delivery(const QEvent& event)
{
    if (event.type() == QEvent::Wheel) {
        const auto& wheel = static_cast<const QWheelEvent&>(event);
        return
            [position = wheel.position(), global = wheel.globalPosition(),
                pixels = wheel.pixelDelta(), angle = wheel.angleDelta(), buttons = wheel.buttons(),
                modifiers = wheel.modifiers(), phase = wheel.phase(), inverted = wheel.inverted(),
                source = wheel.source(), device = wheel.pointingDevice()](QObject* receiver) {
                QWheelEvent made(position, global, pixels, angle, buttons, modifiers, phase,
                    inverted, source, device);
                QCoreApplication::sendEvent(receiver, &made);
            };
    }
    if (const auto* mouse = dynamic_cast<const QMouseEvent*>(&event)) {
        return [type = mouse->type(), position = mouse->position(), scene = mouse->scenePosition(),
                   global = mouse->globalPosition(), button = mouse->button(),
                   buttons = mouse->buttons(), modifiers = mouse->modifiers(),
                   device = mouse->pointingDevice()](QObject* receiver) {
            QMouseEvent made(type, position, scene, global, button, buttons, modifiers, device);
            QCoreApplication::sendEvent(receiver, &made);
        };
    }
    // Key and input method events carry no points: a copy stays as it was.
    return [copy = std::shared_ptr<QEvent>(event.clone())](
               QObject* receiver) { QCoreApplication::sendEvent(receiver, copy.get()); };
}

}

held_input::held_input(QGraphicsView* window)
    : window_(window)
{
    QCoreApplication::instance()->installEventFilter(this);
}

held_input::~held_input()
{
    QCoreApplication::instance()->removeEventFilter(this);
    if (kept_.empty())
        return;
    // Delivered from the event loop, after the job's action has returned: a kept START
    // starts its job then, not inside this one.
    QMetaObject::invokeMethod(
        window_,
        [kept = std::move(kept_)] {
            for (const kept_event& event : kept)
                if (event.receiver)
                    event.deliver(event.receiver);
        },
        Qt::QueuedConnection);
}

void held_input::take_waiting_input()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, longest_pass_ms);
}

bool held_input::eventFilter(QObject* receiver, QEvent* event)
{
    const input_kind kind = classify_event(event->type());
    if (kind == input_kind::other || !is_in_window(receiver))
        return false;
    if (kind == input_kind::kept)
        kept_.push_back({ receiver, prepare_delivery(*event) });
    return true;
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
