// The canvas's view on Qt's offscreen platform: the focus ring around each control, the start
// size on small work areas, and the whole canvas scaled down, still clickable, in a small window.
#include "gui/canvas_view.h"

#include "gui/gradient.h"
#include "gui/main_window.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QGraphicsProxyWidget>
#include <QImage>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QTest>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace {

// WCAG's relative luminance and contrast ratio.
double find_luminance(QColor color)
{
    const auto linear = [](int channel) {
        const double value = channel / 255.0;
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.red()) + 0.7152 * linear(color.green())
        + 0.0722 * linear(color.blue());
}

double find_contrast(QColor first, QColor second)
{
    const double lighter = std::max(find_luminance(first), find_luminance(second));
    const double darker = std::min(find_luminance(first), find_luminance(second));
    return (lighter + 0.05) / (darker + 0.05);
}

class canvas_view_test : public testing::Test {
public:
    canvas_view_test()
    {
        window.view->show();
        window.view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.view.get()));
    }

    std::vector<QWidget*> list_controls() const
    {
        return { window.query_input, window.download_limit_input, window.licence_choice,
            window.size_choice, window.start_button, window.set_key_button, window.get_key_button,
            window.usage_guide_button };
    }

    QImage grab() { return window.view->grab().toImage(); }

    scoped_working_directory working_directory;
    int set_key_clicks = 0;
    main_window window = create_main_window([this] {
        main_window_settings settings;
        settings.ask_and_store_credentials = [this](QWidget*) -> std::optional<api_credentials> {
            ++set_key_clicks;
            return std::nullopt;
        };
        return settings;
    }());
};

// Each control, focused from the keyboard, gains a ring on the gradient around it that stands
// out at least 3:1 from the gradient there; its own face stays as it was.
TEST_F(canvas_view_test, focused_control_has_a_ring_that_stands_out_from_the_gradient)
{
    const QImage unfocused = grab();
    const QImage gradient = create_gradient({ 235, 235, 255 }, { 0, 8, 24 }, 600, 800);
    for (QWidget* control : list_controls()) {
        SCOPED_TRACE(control->metaObject()->className()
            + (" " + control->property("text").toString()).toStdString());
        control->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        const QImage focused = grab();
        const QRect face = control->graphicsProxyWidget()->sceneBoundingRect().toRect();
        const QRect around = face.adjusted(-4, -4, 4, 4);
        EXPECT_NE(focused.copy(around), unfocused.copy(around));
        if (qobject_cast<QPushButton*>(control) != nullptr) {
            EXPECT_EQ(focused.copy(face), unfocused.copy(face));
        }
        for (const QPoint ring : { QPoint(face.left() - 2, face.center().y()),
                 QPoint(face.center().x(), face.bottom() + 3) }) {
            const QColor drawn = focused.pixelColor(ring);
            EXPECT_GE(find_contrast(drawn, gradient.pixelColor(ring)), 3.0)
                << ring.x() << ", " << ring.y() << ": " << drawn.name().toStdString();
        }
    }
}

TEST_F(canvas_view_test, a_push_button_focused_from_the_keyboard_differs_from_itself_unfocused)
{
    const QRect around
        = window.get_key_button->graphicsProxyWidget()->sceneBoundingRect().toRect().adjusted(
            -4, -4, 4, 4);
    const QImage unfocused = grab().copy(around);
    QTest::keyClick(window.view->windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
    QTest::keyClick(window.view->windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_TRUE(window.get_key_button->hasFocus());
    EXPECT_NE(grab().copy(around), unfocused);
}

// A window smaller than the canvas shows all of it, scaled the same both ways, and a click at a
// button's scaled place reaches that button; at the canvas's size and beyond nothing is scaled.
TEST_F(canvas_view_test, smaller_window_scales_the_whole_canvas_and_keeps_it_clickable)
{
    const struct {
        QSize window;
        double scale;
    } cases[] = { { { 450, 600 }, 0.75 }, { { 300, 800 }, 0.5 }, { { 600, 700 }, 0.875 },
        { { 600, 800 }, 1 }, { { 900, 1000 }, 1 } };
    for (const auto& each : cases) {
        SCOPED_TRACE(
            std::to_string(each.window.width()) + " x " + std::to_string(each.window.height()));
        window.view->resize(each.window);
        QCoreApplication::processEvents();
        EXPECT_EQ(window.view->transform(), QTransform::fromScale(each.scale, each.scale));
        const QRect shown = QRect(QPoint(0, 0), window.view->viewport()->size());
        for (QWidget* control : list_controls())
            EXPECT_TRUE(shown.contains(
                window.view->mapFromScene(control->graphicsProxyWidget()->sceneBoundingRect())
                    .boundingRect()));
    }

    window.view->resize(450, 600);
    QCoreApplication::processEvents();
    QTest::mouseClick(window.view->windowHandle(), Qt::LeftButton, {}, QPoint(225, 581));
    EXPECT_EQ(set_key_clicks, 1);
}

// The start size on work areas without room for the canvas and a frame: a 1366 x 768 screen,
// and a 1080-line one at 125 % with a panel.
TEST(start_size, is_the_largest_of_the_canvas_shape_that_fits_the_work_area_with_the_frame)
{
    const QMargins frame(4, 32, 4, 4);
    const struct {
        QSize work_area;
        QSize expected;
    } cases[] = { { { 1366, 768 }, { 549, 732 } }, { { 1536, 824 }, { 591, 788 } },
        { { 1280, 1024 }, { 600, 800 } }, { { 608, 836 }, { 600, 800 } },
        { { 500, 1000 }, { 492, 656 } } };
    for (const auto& each : cases)
        EXPECT_EQ(find_start_size({ 600, 800 }, frame, each.work_area), each.expected)
            << each.work_area.width() << " x " << each.work_area.height();
}

}
