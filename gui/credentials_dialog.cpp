#include "gui/credentials_dialog.h"

#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace {

// The dialog that is open now, if any; a second press of "Set Flickr Key" raises it.
QPointer<QWidget> open_dialog;

struct dialog_parts {
    QWidget* window = nullptr;
    QLineEdit* key_entry = nullptr;
    QLineEdit* secret_entry = nullptr;
    QPushButton* ok_button = nullptr;
};

int divide_rounding_down(int dividend, int divisor)
{
    int quotient = dividend / divisor;
    return (dividend % divisor != 0 && dividend < 0) ? quotient - 1 : quotient;
}

void add_padded(QVBoxLayout* layout, QWidget* widget, int padding)
{
    layout->addSpacing(padding);
    layout->addWidget(widget, 0, Qt::AlignHCenter);
    layout->addSpacing(padding);
}

QLineEdit* create_entry()
{
    auto* entry = new QLineEdit;
    QFontMetrics metrics(entry->font());
    QMargins margins = entry->textMargins() + entry->contentsMargins();
    // Qt keeps 2 pixels beside the text inside the frame, on each side.
    int frame = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, entry) + 2;
    entry->setFixedWidth(
        metrics.averageCharWidth() * 30 + margins.left() + margins.right() + 2 * frame);
    return entry;
}

dialog_parts create_dialog()
{
    dialog_parts parts;
    // A plain window, not a QDialog: a QDialog binds Enter to OK and Escape to closing.
    // Without a parent it is not kept above the main window.
    parts.window = new QWidget(nullptr, Qt::Window);
    parts.window->setAttribute(Qt::WA_DeleteOnClose);
    parts.window->setWindowTitle(QStringLiteral("API Credentials"));
    // The window itself holds the focus at first, so that no entry has it.
    parts.window->setFocusPolicy(Qt::ClickFocus);

    auto* layout = new QVBoxLayout(parts.window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    parts.key_entry = create_entry();
    parts.secret_entry = create_entry();
    // The labels above the entries are not tied to them, so each entry carries its own name.
    parts.key_entry->setAccessibleName(QStringLiteral("api_key"));
    parts.secret_entry->setAccessibleName(QStringLiteral("api_secret"));
    parts.secret_entry->setEchoMode(QLineEdit::Password);
    // Qt's own mask is a bullet; the entry shows every character as "*".
    parts.secret_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    parts.ok_button = new QPushButton(QStringLiteral("OK"));
    parts.ok_button->setAutoDefault(false);

    add_padded(layout, new QLabel(QStringLiteral("api_key:")), 10);
    add_padded(layout, parts.key_entry, 5);
    add_padded(layout, new QLabel(QStringLiteral("api_secret:")), 10);
    add_padded(layout, parts.secret_entry, 5);
    add_padded(layout, parts.ok_button, 20);
    layout->addStretch();
    QWidget::setTabOrder(parts.key_entry, parts.secret_entry);
    QWidget::setTabOrder(parts.secret_entry, parts.ok_button);
    return parts;
}

// The dialog has no parent, so it would outlive the main window; it follows it out instead.
void close_with(QWidget* dialog, QWidget* main_window)
{
    if (!main_window || !main_window->windowHandle())
        return;
    QObject::connect(
        main_window->windowHandle(), &QWindow::visibleChanged, dialog, [dialog](bool visible) {
            if (!visible)
                dialog->close();
        });
}

// The OK handler: both texts exactly as typed, then the dialog goes and the wait ends.
void submit(const dialog_parts& parts, std::optional<api_credentials>& result)
{
    result = api_credentials {
        .api_key = parts.key_entry->text().toStdString(),
        .api_secret = parts.secret_entry->text().toStdString(),
    };
    parts.window->close();
}

}

QRect compute_centered_geometry(QSize screen, int width, int height)
{
    return QRect(divide_rounding_down(screen.width() - width, 2),
        divide_rounding_down(screen.height() - height, 2), width, height);
}

void center_window(QWidget* window, int width, int height)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    window->setGeometry(compute_centered_geometry(screen->size(), width, height));
}

std::optional<api_credentials> ask_credentials(QWidget* main_window)
{
    if (open_dialog) {
        open_dialog->raise();
        open_dialog->activateWindow();
        return std::nullopt;
    }
    dialog_parts parts = create_dialog();
    open_dialog = parts.window;
    std::optional<api_credentials> result;
    QObject::connect(parts.ok_button, &QPushButton::clicked, parts.window,
        [&result, parts] { submit(parts, result); });
    close_with(parts.window, main_window);

    QEventLoop wait;
    QObject::connect(parts.window, &QObject::destroyed, &wait, &QEventLoop::quit);
    center_window(parts.window);
    parts.window->show();
    parts.window->setFocus();
    wait.exec();
    // The wait also ends when the application quits; the dialog must not outlive result.
    delete open_dialog.data();
    return result;
}

std::optional<api_credentials> ask_and_store_credentials(QWidget* main_window)
{
    std::optional<api_credentials> pair = ask_credentials(main_window);
    if (pair)
        replace_api_credentials(pair->api_key, pair->api_secret);
    return pair;
}
