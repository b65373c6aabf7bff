#include "gui/main_window.h"

#include "gui/close_requests.h"
#include "gui/gradient.h"
#include "gui/guarded_action.h"
#include "gui/held_input.h"
#include "gui/job_status.h"
#include "gui/message_boxes.h"
#include "gui/resource_path.h"
#include "core/download_job.h"
#include "core/user_messages.h"

#include <QBrush>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGraphicsPixmapItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QObject>
#include <QPen>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr int canvas_width = 600;
constexpr int canvas_height = 800;
constexpr rgb_color color_start { 235, 235, 255 };
constexpr rgb_color color_end { 0, 8, 24 };
// Fields and buttons lie above every drawn item, whatever the order they were made in.
constexpr double embedded_widget_z = 1;

// Tab and Shift+Tab go round the fields and buttons. At either end the scene hands the focus
// out of the canvas, and with no other widget in the window it would stay where it was.
class tab_cycle : public QObject {
public:
    tab_cycle(QGraphicsView* view, QWidget* first, QWidget* last)
        : QObject(view)
        , view_(view)
        , first_(first)
        , last_(last)
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != view_ || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
            return false;
        const bool shifted = key->modifiers() & Qt::ShiftModifier;
        const bool forward = key->key() == Qt::Key_Tab && !shifted;
        const bool backward
            = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && shifted);
        const QGraphicsItem* focus = view_->scene()->focusItem();
        if (forward && focus == last_->graphicsProxyWidget()) {
            first_->setFocus(Qt::TabFocusReason);
            return true;
        }
        if (backward && focus == first_->graphicsProxyWidget()) {
            last_->setFocus(Qt::BacktabFocusReason);
            return true;
        }
        return false;
    }

private:
    QGraphicsView* view_;
    QWidget* first_;
    QWidget* last_;
};

QFont create_nexa_font(int point_size, bool bold)
{
    return QFont(QStringLiteral("Nexa"), point_size, bold ? QFont::Bold : QFont::Normal);
}

QPixmap load_logo()
{
    const auto path = resource_path("assets/tarnwick-transparent.png");
    QImageReader reader(QString::fromStdString(path.string()));
    const QImage logo = reader.read();
    if (logo.isNull())
        throw std::runtime_error(
            "cannot read the logo " + path.string() + ": " + reader.errorString().toStdString());
    return QPixmap::fromImage(logo);
}

void add_text(QGraphicsScene& scene, QPointF centre, const char* text, int point_size, bool bold,
    const char* color)
{
    auto* item = scene.addSimpleText(QString::fromUtf8(text), create_nexa_font(point_size, bold));
    item->setBrush(QColor(color));
    item->setPos(centre - item->boundingRect().center());
}

void add_field_edge(QGraphicsScene& scene, double left, double right, double y)
{
    scene.addRect(QRectF(QPointF(left, y), QPointF(right, y)), QPen(), QBrush(QColor("white")));
}

// Embedded widgets sit on whole pixels: a corner that falls on a half pixel moves half a pixel
// down or to the right.
void embed_widget(QGraphicsScene& scene, QWidget* widget, QPointF centre, QSize size)
{
    widget->setFixedSize(size);
    QGraphicsProxyWidget* proxy = scene.addWidget(widget);
    proxy->setPos(std::floor(centre.x() - size.width() / 2.0 + 0.5),
        std::floor(centre.y() - size.height() / 2.0 + 0.5));
    proxy->setZValue(embedded_widget_z);
}

QLineEdit* embed_field(QGraphicsScene& scene, QPointF centre)
{
    auto* field = new QLineEdit;
    field->setAlignment(Qt::AlignCenter);
    embed_widget(scene, field, centre, QSize(150, 25));
    return field;
}

QPushButton* embed_button(QGraphicsScene& scene, const char* text, QPointF centre, int width)
{
    auto* button = new QPushButton(QString::fromUtf8(text));
    embed_widget(scene, button, centre, QSize(width, 25));
    return button;
}

std::unique_ptr<QGraphicsView> create_canvas()
{
    auto view = std::make_unique<QGraphicsView>();
    view->setWindowTitle(QStringLiteral("Vantrelle"));
    view->resize(canvas_width, canvas_height);
    auto* scene = new QGraphicsScene(0, 0, canvas_width, canvas_height, view.get());
    view->setScene(scene);
    // Anchored at the top left with no frame or scroll bars, the scene stays where it is
    // when the window grows, and the view's own background shows beyond it.
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFrameShape(QFrame::NoFrame);
    scene->addPixmap(
        QPixmap::fromImage(create_gradient(color_start, color_end, canvas_width, canvas_height)));
    return view;
}

// Items 3 to 16 of the layout, in creation order.
void add_window_items(QGraphicsScene& scene, main_window& window)
{
    add_text(scene, { 300, 185 }, "Kestovar", 16, true, "#000818");
    add_text(scene, { 300, 250 }, "Vantrelle", 20, true, "white");
    add_text(scene, { 175, 325 }, "Search Term", 14, true, "white");
    add_text(scene, { 175, 350 }, "Set the flickr search term", 10, false, "white");
    add_field_edge(scene, 100, 250, 375);
    window.query_input = embed_field(scene, { 175, 387.5 });
    add_text(scene, { 425, 325 }, "Number of Images", 14, true, "white");
    add_text(scene, { 425, 350 }, "Set the number of images to download", 10, false, "white");
    add_field_edge(scene, 350, 500, 375);
    window.download_limit_input = embed_field(scene, { 425, 387.5 });
    window.start_button = embed_button(scene, "START", { 300, 525 }, 150);
    // The style sheet sets the colour alone, so the button keeps the platform's look.
    window.start_button->setStyleSheet(QStringLiteral("background-color: #35CDFF;"));
    window.set_key_button = embed_button(scene, "Set Flickr Key", { 300, 775 }, 150);
    window.get_key_button = embed_button(scene, "Get Flickr Key", { 100, 775 }, 125);
    window.usage_guide_button = embed_button(scene, "Training", { 500, 775 }, 125);
}

// The job and, when it gathered photos, its closing box.
void run_start_job(
    const job_settings& job, const job_status& status, QWidget* view, held_input& input)
{
    const std::optional<job_result> done = download_images(job);
    if (!done) {
        show_no_key_status(status);
        return;
    }
    // Set before the box opens, so that it shows behind the box.
    show_completion_status(status, *done);
    input.take_waiting_input();
    show_information_box(view, describe_completion_title(), describe_completion(*done));
}

void connect_start(const main_window& window, const main_window_settings& settings)
{
    QLineEdit* query_input = window.query_input;
    QLineEdit* download_limit_input = window.download_limit_input;
    QGraphicsView* view = window.view.get();
    const job_status status = window.status;
    const job_settings job {
        // The user's input is held back from the press to the job's end, so these are the
        // texts the fields held when START was pressed.
        .read_search_request =
            [query_input, download_limit_input] {
                return search_request { query_input->text().toStdString(),
                    download_limit_input->text().toStdString() };
            },
        .endpoints = settings.endpoints,
        .transport = settings.transport,
        .reporter = create_window_reporter(view, status),
        .between_transfers = repaint_between_transfers,
    };
    QObject::connect(window.start_button, &QPushButton::clicked, view, [job, view, status] {
        clear_job_status(status);
        run_holding_close_requests(view, [&job, view, &status] {
            held_input input(view);
            run_guarded_action(
                "START", [&] { run_start_job(job, status, view, input); },
                [&status](const std::exception& failure) { show_failure_status(status, failure); });
        });
    });
}

void connect_buttons(const main_window& window, const main_window_settings& settings)
{
    connect_start(window, settings);
    if (settings.ask_and_store_credentials)
        QObject::connect(window.set_key_button, &QPushButton::clicked, window.view.get(),
            [action = settings.ask_and_store_credentials, view = window.view.get(),
                status = window.status] {
                run_guarded_action(
                    "Set Flickr Key", [&action, view] { action(view); },
                    [&status](const std::exception& failure) {
                        show_key_not_saved_status(status, failure);
                    });
            });
    QObject::connect(window.get_key_button, &QPushButton::clicked, window.view.get(),
        [open_url = settings.open_url] {
            run_guarded_action("Get Flickr Key", [&open_url] { open_key_guide(open_url); });
        });
    QObject::connect(window.usage_guide_button, &QPushButton::clicked, window.view.get(),
        [open_url = settings.open_url] {
            run_guarded_action("Training", [&open_url] { open_usage_guide(open_url); });
        });
}

}

main_window create_main_window(const main_window_settings& settings)
{
    main_window window { .view = create_canvas() };
    QGraphicsScene& scene = *window.view->scene();
    const QPixmap logo = load_logo();
    scene.addPixmap(logo)->setPos(300 - logo.width() / 2.0, 125 - logo.height() / 2.0);
    add_window_items(scene, window);
    window.status = add_job_status(scene);
    add_credits_links(scene, window.status, settings.open_url);
    // The links come after START in the Tab order, as they stand below it, and are skipped
    // while hidden.
    QGraphicsWidget::setTabOrder(window.start_button->graphicsProxyWidget(),
        window.status.credits_link->graphicsProxyWidget());
    QGraphicsWidget::setTabOrder(window.status.credits_link->graphicsProxyWidget(),
        window.status.folder_link->graphicsProxyWidget());
    QGraphicsWidget::setTabOrder(window.status.folder_link->graphicsProxyWidget(),
        window.set_key_button->graphicsProxyWidget());
    // The view owns the filter, as it owns every widget of the window.
    new tab_cycle(window.view.get(), window.query_input, window.usage_guide_button);
    connect_buttons(window, settings);
    return window;
}
