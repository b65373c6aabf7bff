/*
 * Runs a job while a stack object watches the window for close requests by two routes, then makes
 * one close if any came. An event filter catches closes that reach the widget, and a native filter
 * reads X11 messages before Qt handles them. Both set the same flag, so repeated requests, or one
 * seen twice, end in a single close.
 */
#include "gui/close_requests.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QWidget>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// xcb hands over its replies as malloc memory that the caller must free, so unique_ptr's default
// delete would not do.
struct malloc_deleter {
    void operator()(void* memory) const { std::free(memory); }
};

xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name)
{
    // The 0 asks the server to create the atom if it does not exist yet. The call waits for the
    // answer; errors are not collected, and a failure shows as a null reply.
    const std::unique_ptr<xcb_intern_atom_reply_t, malloc_deleter> reply(
        xcb_intern_atom_reply(connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
    if (!reply)
        return XCB_ATOM_NONE;
    return reply->atom;
}

// Notes every close request for the window while it lives. A close that reaches the window is
// refused for now. On X11 the window manager's request is also seen as it arrives, because Qt
// drops it unseen while a modal box blocks the window.
class close_request_holder : public QObject, public QAbstractNativeEventFilter {
public:
    explicit close_request_holder(QWidget* window)
        : window_(window)
    {
        window_->installEventFilter(this);
        // Other platforms, offscreen among them, may answer with no X connection behind.
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
        if (connection != nullptr) {
            wm_protocols_ = intern_atom(connection, "WM_PROTOCOLS");
            wm_delete_window_ = intern_atom(connection, "WM_DELETE_WINDOW");
            QCoreApplication::instance()->installNativeEventFilter(this);
        }
    }

    ~close_request_holder() override
    {
        // Qt ignores the removal of a native filter that was never installed, so this is also
        // right where there was no X connection.
        QCoreApplication::instance()->removeNativeEventFilter(this);
        window_->removeEventFilter(this);
    }

    close_request_holder(const close_request_holder&) = delete;
    close_request_holder& operator=(const close_request_holder&) = delete;

    bool close_requested() const { return close_requested_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != window_ || event->type() != QEvent::Close)
            return false;
        close_requested_ = true;
        // A close event starts out accepted, and Qt would take that as consent even though the
        // filter keeps the event from the widget.
        event->ignore();
        return true;
    }

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) override
    {
        // The casts below hold only for xcb's event layout.
        if (event_type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client, as the window manager's are: 161 &
        // 0x7f gives 33, the client message code.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client_message = static_cast<const xcb_client_message_event_t*>(message);
        // internalWinId() reads the id without creating a native window, as winId() could. Format
        // 32 means that data32 is the valid view of the data.
        if (client_message->window == window_->internalWinId() && client_message->format == 32
            && client_message->type == wm_protocols_
            && client_message->data.data32[0] == wm_delete_window_)
            close_requested_ = true;
        // Qt still gets the message, so with no modal box in the way the same request also reaches
        // eventFilter.
        return false;
    }

private:
    // Not owned; it must outlive the holder, whose destructor still uses it.
    QWidget* window_;
    xcb_atom_t wm_protocols_ = XCB_ATOM_NONE;
    xcb_atom_t wm_delete_window_ = XCB_ATOM_NONE;
    bool close_requested_ = false;
};

}

void run_holding_close_requests(QWidget* window, const std::function<void()>& job)
{
    bool close_requested = false;
    {
        const close_request_holder holder(window);
        job();
        // Read while the holder lives, but acted on only after the block, since its filter would
        // refuse this close too.
        close_requested = holder.close_requested();
    }
    if (close_requested)
        window->close();
}
