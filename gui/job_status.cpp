#include "gui/job_status.h"

#include "gui/guarded_action.h"
#include "gui/message_boxes.h"
#include "gui/window_layout.h"
#include "core/disk/credits_page.h"
#include "core/job/user_messages.h"

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QFontMetricsF>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsProxyWidget>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QPen>
#include <QPointF>
#include <QProgressBar>
#include <QPushButton>
#include <QRectF>
#include <QString>
#include <QUrl>

#include <filesystem>

namespace {

// Rows 21 to 28 of the window's layout table.
constexpr double centre_x = find_layout_row(21).point.x();
constexpr double line_y = find_layout_row(21).point.y();
constexpr double detail_y = find_layout_row(22).point.y();
constexpr double budget_y = find_layout_row(25).point.y();
constexpr double kept_y = find_layout_row(26).point.y();
constexpr QRectF bar_rect { find_layout_row(23).point, find_layout_row(23).size };
// The lines keep a margin of 20 pixels from either side of the 600-pixel window.
constexpr double widest_line = 560;
// Long enough to repaint, short enough that the transfers are soon driven again.
constexpr int longest_repaint_ms = 10;

QFont create_status_font() { return QFont(QStringLiteral("Nexa"), 10); }

QGraphicsSimpleTextItem* add_status_text(QGraphicsScene& scene, double y)
{
    auto* item = scene.addSimpleText(QString(), create_status_font());
    item->setBrush(QColor("white"));
    item->setPos(centre_x, y);
    return item;
}

// The canvas's items are no widgets, and a screen reader sees widgets only. Each line and the
// bar get a widget of their own for it: a QLabel, whose name is its text, and a QProgressBar,
// whose value is the bar's; Qt announces their changes over AT-SPI. They are children of the
// view's viewport, so they stand inside the window's node of the accessible tree, where
// embedded widgets would be top-level windows of their own and items of the scene whose geometry
// and pixels the tests check. They lie over what they stand for at the canvas's own scale, paint
// nothing and let the mouse through, so the window looks and works as before. Without Q_OBJECT
// the subclass keeps its base's class name, by which Qt picks the accessible interface.
template <typename spoken_widget> class unpainted : public spoken_widget {
public:
    explicit unpainted(QWidget* parent)
        : spoken_widget(parent)
    {
        this->setAttribute(Qt::WA_TransparentForMouseEvents);
        this->setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override { }
};

// Across the whole width a line may take, so that its place doesn't move with its text.
QLabel* add_spoken_line(QWidget& viewport, double y)
{
    auto* label = new unpainted<QLabel>(&viewport);
    label->setTextFormat(Qt::PlainText);
    label->setFont(create_status_font());
    const double height = QFontMetricsF(label->font()).height();
    label->setGeometry(
        QRectF(centre_x - widest_line / 2, y - height / 2, widest_line, height).toAlignedRect());
    return label;
}

// A simple text item never reads markup, so a term such as "<b>cats</b>" shows as typed. The
// screen reader hears the whole line, where the canvas may have to cut it short.
void set_status_text(QGraphicsSimpleTextItem* item, QLabel* spoken, double y, const QString& text)
{
    const QString shown = QFontMetricsF(item->font()).elidedText(text, Qt::ElideRight, widest_line);
    item->setText(shown);
    item->setToolTip(shown == text ? QString() : text);
    item->setPos(QPointF(centre_x, y) - item->boundingRect().center());
    spoken->setText(text);
}

void show_lines(const job_status& status, const QString& line, const QString& detail = {})
{
    set_status_text(status.line, status.spoken.line, line_y, line);
    set_status_text(status.detail, status.spoken.detail, detail_y, detail);
}

// A text too wide for one line goes on over the second one, broken between words.
void show_wrapped_lines(const job_status& status, const QString& text)
{
    const QFontMetricsF metrics(status.line->font());
    if (metrics.horizontalAdvance(text) <= widest_line) {
        show_lines(status, text);
        return;
    }
    qsizetype split = text.lastIndexOf(QChar(' '));
    while (split > 0 && metrics.horizontalAdvance(text.left(split)) > widest_line)
        split = text.lastIndexOf(QChar(' '), split - 1);
    if (split <= 0) {
        show_lines(status, text);
        return;
    }
    show_lines(status, text.left(split), text.mid(split + 1));
}

void hide_bar(const job_status& status)
{
    status.bar_track->hide();
    status.bar_fill->hide();
    status.spoken.bar->hide();
}

// Before the search has answered, the count is 0: a bar of no known end, as Qt has it.
void show_bar(const job_status& status, std::size_t position, std::size_t result_count)
{
    QRectF fill = bar_rect;
    fill.setWidth(bar_rect.width()
        * (result_count == 0 ? 0
                             : static_cast<double>(position) / static_cast<double>(result_count)));
    status.bar_fill->setRect(fill);
    status.bar_track->show();
    status.bar_fill->show();
    // Named by the line above it, which says what it counts; shown before its value is set, as
    // Qt announces a new value only of a bar that is shown.
    status.spoken.bar->setAccessibleName(status.spoken.line->text());
    status.spoken.bar->show();
    status.spoken.bar->setRange(0, static_cast<int>(result_count));
    status.spoken.bar->setValue(static_cast<int>(position));
}

QPushButton* add_link(QGraphicsScene& scene, const layout_row& row, const url_opener& open_url)
{
    const char* text = row.text;
    auto* link = new QPushButton(QString::fromUtf8(text));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setFixedSize(row.size.toSize());
    // Looks like a link on the dark gradient, and shows when the keyboard has reached it.
    link->setStyleSheet(QStringLiteral("QPushButton { color: white; text-decoration: underline; "
                                       "border: 1px solid transparent; background: transparent; }"
                                       "QPushButton:focus { border: 1px dotted white; }"));
    QGraphicsProxyWidget* proxy = scene.addWidget(link);
    proxy->setPos(row.point.x() - row.size.width() / 2, row.point.y() - row.size.height() / 2);
    proxy->setZValue(1);
    proxy->hide();
    QObject::connect(link, &QPushButton::clicked, link, [link, open_url, text] {
        run_guarded_action(text, [&] { open_url(link->property("target").toUrl()); });
    });
    return link;
}

void show_links(const job_status& status, const std::filesystem::path& page)
{
    const std::filesystem::path shown = std::filesystem::absolute(page);
    status.credits_link->setProperty(
        "target", QUrl::fromLocalFile(QString::fromStdString(shown.string())));
    status.folder_link->setProperty(
        "target", QUrl::fromLocalFile(QString::fromStdString(shown.parent_path().string())));
    status.credits_link->graphicsProxyWidget()->show();
    status.folder_link->graphicsProxyWidget()->show();
}

void hide_links(const job_status& status)
{
    if (!status.credits_link)
        return;
    status.credits_link->graphicsProxyWidget()->hide();
    status.folder_link->graphicsProxyWidget()->hide();
}

QString to_text(const std::string& utf8) { return QString::fromStdString(utf8); }

}

job_status add_job_status(QGraphicsScene& scene, QWidget& viewport)
{
    job_status status;
    status.line = add_status_text(scene, line_y);
    status.detail = add_status_text(scene, detail_y);
    status.bar_track = scene.addRect(bar_rect, Qt::NoPen, QColor(find_layout_row(23).color));
    // START's colour, so that the bar reads as the progress of what START began.
    status.bar_fill = scene.addRect(QRectF(bar_rect.topLeft(), QSizeF(0, bar_rect.height())),
        Qt::NoPen, QColor(find_layout_row(24).color));
    status.budget = add_status_text(scene, budget_y);
    status.kept = add_status_text(scene, kept_y);
    status.spoken = spoken_status {
        .line = add_spoken_line(viewport, line_y),
        .detail = add_spoken_line(viewport, detail_y),
        .bar = new unpainted<QProgressBar>(&viewport),
        .kept = add_spoken_line(viewport, kept_y),
        .budget = add_spoken_line(viewport, budget_y),
    };
    status.spoken.bar->setGeometry(bar_rect.toAlignedRect());
    hide_bar(status);
    return status;
}

void add_credits_links(QGraphicsScene& scene, job_status& status, const url_opener& open_url)
{
    status.credits_link = add_link(scene, find_layout_row(27), open_url);
    status.folder_link = add_link(scene, find_layout_row(28), open_url);
}

void clear_job_status(const job_status& status)
{
    show_lines(status, {});
    set_status_text(status.kept, status.spoken.kept, kept_y, {});
    set_status_text(status.budget, status.spoken.budget, budget_y, {});
    hide_bar(status);
    hide_links(status);
}

void show_searching_status(const job_status& status, const std::string& query)
{
    show_lines(status, to_text(describe_searching(query)));
    show_bar(status, 0, 0);
}

void show_downloading_status(
    const job_status& status, std::size_t position, std::size_t result_count)
{
    show_lines(status, to_text(describe_downloading(position, result_count)));
    show_bar(status, position, result_count);
}

void show_completion_status(const job_status& status, const job_outcome& job)
{
    show_lines(status, to_text(describe_saved_line(job)), to_text(describe_skipped_line(job)));
    set_status_text(status.kept, status.spoken.kept, kept_y,
        to_text(describe_kept_credits_line(job.kept_earlier)));
    hide_bar(status);
    if (status.credits_link)
        show_links(status, build_credits_page_path(job.base_path, job.term_on_disk));
}

void show_failure_status(const job_status& status, const std::exception& failure)
{
    show_wrapped_lines(status, to_text(describe_job_failure(failure)));
    hide_bar(status);
    const auto* stopped = dynamic_cast<const job_stopped*>(&failure);
    const auto* not_written = dynamic_cast<const credits_not_written*>(&failure);
    const kept_credits kept = stopped ? stopped->kept_earlier
        : not_written                 ? not_written->kept_earlier
                                      : kept_credits {};
    set_status_text(
        status.kept, status.spoken.kept, kept_y, to_text(describe_kept_credits_line(kept)));
    if (stopped && !stopped->credits_page.empty() && status.credits_link)
        show_links(status, stopped->credits_page);
}

void show_no_key_status(const job_status& status)
{
    show_lines(status, to_text(describe_no_key_status()));
    hide_bar(status);
}

void show_call_budget_status(const job_status& status, const call_count& count)
{
    set_status_text(
        status.budget, status.spoken.budget, budget_y, to_text(describe_call_budget(count)));
}

void show_key_saved_status(const job_status& status, const call_count& count)
{
    show_lines(status, to_text(describe_key_saved()));
    hide_bar(status);
    show_call_budget_status(status, count);
}

void show_key_not_saved_status(const job_status& status, const std::exception& failure)
{
    show_wrapped_lines(status, to_text(describe_key_not_saved(failure)));
    hide_bar(status);
}

job_reporter create_window_reporter(QWidget* window, const job_status& status)
{
    job_reporter reporter = create_gui_reporter(window);
    reporter.show_searching
        = [status](const std::string& query) { show_searching_status(status, query); };
    reporter.show_downloading = [status](std::size_t position, std::size_t result_count) {
        show_downloading_status(status, position, result_count);
    };
    reporter.show_call_budget
        = [status](const call_count& count) { show_call_budget_status(status, count); };
    return reporter;
}

void repaint_between_transfers()
{
    // Paints, timers and the window manager's pings are answered; clicks, keys and close
    // requests stay queued until the job has ended, so nothing can start a second job.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, longest_repaint_ms);
}
