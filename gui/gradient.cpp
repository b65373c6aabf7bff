#include "gui/gradient.h"

#include <QColor>
#include <QRgb>

// The rows must come out of plain double arithmetic; fast-math would change some of them.
#if defined(__FAST_MATH__)
#error "create_gradient needs IEEE double arithmetic; build without -ffast-math"
#endif

namespace {

int blend_channel(int channel1, int channel2, double blend)
{
    // This form, not channel1 + (channel2 - channel1) * blend: the two round differently,
    // and row 640 of the main window depends on it. The cast truncates toward zero.
    return static_cast<int>(channel1 * (1.0 - blend) + channel2 * blend);
}

}

QImage create_gradient(rgb_color color1, rgb_color color2, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(color1.red, color1.green, color1.blue));
    for (int row = 0; row < height; ++row) {
        const double blend = static_cast<double>(row) / height;
        const QRgb line_color = qRgb(blend_channel(color1.red, color2.red, blend),
            blend_channel(color1.green, color2.green, blend),
            blend_channel(color1.blue, color2.blue, blend));
        auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int column = 0; column < width; ++column)
            pixels[column] = line_color;
    }
    return image;
}
