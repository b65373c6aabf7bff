// The main window's background: a vertical blend between two colours.
#pragma once

#include <QImage>

struct rgb_color {
    int red = 0;
    int green = 0;
    int blue = 0;
};

// Row i blends color1 into color2 by i / height, so the last row only approaches color2.
QImage create_gradient(rgb_color color1, rgb_color color2, int width, int height);
