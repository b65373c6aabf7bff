// The window's view of its canvas: a focus ring around the control that has the focus, the
// whole canvas scaled down to fit a window or a screen smaller than it, and a window that grows
// and shrinks back with the canvas.
#pragma once

#include <QGraphicsView>
#include <QMargins>
#include <QSize>
#include <QSizeF>

// The canvas's scale in a viewport of that size: 1 where the whole canvas fits, else the largest
// that shows all of it with its shape kept.
double find_canvas_scale(QSizeF canvas, QSizeF viewport);

// The window's start size: the canvas's own where it fits the work area with the window's
// frame, else the largest of the same shape that does.
QSize find_start_size(QSize canvas, QMargins frame, QSize work_area);

// Gives the window the start size for the work area of the screen it opens on.
void fit_window_to_screen(QGraphicsView& view);

class canvas_view : public QGraphicsView {
public:
    // Shows the scene, and the ring wherever its focus goes.
    void show_canvas(QGraphicsScene* scene);

protected:
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void fit_canvas();
    void follow_canvas_height(double height);

    // The canvas's height when it was first shown, and how far the window has grown beyond its
    // height since.
    double first_canvas_height_ = 0;
    int grown_by_ = 0;
};
