/*
 * Pins the pixels create_gradient paints: in row r of h each channel is the first colour's share
 * (1 - r / h) plus the second's share r / h, cut down to a whole number. One test samples rows
 * across the width, another compares all 800 rows with integer arithmetic.
 */
#include "gui/gradient.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

namespace {

const rgb_color color_start { 235, 235, 255 };
const rgb_color color_end { 0, 8, 24 };

struct gradient_row {
    int row;
    QColor color;
};

TEST(gradient, main_window_rows_have_their_colour_across_the_whole_width)
{
    const QImage gradient = create_gradient(color_start, color_end, 600, 800);
    ASSERT_EQ(gradient.size(), QSize(600, 800));
    const gradient_row rows[] = {
        { 0, QColor(235, 235, 255) },
        { 1, QColor(234, 234, 254) },
        { 400, QColor(117, 121, 139) },
        { 639, QColor(47, 53, 70) },
        // 235 * (1 - 0.8) comes out just below 47 in double precision.
        { 640, QColor(46, 53, 70) },
        { 799, QColor(0, 8, 24) },
    };
    for (const gradient_row& expected : rows)
        for (int x : { 0, 300, 599 })
            EXPECT_EQ(gradient.pixelColor(x, expected.row), expected.color)
                << "row " << expected.row << ", x " << x;
}

// Exact fractions, truncated: what the blend would give without rounding errors.
int blend_exactly(int channel1, int channel2, int row, int height)
{
    // Multiplying before the one division keeps the fraction exact: green in row 400 is (235 * 400
    // + 8 * 400) / 800 = 121.5, cut to 121.
    return (channel1 * (height - row) + channel2 * row) / height;
}

TEST(gradient, differs_from_exact_fractions_only_where_double_rounding_does)
{
    const QImage gradient = create_gradient(color_start, color_end, 600, 800);
    for (int row = 0; row < 800; ++row) {
        const QColor exact(blend_exactly(235, 0, row, 800), blend_exactly(235, 8, row, 800),
            blend_exactly(255, 24, row, 800));
        const QColor expected = row == 640 ? QColor(46, 53, 70) : exact;
        EXPECT_EQ(gradient.pixelColor(0, row), expected) << "row " << row;
    }
}

TEST(gradient, small_sizes_start_with_the_first_colour_and_only_approach_the_second)
{
    const QImage gradient = create_gradient({ 0, 0, 0 }, { 255, 255, 255 }, 3, 2);
    ASSERT_EQ(gradient.size(), QSize(3, 2));
    EXPECT_EQ(gradient.pixelColor(2, 0), QColor(0, 0, 0));
    // Row 1 of 2 has weight 1 / 2, so 127.5 is cut to 127; the last row's weight is (h - 1) / h,
    // which never reaches 1.
    EXPECT_EQ(gradient.pixelColor(2, 1), QColor(127, 127, 127));
}

}
