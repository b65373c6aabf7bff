#include "gui/main_window.h"

#include "gui/canvas_view.h"
#include "gui/choice_box.h"
#include "gui/gradient.h"
#include "gui/guarded_action.h"
#include "gui/job_status.h"
#include "gui/job_thread.h"
#include "gui/message_boxes.h"
#include "gui/resource_path.h"
#include "gui/search_options_dialog.h"
#include "gui/window_layout.h"
#include "core/flickr/call_ledger.h"
#include "core/job/download_job.h"
#include "core/flickr/licences.h"
#include "core/flickr/photo_urls.h"
#include "core/job/user_messages.h"

#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QGraphicsPixmapItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QObject>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The gradient, row 1 of the layout table, fills the canvas.
constexpr int canvas_width = static_cast<int>(find_layout_row(1).size.width());
constexpr int canvas_height = static_cast<int>(find_layout_row(1).size.height());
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

void add_text(QGraphicsScene& scene, const layout_row& row)
{
    auto* item = scene.addSimpleText(QString::fromUtf8(row.text), create_layout_font(row));
    item->setBrush(QColor(row.color));
    item->setPos(row.point - item->boundingRect().center());
}

// The white line under a field, as a rectangle of no height.
void add_field_edge(QGraphicsScene& scene, const layout_row& row)
{
    scene.addRect(QRectF(row.point, row.size), QPen(), QBrush(QColor(row.color)));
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

// A screen reader can't see the heading and the hint painted on the canvas above a field, so
// the field carries them as its accessible name and description.
QLineEdit* embed_field(
    QGraphicsScene& scene, const layout_row& row, const layout_row& heading, const layout_row& hint)
{
    auto* field = new QLineEdit;
    field->setAlignment(Qt::AlignCenter);
    field->setAccessibleName(QString::fromUtf8(heading.text));
    field->setAccessibleDescription(QString::fromUtf8(hint.text));
    embed_widget(scene, field, row.point, row.size.toSize());
    return field;
}

// The choices in the order the boxes list them, the default first.
constexpr licence_choice licence_choices[]
    = { licence_choice::any, licence_choice::creative_commons_or_public_domain,
          licence_choice::commercial_use, licence_choice::commercial_use_and_changes };
constexpr image_size image_sizes[]
    = { image_size::px500, image_size::px640, image_size::px800, image_size::px1024 };

// On Linux Qt tells a screen reader a choice box's current entry as its name, and what the box
// is for as its "labelled by" relation, which it finds only in a QLabel whose buddy the box is
// among the children of the box's parent widget. An embedded widget must be a window, which
// may have a parent all the same; not the view or anything in it, though, since the proxy
// hands a key that the box leaves on up through the box's parents, and from the view it would
// come back to the box. So the box and its label are children of a widget of their own that is
// never shown: nothing is painted or moved, and a screen reader reads the hidden label's name.
// The view takes that widget with it.
void label_choice(QGraphicsView& view, QComboBox* box)
{
    auto* holder = new QWidget;
    QObject::connect(&view, &QObject::destroyed, [holder] { delete holder; });
    box->setParent(holder, Qt::Window);
    auto* label = new QLabel(holder);
    label->setAccessibleName(box->accessibleName());
    label->setBuddy(box);
}

// Like the fields: dark text on white, whatever the desktop's colours. Each entry carries its
// choice's value as its data. Qt opens the list as wide as its widest entry, which the closed
// box elides.
QComboBox* embed_choice(QGraphicsScene& scene, const layout_row& row, QGraphicsView& view)
{
    auto* box = new choice_box;
    box->setAccessibleName(QString::fromUtf8(row.text));
    label_choice(view, box);
    // The disabled colours stay the platform's, so that a box greyed during a job looks it.
    QPalette palette = box->palette();
    for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
        palette.setColor(group, QPalette::Button, Qt::white);
        palette.setColor(group, QPalette::ButtonText, Qt::black);
    }
    box->setPalette(palette);
    embed_widget(scene, box, row.point, row.size.toSize());
    return box;
}

void fill_choices(main_window& window)
{
    for (licence_choice choice : licence_choices)
        window.licence_choice->addItem(
            QString::fromStdString(describe_licence_choice(choice)), static_cast<int>(choice));
    for (image_size size : image_sizes)
        window.size_choice->addItem(
            QString::fromStdString(describe_image_size(size)), static_cast<int>(size));
}

QPushButton* embed_button(QGraphicsScene& scene, const layout_row& row)
{
    auto* button = new QPushButton(QString::fromUtf8(row.text));
    embed_widget(scene, button, row.point, row.size.toSize());
    // The style sheet sets the colour alone, so a tinted button keeps the platform's look.
    if (*row.color != '\0')
        button->setStyleSheet(
            QStringLiteral("background-color: %1;").arg(QString::fromUtf8(row.color)));
    return button;
}

std::unique_ptr<QGraphicsView> create_canvas()
{
    auto view = std::make_unique<canvas_view>();
    view->setWindowTitle(QStringLiteral("Vantrelle"));
    view->resize(canvas_width, canvas_height);
    auto* scene = new QGraphicsScene(0, 0, canvas_width, canvas_height, view.get());
    view->show_canvas(scene);
    // Anchored at the top left with no frame or scroll bars, the scene stays where it is
    // when the window grows, and the view's own background shows beyond it.
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFrameShape(QFrame::NoFrame);
    return view;
}

// Row 1, under every other item.
QGraphicsPixmapItem* add_gradient(QGraphicsScene& scene)
{
    return scene.addPixmap(
        QPixmap::fromImage(create_gradient(color_start, color_end, canvas_width, canvas_height)));
}

// The gradient with its last colour, which it ends in, below it down to the height, so that a
// taller canvas's background goes on unbroken.
QPixmap extend_gradient(const QPixmap& gradient, int height)
{
    QPixmap extended(gradient.width(), height);
    extended.fill(QColor(color_end.red, color_end.green, color_end.blue));
    QPainter painter(&extended);
    painter.drawPixmap(0, 0, gradient);
    return extended;
}

// Rows 3 to 20 of the layout table (gui/window_layout.h), in creation order. The fields, the
// choice boxes and the buttons are the window's members in the order they stand in the table.
void add_window_items(QGraphicsScene& scene, main_window& window)
{
    QLineEdit** const fields[] = { &window.query_input, &window.download_limit_input };
    QComboBox** const choices[] = { &window.licence_choice, &window.size_choice };
    QPushButton** const buttons[] = { &window.start_button, &window.set_key_button,
        &window.get_key_button, &window.usage_guide_button };
    static_assert(count_window_rows(layout_item_kind::field) == std::size(fields));
    static_assert(count_window_rows(layout_item_kind::choice) == std::size(choices));
    static_assert(count_window_rows(layout_item_kind::button) == std::size(buttons));
    static_assert(count_window_rows(layout_item_kind::image)
            + count_window_rows(layout_item_kind::bar) + count_window_rows(layout_item_kind::link)
        == 0);
    std::size_t fields_made = 0;
    std::size_t choices_made = 0;
    std::size_t buttons_made = 0;
    // The latest heading (bold) and hint above the next field.
    const layout_row* heading = &find_layout_row(first_window_row);
    const layout_row* hint = heading;
    for (int number = first_window_row; number <= last_window_row; ++number) {
        const layout_row& row = find_layout_row(number);
        switch (row.kind) {
        case layout_item_kind::text:
            add_text(scene, row);
            (row.bold ? heading : hint) = &row;
            break;
        case layout_item_kind::rectangle:
            add_field_edge(scene, row);
            break;
        case layout_item_kind::field:
            *fields[fields_made++] = embed_field(scene, row, *heading, *hint);
            break;
        case layout_item_kind::choice:
            *choices[choices_made++] = embed_choice(scene, row, *window.view);
            break;
        case layout_item_kind::button:
            *buttons[buttons_made++] = embed_button(scene, row);
            break;
        case layout_item_kind::image:
        case layout_item_kind::bar:
        case layout_item_kind::link:
            break;
        }
    }
    fill_choices(window);
}

// The widgets START reads; the window itself moves once it has been built.
struct search_inputs {
    QLineEdit* query;
    QLineEdit* download_limit;
    QComboBox* licences;
    QComboBox* size;
    std::shared_ptr<const search_options> options;
};

search_inputs list_search_inputs(const main_window& window)
{
    return { window.query_input, window.download_limit_input, window.licence_choice,
        window.size_choice, window.options };
}

search_request read_search_inputs(const search_inputs& inputs)
{
    return search_request {
        .query = inputs.query->text().toStdString(),
        .per_page_text = inputs.download_limit->text().toStdString(),
        .licences = static_cast<licence_choice>(inputs.licences->currentData().toInt()),
        .size = static_cast<image_size>(inputs.size->currentData().toInt()),
        .options = *inputs.options,
    };
}

// How the job ended, in the status band, and for a job that ran to its end while the window
// stays, the closing box. A stopped job says so in the status line alone.
void show_job_ending(
    const job_ending& ending, const job_status& status, QWidget* view, bool closing)
{
    run_guarded_action(
        "START",
        [&] {
            if (ending.failure)
                std::rethrow_exception(ending.failure);
            if (!ending.outcome) {
                show_no_key_status(status);
                return;
            }
            if (ending.outcome->stopped) {
                show_stopped_status(status, *ending.outcome);
                return;
            }
            show_completion_status(status, *ending.outcome);
            if (!closing)
                show_information_box(
                    view, describe_completion_title(), describe_completion(*ending.outcome));
        },
        [&status](const std::exception& failure) { show_failure_status(status, failure); });
}

// During a job the window reacts to its stop alone: Escape asks for it, and so does a request to
// close the window, which then closes once the job has written its closing files. A second
// request meanwhile changes nothing.
class job_window_guard : public QObject {
public:
    job_window_guard(QGraphicsView* view, job_thread* job)
        : QObject(view)
        , view_(view)
        , job_(job)
    {
        view->installEventFilter(this);
    }

    bool close_requested() const { return close_requested_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != view_ || !job_->is_running())
            return false;
        if (event->type() == QEvent::Close) {
            close_requested_ = true;
            request_stop();
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::KeyPress
            && static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            request_stop();
            return true;
        }
        return false;
    }

private:
    void request_stop() { job_->request_stop(); }

    QGraphicsView* view_;
    job_thread* job_;
    bool close_requested_ = false;
};

// START, which reads STOP while its job runs, and every other control, disabled meanwhile.
struct job_controls {
    QPushButton* start;
    QString start_text;
    std::vector<QWidget*> others;
};

job_controls list_job_controls(const main_window& window)
{
    return { window.start_button, window.start_button->text(),
        { window.query_input, window.download_limit_input, window.licence_choice,
            window.size_choice, window.search_options_button, window.set_key_button,
            window.get_key_button, window.usage_guide_button } };
}

void show_job_running(const job_controls& controls, bool running)
{
    controls.start->setText(
        running ? QString::fromStdString(describe_stop_button()) : controls.start_text);
    // Each embedded widget is a window of its own that remembers its focus, and a disabled one
    // hands it on along the Tab order, each told to a screen reader as it goes grey. Cleared
    // first, it hands on nothing, and STOP has the focus.
    for (QWidget* control : controls.others) {
        if (running)
            control->clearFocus();
        control->setEnabled(!running);
    }
    if (running)
        controls.start->graphicsProxyWidget()->setFocus(Qt::OtherFocusReason);
}

void connect_start(main_window& window, const main_window_settings& settings)
{
    QGraphicsView* view = window.view.get();
    auto* job = new job_thread(view);
    window.job = job;
    const auto* guard = new job_window_guard(view, job);
    const job_status status = window.status;
    const job_controls controls = list_job_controls(window);
    const job_settings base {
        .read_search_request = {},
        .endpoints = settings.endpoints,
        .transport = settings.transport,
        .reporter = report_on_thread_of(job, create_window_reporter(view, status)),
        .wait_until = settings.wait_until,
    };
    QObject::connect(window.start_button, &QPushButton::clicked, view,
        [base, inputs = list_search_inputs(window), job, guard, view, status, controls] {
            if (job->is_running()) {
                job->request_stop();
                return;
            }
            clear_job_status(status);
            job_settings settings = base;
            // Read here, on the window's thread: the job's own runs beside the widgets.
            settings.read_search_request
                = [request = read_search_inputs(inputs)] { return request; };
            show_job_running(controls, true);
            job->start(
                std::move(settings), [guard, view, status, controls](const job_ending& ending) {
                    show_job_running(controls, false);
                    show_job_ending(ending, status, view, guard->close_requested());
                    if (guard->close_requested())
                        view->close();
                });
        });
}

void connect_buttons(main_window& window, const main_window_settings& settings)
{
    connect_start(window, settings);
    if (settings.ask_and_store_credentials)
        QObject::connect(window.set_key_button, &QPushButton::clicked, window.view.get(),
            [action = settings.ask_and_store_credentials, view = window.view.get(),
                status = window.status] {
                run_guarded_action(
                    "Set Flickr Key",
                    [&action, view, &status] {
                        if (const std::optional<api_credentials> pair = action(view))
                            show_key_saved_status(status, count_recent_calls(pair->api_key));
                    },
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

search_request read_search_request(const main_window& window)
{
    return read_search_inputs(list_search_inputs(window));
}

namespace {

// The line names the options off their defaults; the button tells a screen reader the same, as
// the line is drawn on the canvas, where none reads it.
void show_search_options(
    QPushButton* button, QGraphicsSimpleTextItem* line_item, const search_options& options)
{
    const QString line = QString::fromStdString(describe_search_options(options));
    line_item->setText(line);
    line_item->setPos(find_layout_row(30).point - line_item->boundingRect().center());
    button->setAccessibleDescription(line);
}

void add_search_options_controls(QGraphicsScene& scene, main_window& window)
{
    window.search_options_button = embed_button(scene, find_layout_row(29));
    const layout_row& line = find_layout_row(30);
    window.options_line = scene.addSimpleText(QString(), create_layout_font(line));
    window.options_line->setBrush(QColor(line.color));
    show_search_options(window.search_options_button, window.options_line, *window.options);
}

void connect_search_options(const main_window& window)
{
    QObject::connect(window.search_options_button, &QPushButton::clicked, window.view.get(),
        [button = window.search_options_button, line = window.options_line,
            options = window.options, view = window.view.get()] {
            run_guarded_action("Search options", [&] {
                if (std::optional<search_options> taken = ask_search_options(view, *options)) {
                    *options = *taken;
                    show_search_options(button, line, *options);
                }
            });
        });
}

}

namespace {

// The "Search options" button and the bottom row stand below the status band. When the band shows
// more than its room holds they move down by the rest, and the canvas grows by as much, so that
// nothing overlaps and all stays in the window; once it fits again, all is where the layout
// table places it.
void follow_status_band(main_window& window, QGraphicsPixmapItem* gradient)
{
    std::vector<std::pair<QGraphicsProxyWidget*, QPointF>> below_band;
    for (const QPushButton* button : { window.search_options_button, window.get_key_button,
             window.set_key_button, window.usage_guide_button })
        below_band.emplace_back(
            button->graphicsProxyWidget(), button->graphicsProxyWidget()->pos());
    window.status.make_room_below = [scene = window.view->scene(), gradient, below_band,
                                        drawn = gradient->pixmap()](double below) {
        for (const auto& [proxy, place] : below_band)
            proxy->setPos(place + QPointF(0, below));
        const int height = canvas_height + static_cast<int>(below);
        if (static_cast<int>(scene->sceneRect().height()) == height)
            return;
        gradient->setPixmap(below > 0 ? extend_gradient(drawn, height) : drawn);
        scene->setSceneRect(0, 0, canvas_width, height);
    };
}

}

void apply_remembered_choices(const main_window& window, const remembered_choices& choices)
{
    window.licence_choice->setCurrentIndex(
        window.licence_choice->findData(static_cast<int>(choices.licences)));
    window.size_choice->setCurrentIndex(
        window.size_choice->findData(static_cast<int>(choices.size)));
    *window.options = choices.options;
    show_search_options(window.search_options_button, window.options_line, *window.options);
}

main_window create_main_window(const main_window_settings& settings)
{
    make_choice_boxes_speak();
    main_window window { .view = create_canvas() };
    QGraphicsScene& scene = *window.view->scene();
    QGraphicsPixmapItem* gradient = add_gradient(scene);
    const QPixmap logo = load_logo();
    const QPointF logo_centre = find_layout_row(2).point;
    scene.addPixmap(logo)->setPos(
        logo_centre.x() - logo.width() / 2.0, logo_centre.y() - logo.height() / 2.0);
    add_window_items(scene, window);
    window.status = add_job_status(scene, *window.view->viewport());
    add_credits_links(scene, window.status, settings.open_url);
    add_search_options_controls(scene, window);
    follow_status_band(window, gradient);
    // The links come after START in the Tab order, as they stand below it, and are skipped
    // while hidden.
    // The search options follow START, whose job they shape.
    QGraphicsWidget::setTabOrder(window.start_button->graphicsProxyWidget(),
        window.search_options_button->graphicsProxyWidget());
    QGraphicsWidget::setTabOrder(window.search_options_button->graphicsProxyWidget(),
        window.status.credits_link->graphicsProxyWidget());
    QGraphicsWidget::setTabOrder(window.status.credits_link->graphicsProxyWidget(),
        window.status.folder_link->graphicsProxyWidget());
    QGraphicsWidget::setTabOrder(window.status.folder_link->graphicsProxyWidget(),
        window.set_key_button->graphicsProxyWidget());
    // The view owns the filter, as it owns every widget of the window.
    new tab_cycle(window.view.get(), window.query_input, window.usage_guide_button);
    connect_buttons(window, settings);
    connect_search_options(window);
    return window;
}
