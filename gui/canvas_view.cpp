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
#include <cmath>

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
    first_canvas_height_ = scene->sceneRect().height();
    connect(scene, &QGraphicsScene::sceneRectChanged, this,
        [this](const QRectF& canvas) { follow_canvas_height(canvas.height()); });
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
    fit_canvas();
}

void canvas_view::fit_canvas()
{
    const double scale = find_canvas_scale(sceneRect().size(), viewport()->size());
    setTransform(QTransform::fromScale(scale, scale));
}

// The window takes the canvas's further height as far as the work area of its screen has room,
// and gives it back as the canvas shrinks; a maximised or full-screen window keeps its size. What
// the window can't hold is scaled down with the rest of the canvas.
void canvas_view::follow_canvas_height(double height)
{
    const int wanted = static_cast<int>(std::ceil(std::max(0.0, height - first_canvas_height_)));
    if (!isMaximized() && !isFullScreen()) {
        const int rest_height = this->height() - grown_by_;
        int room = wanted;
        if (const QScreen* shown_on = screen(); shown_on != nullptr)
            room = shown_on->availableGeometry().height() - assumed_frame.top()
                - assumed_frame.bottom() - rest_height;
        grown_by_ = std::clamp(wanted, 0, std::max(room, 0));
        resize(width(), rest_height + grown_by_);
    }
    fit_canvas();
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
