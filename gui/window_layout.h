// The main window's fixed layout: every item of its canvas, in the order the items are made.
#pragma once

#include <QFont>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <cstddef>
#include <iterator>

enum class layout_item_kind { image, text, rectangle, field, choice, button, bar, link };

// One item of the canvas. point is the item's centre, except for the gradient, the field edges
// and the bar, whose point is their top left corner. A text item's size is its font's: the
// drawn text is centred on point. A choice box's text is its accessible name; its entries come
// from the core's descriptions. color is a text's or a filled rectangle's colour, or a tinted
// button's face; empty for a plain button.
struct layout_row {
    int number;
    layout_item_kind kind;
    QPointF point;
    QSizeF size;
    const char* text;
    int point_size;
    bool bold;
    const char* color;
};

// Rows 1 to 20 and 29 to 30 are made by gui/main_window.cpp, 21 to 28 by gui/job_status.cpp; both
// take every place, size, text, font and colour from here.
inline constexpr layout_row layout_table[] = {
    // The gradient, which fills the canvas, and the logo.
    { 1, layout_item_kind::image, { 0, 0 }, { 600, 800 }, "", 0, false, "" },
    { 2, layout_item_kind::image, { 300, 125 }, {}, "", 0, false, "" },
    { 3, layout_item_kind::text, { 300, 185 }, {}, "Kestovar", 16, true, "#000818" },
    { 4, layout_item_kind::text, { 300, 250 }, {}, "Vantrelle", 20, true, "white" },
    { 5, layout_item_kind::text, { 175, 325 }, {}, "Search Term", 14, true, "white" },
    { 6, layout_item_kind::text, { 175, 350 }, {}, "Set the flickr search term", 10, false,
        "white" },
    { 7, layout_item_kind::rectangle, { 100, 375 }, { 150, 0 }, "", 0, false, "white" },
    { 8, layout_item_kind::field, { 175, 387.5 }, { 150, 25 }, "", 0, false, "" },
    { 9, layout_item_kind::text, { 425, 325 }, {}, "Number of Images", 14, true, "white" },
    { 10, layout_item_kind::text, { 425, 350 }, {}, "Set the number of images to download", 10,
        false, "white" },
    { 11, layout_item_kind::rectangle, { 350, 375 }, { 150, 0 }, "", 0, false, "white" },
    { 12, layout_item_kind::field, { 425, 387.5 }, { 150, 25 }, "", 0, false, "" },
    // The licence and image size choices, between the fields and START.
    { 13, layout_item_kind::text, { 175, 440 }, {}, "Licence", 10, false, "white" },
    { 14, layout_item_kind::choice, { 175, 465 }, { 150, 25 }, "Licence", 0, false, "" },
    { 15, layout_item_kind::text, { 425, 440 }, {}, "Image size", 10, false, "white" },
    { 16, layout_item_kind::choice, { 425, 465 }, { 150, 25 }, "Image size", 0, false, "" },
    { 17, layout_item_kind::button, { 300, 525 }, { 150, 25 }, "START", 0, false, "#35CDFF" },
    { 18, layout_item_kind::button, { 300, 775 }, { 150, 25 }, "Set Flickr Key", 0, false, "" },
    { 19, layout_item_kind::button, { 100, 775 }, { 125, 25 }, "Get Flickr Key", 0, false, "" },
    { 20, layout_item_kind::button, { 500, 775 }, { 125, 25 }, "Training", 0, false, "" },
    // The status band, from the top: the status lines and the progress bar's track and fill,
    // empty and hidden before a job.
    { 21, layout_item_kind::text, { 300, 572 }, {}, "", 10, false, "white" },
    { 22, layout_item_kind::text, { 300, 594 }, {}, "", 10, false, "white" },
    { 23, layout_item_kind::bar, { 150, 613 }, { 300, 4 }, "", 0, false, "#40ffffff" },
    { 24, layout_item_kind::bar, { 150, 613 }, { 0, 4 }, "", 0, false, "#35CDFF" },
    // Where the bar was, the earlier credits a finished job kept, empty until then.
    { 25, layout_item_kind::text, { 300, 616 }, {}, "", 10, false, "white" },
    // Below the bar, the key's calls of the last hour, empty until a job has ended.
    { 26, layout_item_kind::text, { 300, 640 }, {}, "", 10, false, "white" },
    // The links to a finished job's credits page and folder: hidden before a job.
    { 27, layout_item_kind::link, { 205, 672 }, { 170, 22 }, "Open the credits page", 0, false,
        "" },
    { 28, layout_item_kind::link, { 395, 672 }, { 170, 22 }, "Open the job folder", 0, false, "" },
    // The search options: the button that opens their dialog, between the links and the bottom
    // row, and under the choice boxes the line naming those off their defaults, empty until then.
    { 29, layout_item_kind::button, { 300, 722 }, { 150, 25 }, "Search options", 0, false, "" },
    { 30, layout_item_kind::text, { 300, 494 }, {}, "", 9, false, "white" },
};

// The rows of the window's own texts, field edges, fields, choice boxes and buttons, which
// follow the gradient and the logo.
inline constexpr int first_window_row = 3;
inline constexpr int last_window_row = 20;

// The rows of the status band below START, made by gui/job_status.cpp, which stand in table order
// from the top: each is moved down by the further rows of the wrapped lines above it.
inline constexpr int first_band_row = 21;
inline constexpr int last_band_row = 28;

constexpr const layout_row& find_layout_row(int number) { return layout_table[number - 1]; }

// Every text is set in the program's typeface at its row's size and weight.
inline QFont create_layout_font(const layout_row& row)
{
    return QFont(QStringLiteral("Nexa"), row.point_size, row.bold ? QFont::Bold : QFont::Normal);
}

// Rows are numbered from 1 in table order, so that find_layout_row finds each by its number.
constexpr bool is_numbered_in_order()
{
    for (std::size_t index = 0; index < std::size(layout_table); ++index)
        if (layout_table[index].number != static_cast<int>(index + 1))
            return false;
    return true;
}
static_assert(is_numbered_in_order());

// How many of the window's own rows are of the kind: the window has a member for each field and
// button.
constexpr std::size_t count_window_rows(layout_item_kind kind)
{
    std::size_t count = 0;
    for (int number = first_window_row; number <= last_window_row; ++number)
        count += find_layout_row(number).kind == kind ? 1 : 0;
    return count;
}

// Each item of the band stands no higher than the one before it, so that the lines above an item
// are the lines before it.
constexpr bool is_band_in_order_from_the_top()
{
    for (int number = first_band_row; number < last_band_row; ++number)
        if (find_layout_row(number + 1).point.y() < find_layout_row(number).point.y())
            return false;
    return true;
}
static_assert(is_band_in_order_from_the_top());

// The lines of the status band. Each is drawn on the canvas and read by a screen reader from one
// text, set through its name.
enum class band_line {
    // What the running job is doing, then how the last one ended.
    status,
    // The photos a finished job had to skip, or the rest of a failure too long for one line.
    detail,
    // The earlier workbook and page a finished job kept.
    kept,
    // The calls made with the key in the last hour.
    budget,
};

// A line's entry: its name, and its row of the layout table, which gives the place of its first
// row, its font and its colour, for what is drawn and what is read alike.
struct band_line_row {
    band_line line;
    int row;
    // What the line is called in a test's report.
    const char* name;
};

inline constexpr band_line_row band_lines[] = {
    { band_line::status, 21, "status" },
    { band_line::detail, 22, "detail" },
    { band_line::kept, 25, "kept" },
    { band_line::budget, 26, "budget" },
};

// The entries stand in the order of their names, and each text row of the band is the row of
// exactly one of them, in table order.
constexpr bool is_band_line_table_whole()
{
    std::size_t index = 0;
    for (int number = first_band_row; number <= last_band_row; ++number) {
        if (find_layout_row(number).kind != layout_item_kind::text)
            continue;
        if (index == std::size(band_lines) || band_lines[index].row != number
            || static_cast<std::size_t>(band_lines[index].line) != index)
            return false;
        ++index;
    }
    return index == std::size(band_lines);
}
static_assert(is_band_line_table_whole());
