#include "gui/job_status.h"

#include "gui/guarded_action.h"
#include "gui/message_boxes.h"
#include "gui/window_layout.h"
#include "core/disk/credits_page.h"
#include "core/job/user_messages.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBrush>
#include <QColor>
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
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QPainter>
#include <QUrl>
#include <QWidget>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

namespace {

// The bar's track and fill, and the links, among the band's rows of the window's layout table.
constexpr const layout_row& bar_track_row = find_layout_row(23);
constexpr const layout_row& bar_fill_row = find_layout_row(24);
constexpr const layout_row& credits_link_row = find_layout_row(27);
constexpr const layout_row& folder_link_row = find_layout_row(28);
// The "Search options" button, the highest of what stands below the band, which the band's lowest
// item keeps clear of by a margin.
constexpr const layout_row& first_row_below_band = find_layout_row(29);
constexpr double margin_below_band = 8;
constexpr QRectF bar_rect { bar_track_row.point, bar_track_row.size };
// The lines keep a margin of 20 pixels from either side of the window, which the gradient fills.
constexpr double widest_line = find_layout_row(1).size.width() - 2 * 20;

// The most rows a status text takes. A longer one, which only a search term of well over 100
// characters makes, is cut at the end of its last row; the screen reader and the tooltip have it
// whole.
constexpr qsizetype most_rows = 4;

// A simple text item sets each row of a text with line breaks flush left; the status band
// centres them, as it centres a text of one row.
class centred_rows : public QGraphicsSimpleTextItem {
public:
    using QGraphicsSimpleTextItem::QGraphicsSimpleTextItem;

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override
    {
        const QFontMetricsF metrics(font());
        const double width = boundingRect().width();
        painter->setFont(font());
        painter->setPen(brush().color());
        double top = 0;
        for (const QString& row : text().split(QChar('\n'))) {
            painter->drawText(
                QPointF((width - metrics.horizontalAdvance(row)) / 2, top + metrics.ascent()), row);
            top += metrics.height();
        }
    }
};

// How much of the word fits a row, cut between characters as the user sees them; at least one,
// so that the rows always move on.
qsizetype count_fitting(const QString& word, const QFontMetricsF& metrics)
{
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, word);
    qsizetype fitting = characters.toNextBoundary();
    for (qsizetype next = characters.toNextBoundary(); next > 0;
         next = characters.toNextBoundary()) {
        if (metrics.horizontalAdvance(word.left(next)) > widest_line)
            break;
        fitting = next;
    }
    return std::max<qsizetype>(fitting, 1);
}

// The text in rows no wider than a line, broken between words, and within a word only where the
// word alone is wider than a row.
QStringList wrap_into_rows(const QString& text, const QFontMetricsF& metrics)
{
    QStringList rows;
    QString row;
    for (QString word : text.split(QChar(' '))) {
        const QString joined = row.isEmpty() ? word : row + QChar(' ') + word;
        if (metrics.horizontalAdvance(joined) <= widest_line) {
            row = joined;
            continue;
        }
        // A word wider than a row begins where the row stands; any other begins a row.
        if (metrics.horizontalAdvance(word) > widest_line)
            word = joined;
        else if (!row.isEmpty())
            rows.push_back(row);
        while (metrics.horizontalAdvance(word) > widest_line) {
            const qsizetype fitting = count_fitting(word, metrics);
            rows.push_back(word.left(fitting));
            word = word.mid(fitting);
        }
        row = word;
    }
    rows.push_back(row);
    if (rows.size() > most_rows) {
        const QString rest = rows.mid(most_rows - 1).join(QChar(' '));
        rows.resize(most_rows);
        rows.back() = metrics.elidedText(rest, Qt::ElideRight, widest_line);
    }
    return rows;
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

// The widget that tells a screen reader how a job with no closing box ended. Qt 6.8 and later
// announce the text itself; before it, a notification that turns showing is what a screen reader
// speaks without the focus moving, along with the label inside it.
class job_end_notice : public QWidget {
public:
    explicit job_end_notice(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override { }
};

QAccessibleInterface* create_notice_accessible(const QString&, QObject* object)
{
    auto* notice = dynamic_cast<job_end_notice*>(object);
    return notice != nullptr ? new QAccessibleWidget(notice, QAccessible::Notification) : nullptr;
}

QWidget* add_job_end_notice(QWidget& viewport, QLabel*& text)
{
    static const bool installed = [] {
        QAccessible::installFactory(create_notice_accessible);
        return true;
    }();
    static_cast<void>(installed);
    auto* notice = new job_end_notice(&viewport);
    const QPointF centre = find_layout_row(band_lines[0].row).point;
    notice->setGeometry(
        QRectF(centre.x() - widest_line / 2, centre.y() - 10, widest_line, 20).toAlignedRect());
    text = new unpainted<QLabel>(notice);
    text->setTextFormat(Qt::PlainText);
    text->setGeometry(0, 0, static_cast<int>(widest_line), 20);
    notice->hide();
    return notice;
}

void announce_job_end(const job_status& status, const QString& text)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QAccessibleAnnouncementEvent announcement(
        find_band_line(status, band_line::status).spoken, text);
    QAccessible::updateAccessibility(&announcement);
#else
    status.notice_text->setText(text);
    status.notice->hide();
    status.notice->show();
#endif
}

// A line's painted text and its label, empty, in the font and colour of its row.
band_line_items add_band_line(QGraphicsScene& scene, QWidget& viewport, const layout_row& row)
{
    auto* painted = new centred_rows(QString());
    painted->setFont(create_layout_font(row));
    painted->setBrush(QColor(row.color));
    scene.addItem(painted);
    auto* spoken = new unpainted<QLabel>(&viewport);
    spoken->setTextFormat(Qt::PlainText);
    spoken->setFont(painted->font());
    return { painted, spoken };
}

// A simple text item never reads markup, so a term such as "<b>cats</b>" shows as typed. A text
// too wide for the line goes on over further rows; stack_status_band then places each item below
// the rows of those above it.
void set_band_line_text(const band_line_items& line, const QString& text)
{
    const QString shown
        = wrap_into_rows(text, QFontMetricsF(line.painted->font())).join(QChar('\n'));
    line.painted->setText(shown);
    line.painted->setToolTip(
        shown.count(QChar('\n')) + 1 == most_rows && shown.endsWith(QChar(0x2026)) ? text
                                                                                   : QString());
    line.spoken->setText(text);
}

void set_band_line_text(const job_status& status, band_line line, const QString& text)
{
    set_band_line_text(find_band_line(status, line), text);
}

// The height an item takes below its first row.
double measure_rows_below(const QGraphicsSimpleTextItem* item)
{
    return static_cast<double>(item->text().count(QChar('\n')))
        * QFontMetricsF(item->font()).height();
}

// How far the further rows of the lines standing above y move what stands at y.
double measure_rows_above(const job_status& status, double y)
{
    double below = 0;
    for (const band_line_row& entry : band_lines)
        if (find_layout_row(entry.row).point.y() < y)
            below += measure_rows_below(find_band_line(status, entry.line).painted);
    return below;
}

// The first row centred on the row's point moved down by below, and the label over all of its
// rows, across the whole width a line may take, so that its place doesn't move with its text.
void place_band_line(const band_line_items& line, const layout_row& row, double below)
{
    const QPointF centre = row.point + QPointF(0, below);
    const double height = QFontMetricsF(line.painted->font()).height();
    // An empty item has no height, and stands at the centre itself.
    const QRectF bounds = line.painted->boundingRect();
    const double first_row
        = bounds.height() / static_cast<double>(line.painted->text().count(QChar('\n')) + 1);
    line.painted->setPos(centre.x() - bounds.width() / 2, centre.y() - first_row / 2);
    line.spoken->setGeometry(QRectF(centre.x() - widest_line / 2, centre.y() - height / 2,
        widest_line, height + measure_rows_below(line.painted))
                                 .toAlignedRect());
}

// The lowest edge of what the band shows: its lines with a text, and the bar and the links while
// they are shown.
double find_band_bottom(const job_status& status)
{
    double bottom = 0;
    for (const band_line_items& line : status.lines)
        if (!line.painted->text().isEmpty())
            bottom = std::max(bottom, line.painted->sceneBoundingRect().bottom());
    if (status.bar_track->isVisible())
        bottom = std::max(bottom, status.bar_track->sceneBoundingRect().bottom());
    for (const QPushButton* link : { status.credits_link, status.folder_link })
        if (link != nullptr && link->graphicsProxyWidget()->isVisible())
            bottom = std::max(bottom, link->graphicsProxyWidget()->sceneBoundingRect().bottom());
    return bottom;
}

// How far, in whole pixels, the band reaches past its room above what stands below it.
double measure_band_overrun(const job_status& status)
{
    const double room = first_row_below_band.point.y() - first_row_below_band.size.height() / 2
        - margin_below_band;
    return std::ceil(std::max(0.0, find_band_bottom(status) - room));
}

void place_links(const job_status& status)
{
    for (auto [link, row] : { std::pair { status.credits_link, credits_link_row },
             std::pair { status.folder_link, folder_link_row } })
        link->graphicsProxyWidget()->setPos(row.point.x() - row.size.width() / 2,
            row.point.y() - row.size.height() / 2 + measure_rows_above(status, row.point.y()));
}

// Each item of the band at its row of the layout table, moved down by the further rows of the
// lines above it; what stands below the band then makes room for all it shows.
void stack_status_band(const job_status& status)
{
    for (const band_line_row& entry : band_lines) {
        const layout_row& row = find_layout_row(entry.row);
        place_band_line(
            find_band_line(status, entry.line), row, measure_rows_above(status, row.point.y()));
    }
    // The bar's row places its top left corner.
    const double below_bar = measure_rows_above(status, bar_rect.top());
    status.bar_track->setPos(0, below_bar);
    status.bar_fill->setPos(0, below_bar);
    status.spoken_bar->setGeometry(bar_rect.translated(0, below_bar).toAlignedRect());
    if (status.credits_link)
        place_links(status);
    if (status.make_room_below)
        status.make_room_below(measure_band_overrun(status));
}

void show_lines(const job_status& status, const QString& line, const QString& detail = {})
{
    set_band_line_text(status, band_line::status, line);
    set_band_line_text(status, band_line::detail, detail);
    stack_status_band(status);
}

// A text too wide for one line goes on over the second one, broken between words.
void show_wrapped_lines(const job_status& status, const QString& text)
{
    const QFontMetricsF metrics(find_band_line(status, band_line::status).painted->font());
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
    status.spoken_bar->hide();
    stack_status_band(status);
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
    status.spoken_bar->setAccessibleName(find_band_line(status, band_line::status).spoken->text());
    status.spoken_bar->show();
    status.spoken_bar->setRange(0, static_cast<int>(result_count));
    status.spoken_bar->setValue(static_cast<int>(position));
    stack_status_band(status);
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
    stack_status_band(status);
}

void hide_links(const job_status& status)
{
    if (!status.credits_link)
        return;
    status.credits_link->graphicsProxyWidget()->hide();
    status.folder_link->graphicsProxyWidget()->hide();
    stack_status_band(status);
}

// The bar's track or its fill, as its row places and colours it.
QGraphicsRectItem* add_bar_part(QGraphicsScene& scene, const layout_row& row)
{
    return scene.addRect(QRectF(row.point, row.size), Qt::NoPen, QColor(row.color));
}

QString to_text(const std::string& utf8) { return QString::fromStdString(utf8); }

}

const band_line_items& find_band_line(const job_status& status, band_line line)
{
    return status.lines[static_cast<std::size_t>(line)];
}

void show_band_line(const job_status& status, band_line line, const QString& text)
{
    set_band_line_text(status, line, text);
    stack_status_band(status);
}

// The band's rows in table order, which the scene stacks them in and a screen reader reads them
// in; the links come with add_credits_links. The bar is filled with START's colour, so that it
// reads as the progress of what START began.
job_status add_job_status(QGraphicsScene& scene, QWidget& viewport)
{
    job_status status;
    std::size_t lines_made = 0;
    for (int number = first_band_row; number <= last_band_row; ++number) {
        const layout_row& row = find_layout_row(number);
        if (row.kind == layout_item_kind::text) {
            status.lines[lines_made++] = add_band_line(scene, viewport, row);
        } else if (number == bar_track_row.number) {
            status.bar_track = add_bar_part(scene, row);
            status.spoken_bar = new unpainted<QProgressBar>(&viewport);
        } else if (number == bar_fill_row.number) {
            status.bar_fill = add_bar_part(scene, row);
        }
    }
    status.notice = add_job_end_notice(viewport, status.notice_text);
    hide_bar(status);
    return status;
}

void add_credits_links(QGraphicsScene& scene, job_status& status, const url_opener& open_url)
{
    status.credits_link = add_link(scene, find_layout_row(27), open_url);
    status.folder_link = add_link(scene, find_layout_row(28), open_url);
    stack_status_band(status);
}

void clear_job_status(const job_status& status)
{
    for (const band_line_row& entry : band_lines)
        set_band_line_text(status, entry.line, {});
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
    set_band_line_text(
        status, band_line::kept, to_text(describe_kept_credits_line(job.kept_earlier)));
    hide_bar(status);
    if (status.credits_link)
        show_links(status, build_credits_page_path(job.base_path, job.term_on_disk));
}

void show_stopped_status(const job_status& status, const job_outcome& job)
{
    show_lines(status, to_text(describe_stopped_line(job)));
    announce_job_end(status, to_text(describe_stopped_line(job)));
    set_band_line_text(
        status, band_line::kept, to_text(describe_kept_credits_line(job.kept_earlier)));
    hide_bar(status);
    if (job.credits_written && status.credits_link)
        show_links(status, build_credits_page_path(job.base_path, job.term_on_disk));
}

void show_failure_status(const job_status& status, const std::exception& failure)
{
    show_wrapped_lines(status, to_text(describe_job_failure(failure)));
    announce_job_end(status, to_text(describe_job_failure(failure)));
    hide_bar(status);
    set_band_line_text(
        status, band_line::kept, to_text(describe_kept_credits_line(find_kept_credits(failure))));
    stack_status_band(status);
    const auto* stopped = dynamic_cast<const job_stopped*>(&failure);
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
    show_band_line(status, band_line::budget, to_text(describe_call_budget(count)));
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
    // The bar keeps where the job had got to while it waits.
    reporter.show_status_line
        = [status](const std::string& line) { show_lines(status, to_text(line)); };
    reporter.show_call_budget
        = [status](const call_count& count) { show_call_budget_status(status, count); };
    return reporter;
}
