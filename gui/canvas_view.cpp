#include "gui/canvas_view.h"

#include <QColor>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPen>
#include <QRectF>
#include <QResizeEvent>
#include <QScreen>
#include <QTransform>

#include <algorithm>

namespace {

// The ring lies on the gradient, a pixel clear of the control: white stands out at least 3:1
// from every row of the gradient from row 304 down, and the highest ring lies at row 372.
constexpr double ring_gap = 1;
constexpr double ring_width = 2;
const QColor ring_color = Qt::white;

// Before the window is mapped its frame is unknown: room for a title bar and thin borders.
constexpr QMargins assumed_frame(4, 32, 4, 4);

}

double find_canvas_scale(QSizeF canvas, QSizeF viewport)
{
    if (canvas.isEmpty() || viewport.isEmpty())
        return 1;
    return std::min(
        { 1.0, viewport.width() / canvas.width(), viewport.height() / canvas.height() });
}

QSize find_start_size(QSize canvas, QMargins frame, QSize work_area)
{
    const QSize room = work_area.shrunkBy(frame).expandedTo(QSize(1, 1));
    if (room.width() >= canvas.width() && room.height() >= canvas.height())
        return canvas;
    return canvas.scaled(room, Qt::KeepAspectRatio);
}

void fit_window_to_screen(QGraphicsView& view)
{
    const QScreen* screen = view.screen();
    if (screen == nullptr)
        return;
    view.resize(find_start_size(view.size(), assumed_frame, screen->availableGeometry().size()));
}

void canvas_view::show_canvas(QGraphicsScene* scene)
{
    setScene(scene);
    // The viewport, not the view: the focus also moves while the view is being destroyed, when
    // the choice boxes' holder goes with it, and the view is no scroll area any more by then.
    connect(scene, &QGraphicsScene::focusItemChanged, viewport(),
        [port = viewport()] { port->update(); });
}

// In scene coordinates, so the ring scales with the canvas.
void canvas_view::drawForeground(QPainter* painter, const QRectF& rect)
{
    QGraphicsView::drawForeground(painter, rect);
    const QGraphicsItem* focus = scene()->focusItem();
    if (focus == nullptr || !scene()->hasFocus() || !focus->isVisible())
        return;
    const double outset = ring_gap + ring_width / 2;
    painter->save();
    painter->setPen(QPen(ring_color, ring_width));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(focus->sceneBoundingRect().adjusted(-outset, -outset, outset, outset));
    painter->restore();
}

void canvas_view::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    const double scale = find_canvas_scale(sceneRect().size(), viewport()->size());
    setTransform(QTransform::fromScale(scale, scale));
}

void canvas_view::focusInEvent(QFocusEvent* event)
{
    QGraphicsView::focusInEvent(event);
    viewport()->update();
}

void canvas_view::focusOutEvent(QFocusEvent* event)
{
    QGraphicsView::focusOutEvent(event);
    viewport()->update();
}
