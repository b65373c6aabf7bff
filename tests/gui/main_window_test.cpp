// The main window on Qt's offscreen platform: its layout, keyboard, buttons and START's job.
#include "gui/main_window.h"

#include "gui/resource_path.h"
#include "gui/window_layout.h"
#include "gui/window_driver.h"
#include "core/flickr/call_ledger.h"
#include "core/disk/credentials_store.h"
#include "core/job/download_job.h"
#include "core/job/user_messages.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGraphicsPixmapItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPen>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

using nlohmann::json;

// Runs the probe at every turn of the event loop, among them those the job's waits on the
// network allow.
class job_probe {
public:
    // The connection has no context object, so it lasts as long as timer_ does: destroying the
    // probe ends the calls. Tests declare a probe after the variables its lambda captures, so it
    // is destroyed before them and can't run on dead references.
    explicit job_probe(std::function<void()> probe)
    {
        QObject::connect(&timer_, &QTimer::timeout, std::move(probe));
        timer_.start(1);
    }

private:
    QTimer timer_;
};

// "Downloading k of n" as its two numbers.
std::optional<std::pair<int, int>> read_downloading(const QString& line)
{
    // Anchored at both ends, so other status lines, such as the search or stop message, give
    // nullopt. "Downloading 2 of 20" gives { 2, 20 }. Static, so the pattern is built once
    // although probes call this about a thousand times a second.
    static const QRegularExpression pattern(QStringLiteral("^Downloading (\\d+) of (\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return std::pair { match.captured(1).toInt(), match.captured(2).toInt() };
}

// Counts what reached the fake server, which shows how many jobs got as far as a search. Requests
// without a "method" parameter are passed over; the count() test comes first because at() throws
// for a missing key.
std::size_t count_searches(const fake_flickr& fake)
{
    std::size_t count = 0;
    for (const recorded_request& request : fake.requests())
        if (request.params.count("method") && request.params.at("method") == "flickr.photos.search")
            ++count;
    return count;
}

// The band below START that holds the status lines and the bar.
const QRect status_band(0, 555, 600, 70);

// Googletest builds a fresh fixture for each test, so a test starts with a new window, a new fake
// server and empty records. The window's callbacks capture this fixture and read its members at
// the time of the call, so a test may change those members after the window exists.
class main_window_test : public testing::Test {
public:
    main_window_test()
    {
        ensure_test_certificates();
        // The lambda's call to open_url goes through this to the member, not to a copy of it. A
        // test that assigns a new function to the member therefore changes what the window's
        // buttons do from then on.
        window = create_main_window({
            .endpoints = built_in_endpoints,
            .transport = fake_transport(fake),
            .open_url = [this](const QUrl& url) { open_url(url); },
            .ask_and_store_credentials =
                [this](QWidget* main_window) {
                    // EXPECT and not ASSERT, since a failed ASSERT does a plain return, which a
                    // lambda with a return value can't contain.
                    EXPECT_EQ(main_window, window.view.get());
                    ++store_credentials_calls;
                    // Calling an empty std::function throws, so tests that set no action pass this
                    // by.
                    if (store_credentials_action)
                        store_credentials_action();
                    // The result stays empty even where the action has stored a key; tests that
                    // need stored credentials write them with replace_api_credentials.
                    return std::optional<api_credentials> {};
                },
        });
        // Key events go to the item with the focus in an active window, so the window must be
        // shown and active before a test starts typing. A constructor can't use ASSERT, hence
        // EXPECT.
        window.view->show();
        window.view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.view.get()));
    }

    QGraphicsScene& scene() { return *window.view->scene(); }
    // Valid after show(), which creates the native window. Events sent to this handle take the
    // route of real input, so an open modal box can hold them back; events sent straight to a
    // widget would go round it.
    QWindow* window_handle() { return window.view->windowHandle(); }
    QString status_line() const
    {
        // Reads what is painted on the canvas, so a long message comes back with the line breaks
        // put in to fit the band. The text for screen readers is a separate item, spoken.
        return find_band_line(window.status, band_line::status).painted->text();
    }

    // A left click at a canvas point, delivered like the user's, through the window.
    void click_at(QPoint point) { QTest::mouseClick(window_handle(), Qt::LeftButton, {}, point); }

    QGraphicsItem* focus_item() { return scene().focusItem(); }

    // The order is the expected Tab order, and tests compare against it position by position. The
    // two links of the status band are left out because they are hidden until a job has written
    // its credits page.
    std::vector<QWidget*> focusable_widgets()
    {
        return { window.query_input, window.download_limit_input, window.licence_choice,
            window.size_choice, window.start_button, window.search_options_button,
            window.set_key_button, window.get_key_button, window.usage_guide_button };
    }

    // Members are destroyed in reverse order: window, declared last, goes first, while the fake
    // server and the callbacks it uses still exist, and the working directory goes last. Keep both
    // ends of this order when adding members.
    scoped_working_directory working_directory;
    fake_flickr fake;
    std::vector<QUrl> opened_urls;
    // The default records the address instead of opening it, so tests can check which pages a
    // press asked for, and how often.
    std::function<void(const QUrl&)> open_url
        = [this](const QUrl& url) { opened_urls.push_back(url); };
    int store_credentials_calls = 0;
    // What "Set Flickr Key" does once its dialog has been confirmed.
    std::function<void()> store_credentials_action;
    main_window window;
};

// These kinds are widgets placed through a proxy; the remaining ones (image, text, rectangle, bar)
// are drawn by the scene itself. A new widget kind must be added here, or the stacking test will
// look for it among the drawn items.
bool is_embedded(const layout_row& row)
{
    return row.kind == layout_item_kind::field || row.kind == layout_item_kind::choice
        || row.kind == layout_item_kind::button || row.kind == layout_item_kind::link;
}

// The tolerance holds for x and y separately: with 0.5, a point half a pixel off on both axes
// still passes.
void expect_near_point(QPointF actual, QPointF expected, double tolerance)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
}

// QFont reports the family that was asked for, not the one the system found, so this passes on
// machines without the font too.
void expect_font_request(const QFont& font, const layout_row& row)
{
    EXPECT_EQ(font.family(), "Nexa");
    EXPECT_EQ(font.pointSize(), row.point_size);
    EXPECT_EQ(font.bold(), row.bold);
}

// Image rows are placed in two ways: row 1 gives the top-left corner and the size, other image
// rows the centre. As in the other helpers, a failed ASSERT leaves just the helper, and the
// calling test goes on to its next row.
void expect_image_row(QGraphicsItem* item, const layout_row& row)
{
    auto* image = qgraphicsitem_cast<QGraphicsPixmapItem*>(item);
    ASSERT_NE(image, nullptr);
    const QRectF bounds = image->sceneBoundingRect();
    if (row.number == 1) {
        EXPECT_EQ(bounds, QRectF(row.point, row.size));
        return;
    }
    // The logo is drawn at its own size, with its transparency, above the product line.
    const QImage logo(
        QString::fromStdString(resource_path("assets/tarnwick-transparent.png").string()));
    EXPECT_EQ(image->pixmap().size(), logo.size());
    EXPECT_TRUE(image->pixmap().hasAlphaChannel());
    expect_near_point(bounds.center(), row.point, 0.01);
    // The size check above compares with the file itself, so a taller logo file would pass it;
    // this limit is what catches one.
    EXPECT_LE(bounds.height(), 90);
}

void expect_text_row(QGraphicsItem* item, const layout_row& row)
{
    auto* text = qgraphicsitem_cast<QGraphicsSimpleTextItem*>(item);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), row.text);
    // The row's point is the centre of the text, so a longer text grows to both sides and its left
    // edge isn't fixed by the table.
    expect_near_point(text->sceneBoundingRect().center(), row.point, 0.01);
    expect_font_request(text->font(), row);
    EXPECT_EQ(text->brush().color(), QColor(row.color));
}

void expect_rectangle_row(QGraphicsItem* item, const layout_row& row)
{
    auto* rectangle = qgraphicsitem_cast<QGraphicsRectItem*>(item);
    ASSERT_NE(rectangle, nullptr);
    // Uses rect() and not the bounding rectangle, because the default pen checked below adds half
    // its width on each side: a 100 by 50 rectangle with a pen 1 wide has bounds of 101 by 51.
    EXPECT_EQ(rectangle->mapRectToScene(rectangle->rect()), QRectF(row.point, row.size));
    EXPECT_EQ(rectangle->brush().color(), QColor(row.color));
    EXPECT_EQ(rectangle->pen(), QPen());
}

// Before a job the bar has its row's full size but is hidden. It has no outline, unlike the plain
// rectangles, so the visible width is exactly the width that the progress sets.
void expect_bar_row(QGraphicsItem* item, const layout_row& row)
{
    auto* bar = qgraphicsitem_cast<QGraphicsRectItem*>(item);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->mapRectToScene(bar->rect()), QRectF(row.point, row.size));
    EXPECT_EQ(bar->brush().color(), QColor(row.color));
    EXPECT_EQ(bar->pen().style(), Qt::NoPen);
    EXPECT_FALSE(bar->isVisible());
}

// Each choice box lists its entries in order, at the first, and is named for screen readers.
void expect_choice_box(QWidget* widget, const layout_row& row)
{
    auto* box = qobject_cast<QComboBox*>(widget);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->accessibleName(), row.text);
    QStringList entries;
    for (int index = 0; index < box->count(); ++index)
        entries.push_back(box->itemText(index));
    // Going through std::string makes this a comparison of contents. Any other heading is taken
    // for the size box, so a third choice box needs its own list here.
    const QStringList expected = row.text == std::string("Licence")
        ? QStringList { "Any licence", "Creative Commons or public domain",
              "Commercial use allowed", "Commercial use and changes allowed" }
        : QStringList { "500 px", "640 px", "800 px", "1024 px" };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(box->currentIndex(), 0);
}

// A choice box looks like a field: a light face, whatever the gradient behind it.
void expect_choice_face(const QImage& picture, const layout_row& row)
{
    // Near the bottom, where the platform's button face shades to grey.
    const QColor face
        = picture.pixelColor(static_cast<int>(row.point.x()), static_cast<int>(row.point.y() + 5));
    // Lightness runs from 0 to 255, so 248 and above passes; a grey button face of 240, 240, 240
    // would fail.
    EXPECT_GT(face.lightness(), 247) << "the box is not white but " << face.name().toStdString();
}

// Fields and buttons sit on whole pixels, within half a pixel of their centre.
void expect_embedded_row(QGraphicsItem* item, const layout_row& row)
{
    auto* proxy = qgraphicsitem_cast<QGraphicsProxyWidget*>(item);
    ASSERT_NE(proxy, nullptr);
    const QRectF bounds = proxy->sceneBoundingRect();
    // The size must match exactly while the centre may be off by half a pixel. A box 171 wide
    // centred at x = 300 would start at 214.5; moving it to a whole pixel shifts its centre by
    // 0.5.
    EXPECT_EQ(bounds.size(), row.size);
    expect_near_point(bounds.center(), row.point, 0.5);
    // toPoint() rounds, so the two sides are equal just when the corner already lies on whole
    // pixels.
    EXPECT_EQ(bounds.topLeft(), bounds.topLeft().toPoint());
    // Embedded widgets keep the application's font, unlike the painted texts, which ask for the
    // font of their row.
    EXPECT_EQ(proxy->widget()->font(), QApplication::font());
    if (row.kind == layout_item_kind::field) {
        auto* field = qobject_cast<QLineEdit*>(proxy->widget());
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->text(), "");
        // The alignment also carries a vertical flag, which the mask removes before the
        // comparison.
        EXPECT_EQ(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    } else if (row.kind == layout_item_kind::choice) {
        expect_choice_box(proxy->widget(), row);
    } else {
        auto* button = qobject_cast<QPushButton*>(proxy->widget());
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), row.text);
    }
}

// A link is checked exactly, without the half pixel allowed to other widgets. Its corner lies 85
// left of the row's point and 11 above it, so a row at (200, 600) would put the corner at (115,
// 589).
void expect_link_row(QGraphicsItem* item, const layout_row& row)
{
    auto* proxy = qgraphicsitem_cast<QGraphicsProxyWidget*>(item);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->sceneBoundingRect(), QRectF(row.point - QPointF(85, 11), row.size));
    auto* link = qobject_cast<QPushButton*>(proxy->widget());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text(), row.text);
    // Links start hidden, which also keeps them out of the Tab order until a job shows them.
    EXPECT_FALSE(proxy->isVisible());
}

// A button's face keeps the platform's shading; what shows is whether it is tinted, and how.
void expect_button_face(const QImage& picture, const layout_row& row)
{
    // The sample lies 10 pixels inside the left edge at mid height, away from the centred label.
    // For a button 100 wide centred at x = 300 that is 300 - 50 + 10 = 260.
    const QColor face
        = picture.pixelColor(static_cast<int>(row.point.x() - row.size.width() / 2 + 10),
            static_cast<int>(row.point.y()));
    // A row with no colour text stands for a plain button. The platform's greys have little
    // saturation, so a value of 30 or more out of 255 means a tint.
    if (*row.color == '\0') {
        EXPECT_LT(face.hsvSaturation(), 30) << "a plain button is tinted";
        return;
    }
    // Hue and saturation are compared but not brightness, because the platform's shading makes the
    // face lighter or darker than the colour in the table.
    EXPECT_NEAR(face.hsvHue(), QColor(row.color).hsvHue(), 6);
    EXPECT_GT(face.hsvSaturation(), 80);
}

TEST_F(main_window_test, items_follow_the_layout_table_in_creation_and_stacking_order)
{
    EXPECT_EQ(window.view->windowTitle(), "Vantrelle");
    EXPECT_EQ(window.view->size(), QSize(600, 800));
    EXPECT_TRUE(window.view->windowIcon().isNull());

    // Drawn items stack in creation order, and every embedded widget lies above all of them.
    std::vector<layout_row> stacking(std::begin(layout_table), std::end(layout_table));
    // The partition must be stable, since the order within both groups is what the test checks.
    // Rows of text, field, rectangle and button become text, rectangle, field and button.
    std::stable_partition(
        stacking.begin(), stacking.end(), [](const layout_row& row) { return !is_embedded(row); });
    // A choice box's list, closed, is an item of its own within the box's.
    QList<QGraphicsItem*> items = scene().items(Qt::AscendingOrder);
    // The list runs from the bottom item to the top one. Items with a parent are dropped because
    // they have no row in the table; one left in would shift the rows after it to the wrong item.
    items.removeIf([](const QGraphicsItem* item) { return item->parentItem() != nullptr; });
    // ASSERT, because the loop below uses one index for both lists and would run past the end of a
    // shorter one.
    ASSERT_EQ(items.size(), static_cast<qsizetype>(stacking.size()));
    // One picture serves the whole loop. The window is at its canvas size here, so a row's canvas
    // point is also the pixel to look at.
    const QImage picture = window.view->grab().toImage();

    for (std::size_t index = 0; index < stacking.size(); ++index) {
        const layout_row& row = stacking[index];
        // Adds the row's number to failures inside the helpers, whose own line numbers are the
        // same for many rows.
        SCOPED_TRACE("item " + std::to_string(row.number));
        QGraphicsItem* item = items[static_cast<qsizetype>(index)];
        switch (row.kind) {
        case layout_item_kind::image:
            expect_image_row(item, row);
            break;
        case layout_item_kind::text:
            expect_text_row(item, row);
            break;
        case layout_item_kind::rectangle:
            expect_rectangle_row(item, row);
            break;
        case layout_item_kind::bar:
            expect_bar_row(item, row);
            break;
        case layout_item_kind::field:
            expect_embedded_row(item, row);
            break;
        case layout_item_kind::choice:
            expect_embedded_row(item, row);
            expect_choice_face(picture, row);
            break;
        case layout_item_kind::button:
            expect_embedded_row(item, row);
            expect_button_face(picture, row);
            break;
        case layout_item_kind::link:
            expect_link_row(item, row);
            break;
        }
    }
}

// The buttons' actions are wired through the window's members, so each member must be the
// widget that its row places.
TEST_F(main_window_test, each_field_and_button_member_is_the_widget_of_its_row)
{
    // The numbers are the row numbers of the layout table. Two members swapped in the window would
    // still look right on screen, but would fail here on position or text.
    const std::pair<QWidget*, int> members[] = {
        { window.query_input, 8 },
        { window.download_limit_input, 12 },
        { window.licence_choice, 14 },
        { window.size_choice, 16 },
        { window.start_button, 17 },
        { window.set_key_button, 18 },
        { window.get_key_button, 19 },
        { window.usage_guide_button, 20 },
    };
    for (const auto& [widget, number] : members) {
        SCOPED_TRACE("item " + std::to_string(number));
        ASSERT_NE(widget, nullptr);
        const layout_row& row = find_layout_row(number);
        expect_near_point(
            widget->graphicsProxyWidget()->sceneBoundingRect().center(), row.point, 0.5);
        // Line edits and push buttons have a "text" property; a combo box has none, so it is known
        // by its accessible name instead.
        const bool is_choice = qobject_cast<QComboBox*>(widget) != nullptr;
        EXPECT_EQ(
            is_choice ? widget->accessibleName() : widget->property("text").toString(), row.text);
    }
    // A screen reader names each field by the heading painted above it, and reads its hint.
    const std::tuple<QWidget*, const char*, const char*> fields[] = {
        { window.query_input, "Search Term", "Set the flickr search term" },
        { window.download_limit_input, "Number of Images", "Set the number of images to download" },
    };
    for (const auto& [field, name, description] : fields) {
        EXPECT_EQ(field->accessibleName(), name);
        EXPECT_EQ(field->accessibleDescription(), description);
    }
}

TEST_F(main_window_test, growing_the_window_moves_nothing_and_shows_the_view_beyond_the_gradient)
{
    // The rectangles are mapped into the view, so a shift or a scaling by the view shows up
    // although the scene's own coordinates stay the same. A view that centred a 600 by 800 canvas
    // would move it by (900 - 600) / 2 = 150 to the right and by 100 down.
    std::vector<QRect> before;
    for (QGraphicsItem* item : scene().items())
        before.push_back(window.view->mapFromScene(item->sceneBoundingRect()).boundingRect());

    window.view->resize(900, 1000);
    // Lets pending events of the resize be handled before the viewport is measured.
    QCoreApplication::processEvents();
    // The viewport must fill the window, without a frame or scroll bars, as the points checked
    // below are given in window pixels.
    ASSERT_EQ(window.view->viewport()->size(), QSize(900, 1000));

    std::vector<QRect> after;
    for (QGraphicsItem* item : scene().items())
        after.push_back(window.view->mapFromScene(item->sceneBoundingRect()).boundingRect());
    EXPECT_EQ(after, before);

    const QImage picture = window.view->grab().toImage();
    const QColor view_background
        = window.view->viewport()->palette().color(window.view->viewport()->backgroundRole());
    // The canvas is 600 by 800, so (599, 799) is the last pixel of the gradient. The points in the
    // loop start just past it, at x = 600 or y = 800, and reach the far corner of the enlarged
    // window.
    EXPECT_EQ(picture.pixelColor(599, 799), QColor(0, 8, 24));
    EXPECT_EQ(picture.pixelColor(20, 0), QColor(235, 235, 255));
    for (QPoint beyond : { QPoint(600, 0), QPoint(899, 500), QPoint(20, 800), QPoint(899, 999) })
        EXPECT_EQ(picture.pixelColor(beyond), view_background) << beyond.x() << ", " << beyond.y();
}

TEST_F(main_window_test,
    nothing_has_focus_at_start_and_tab_visits_fields_and_buttons_in_creation_order)
{
    // With nothing focused, the first Tab must land on the first field. Were something focused
    // already, the walk below would be off by one.
    EXPECT_EQ(focus_item(), nullptr);
    for (QWidget* widget : focusable_widgets())
        EXPECT_FALSE(widget->hasFocus());

    std::vector<QWidget*> expected = focusable_widgets();
    // After the last button, Tab comes round to the first field again.
    expected.push_back(window.query_input);
    for (QWidget* widget : expected) {
        QTest::keyClick(window_handle(), Qt::Key_Tab);
        // Serves the failure message. A null focus item gives a null proxy, which is printed as
        // "no widget".
        auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(focus_item());
        EXPECT_EQ(focus_item(), widget->graphicsProxyWidget())
            << (proxy ? proxy->widget()->metaObject()->className() : "no widget") << " "
            << (proxy ? qPrintable(proxy->widget()->property("text").toString()) : "")
            << " expected " << widget->metaObject()->className() << " "
            << qPrintable(widget->property("text").toString());
    }
    // The walk ended on the first field, so Shift+Tab must go backwards round the end to the last
    // button.
    QTest::keyClick(window_handle(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focus_item(), window.usage_guide_button->graphicsProxyWidget());
}

TEST_F(main_window_test, enter_and_escape_start_nothing_whatever_has_the_focus)
{
    // No credentials are stored in this test, and START then ends in a warning box, as the store
    // warning test shows. A job started by one of these keys would thus leave a box in the
    // answerer's record.
    message_box_answerer answerer;
    for (QWidget* widget : focusable_widgets()) {
        QTest::keyClick(window_handle(), Qt::Key_Tab);
        ASSERT_EQ(focus_item(), widget->graphicsProxyWidget());
        // Return is the main key and Enter the one on the number pad; Qt reports them as different
        // keys.
        for (Qt::Key key : { Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape })
            QTest::keyClick(window_handle(), key);
    }
    EXPECT_TRUE(answerer.boxes.empty()) << "a job ran";
    EXPECT_TRUE(opened_urls.empty());
    EXPECT_EQ(store_credentials_calls, 0);
    EXPECT_TRUE(window.view->isVisible());
}

TEST_F(main_window_test, buttons_besides_start_run_their_actions)
{
    struct action_case {
        QPoint button_point;
        std::optional<QUrl> opened;
        int store_credentials_calls;
    };
    // The points lie on the bottom row of buttons. A case names the page it must open or expects a
    // call for credentials, and the comparison of both records shows that it does not do the
    // other's work as well.
    const action_case cases[] = {
        { { 100, 775 }, QUrl("https://kestovar.com/s/flickr-api-key"), 0 },
        { { 500, 775 }, QUrl("https://kestovar.com/s/vantrelle"), 0 },
        { { 300, 775 }, std::nullopt, 1 },
    };
    for (const action_case& press : cases) {
        // Both records are cleared, so a case counts its own press alone. Comparing the whole list
        // also catches a page opened twice.
        opened_urls.clear();
        store_credentials_calls = 0;
        click_at(press.button_point);
        EXPECT_EQ(
            opened_urls, press.opened ? std::vector<QUrl> { *press.opened } : std::vector<QUrl> {});
        EXPECT_EQ(store_credentials_calls, press.store_credentials_calls);
    }
}

// A key that could not be stored must not look saved: the status line says so, and no box opens.
TEST_F(main_window_test, a_key_that_could_not_be_saved_is_told_in_the_status_line)
{
    message_box_answerer answerer;
    std::filesystem::create_directory("db");
    {
        // The braces close the stream, so the 4096 bytes that are no database are on disk before
        // the store tries to use the file.
        std::ofstream file("db/license.db");
        file << std::string(4096, 'x');
    }
    // The store is called from within the button's action, so its failure is the window's to
    // report and does not reach the test directly.
    store_credentials_action = [] { replace_api_credentials("the-key", "the-secret"); };
    click_at({ 300, 775 });
    EXPECT_EQ(store_credentials_calls, 1);
    // The message may run over into the detail line, so both lines are joined; this also lets the
    // check for the key and the secret cover both.
    const QString shown
        = status_line() + " " + find_band_line(window.status, band_line::detail).painted->text();
    EXPECT_TRUE(shown.startsWith("The Flickr key was not saved: ")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("the-key") || shown.contains("the-secret")) << shown.toStdString();
    EXPECT_TRUE(answerer.boxes.empty());
}

TEST_F(main_window_test, start_runs_a_job_with_the_texts_typed_at_the_press)
{
    replace_api_credentials("test-key", "test-secret");
    // Three photos are on offer and two are asked for, so the count of 2 below comes from the
    // typed limit and not from a shortage.
    fake.add_standard_photos(3, make_noise_jpeg(40, 30));
    message_box_answerer answerer;
    // The blanks around the term are deliberate: the search must receive the text as typed,
    // untrimmed.
    type_text(window.query_input, QString::fromUtf8(" Zürich  "));
    type_text(window.download_limit_input, "2");
    click_at({ 300, 525 });
    // The job goes on after the click returns, so its requests and its box can be checked just
    // after this wait.
    ASSERT_TRUE(wait_for_job_end(window));

    std::vector<std::map<std::string, std::string>> searches;
    for (const recorded_request& request : fake.requests())
        if (request.params.count("method") && request.params.at("method") == "flickr.photos.search")
            searches.push_back(request.params);
    // ASSERT, because the next lines index the list. One search is expected, however many photos
    // follow it.
    ASSERT_EQ(searches.size(), 1U);
    EXPECT_EQ(searches[0].at("text"), " Zürich  ");
    EXPECT_EQ(searches[0].at("per_page"), "2");

    ASSERT_EQ(answerer.boxes.size(), 1U);
    EXPECT_EQ(answerer.boxes[0].title, "Download Complete");
    // The typed blanks show here too: the sentence's own blank plus one typed make two before the
    // term, and two typed plus the sentence's own make three after it.
    EXPECT_EQ(answerer.boxes[0].text,
        QString::fromUtf8(
            "Downloaded 2 images of  Zürich   and saved them into the downloaded_images folder."));
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(answerer.boxes[0].modality, Qt::ApplicationModal);
}

// The boxes by keyboard alone, each reached by Tab from the first field: closed, Up and Down
// change the choice; Space or Alt+Down opens the list, Return takes its entry and Escape
// leaves the choice as it was. START's request carries what the boxes show.
TEST_F(main_window_test, choices_made_by_keyboard_alone_reach_the_search_request)
{
    using keys = std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>;
    // A short name that keeps the key lists below readable.
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    struct keyboard_case {
        const char* name;
        // Tabs from the first field: 2 reach the licence box, 3 the size box.
        int tabs;
        keys pressed;
        // Whether the list is seen open at some point while the keys are pressed; it must be
        // closed again after the last one.
        bool opens_list;
        licence_choice licences;
        image_size size;
    };
    // Traced by entry, starting at 0: two Downs reach entry 2, commercial use. Six Downs stop at
    // entry 3, the last, without coming round to the first. Three Downs and an Up on the size box
    // go 3, then 2, which is 800 px. Down in the open list followed by Escape returns to entry 0.
    // The parentheses in keys(6, ...) ask for six copies of one key.
    const keyboard_case cases[] = {
        { "Down twice on the closed licence box", 2,
            { { Qt::Key_Down, none }, { Qt::Key_Down, none } }, false,
            licence_choice::commercial_use, image_size::px500 },
        { "Down past the last entry", 2, keys(6, { Qt::Key_Down, none }), false,
            licence_choice::commercial_use_and_changes, image_size::px500 },
        { "Down three times and Up on the size box", 3,
            { { Qt::Key_Down, none }, { Qt::Key_Down, none }, { Qt::Key_Down, none },
                { Qt::Key_Up, none } },
            false, licence_choice::any, image_size::px800 },
        { "Space, Down and Return", 3,
            { { Qt::Key_Space, none }, { Qt::Key_Down, none }, { Qt::Key_Return, none } }, true,
            licence_choice::any, image_size::px640 },
        { "Alt+Down, Down and Return", 2,
            { { Qt::Key_Down, Qt::AltModifier }, { Qt::Key_Down, none }, { Qt::Key_Return, none } },
            true, licence_choice::creative_commons_or_public_domain, image_size::px500 },
        { "Space, Down and Escape", 3,
            { { Qt::Key_Space, none }, { Qt::Key_Down, none }, { Qt::Key_Escape, none } }, true,
            licence_choice::any, image_size::px500 },
    };
    type_text(window.query_input, "cats");
    type_text(window.download_limit_input, "7");
    for (const keyboard_case& choosing : cases) {
        SCOPED_TRACE(choosing.name);
        // The cases share one window, so both boxes go back to their first entry; otherwise the
        // choice of one case would be the start of the next.
        window.licence_choice->setCurrentIndex(0);
        window.size_choice->setCurrentIndex(0);
        // Gives the Tab count a fixed start: from the first field, one Tab reaches the limit, two
        // the licence box and three the size box.
        window.query_input->setFocus(Qt::TabFocusReason);
        for (int tab = 0; tab < choosing.tabs; ++tab)
            QTest::keyClick(window_handle(), Qt::Key_Tab);
        // The cast to a combo box, with the check after it, shows that the Tabs led to a choice
        // box and not to a field or a button.
        auto* box
            = qobject_cast<QComboBox*>(static_cast<QGraphicsProxyWidget*>(focus_item())->widget());
        ASSERT_NE(box, nullptr);
        bool list_opened = false;
        for (const auto& [key, modifiers] : choosing.pressed) {
            QTest::keyClick(window_handle(), key, modifiers);
            // Remembered after each key, because the last key closes the list again and a look at
            // the end would miss that it was open.
            list_opened = list_opened || box->view()->isVisible();
        }
        EXPECT_EQ(list_opened, choosing.opens_list);
        EXPECT_FALSE(box->view()->isVisible());

        // Reads the request from the window's controls without starting a job, so the cases need
        // no credentials and no wait.
        const search_request request = read_search_request(window);
        EXPECT_EQ(request.query, "cats");
        EXPECT_EQ(request.per_page_text, "7");
        EXPECT_EQ(request.licences, choosing.licences);
        EXPECT_EQ(request.size, choosing.size);
    }
}

// START's tint, which must not show through an open list that lies over it.
bool is_start_tinted(QColor pixel)
{
    // Uses the same limits as expect_button_face: #35CDFF has a hue of about 195, so roughly 189
    // to 201 counts as START's. White and grey have hue -1 and saturation 0 and don't count.
    return std::abs(pixel.hsvHue() - QColor("#35CDFF").hsvHue()) <= 6 && pixel.hsvSaturation() > 80;
}

// The closed box elides "Commercial use and changes allowed"; the open list shows it whole,
// above START where it reaches over it.
TEST_F(main_window_test, open_list_shows_each_entry_whole)
{
    for (QComboBox* box : { window.licence_choice, window.size_choice }) {
        SCOPED_TRACE(box->accessibleName().toStdString());
        box->showPopup();
        // The list may need some turns of the event loop to appear, and the geometry read next is
        // of use only once it is shown.
        ASSERT_TRUE(QTest::qWaitFor([box] { return box->view()->isVisible(); }));
        // The open list is a window of its own with its own proxy, so its place on the canvas
        // comes from there and not from the box's proxy. The overlap must not be empty, or
        // counting tinted pixels in it would prove nothing.
        const QRectF over_start
            = box->view()->window()->graphicsProxyWidget()->sceneBoundingRect().intersected(
                window.start_button->graphicsProxyWidget()->sceneBoundingRect());
        ASSERT_FALSE(over_start.isEmpty()) << "the list does not reach over START";
        const QImage picture = window.view->grab().toImage();
        int tinted = 0;
        // Two pixels are left out along each edge of the overlap, so borders and partly covered
        // edge pixels don't count.
        for (int y = static_cast<int>(over_start.top()) + 2; y < over_start.bottom() - 2; ++y)
            for (int x = static_cast<int>(over_start.left()) + 2; x < over_start.right() - 2; ++x)
                tinted += is_start_tinted(picture.pixelColor(x, y)) ? 1 : 0;
        EXPECT_EQ(tinted, 0) << "START shows through the open list";
        const QFontMetrics metrics(box->view()->font());
        for (int index = 0; index < box->count(); ++index) {
            // The entry's text keeps a few pixels of margin on either side.
            EXPECT_GE(box->view()->viewport()->width(),
                metrics.horizontalAdvance(box->itemText(index)) + 8)
                << box->itemText(index).toStdString();
        }
        // Closes the list before the next round, so the second box's picture holds its own list
        // alone.
        box->hidePopup();
    }
    EXPECT_GT(QFontMetrics(window.licence_choice->font())
                  .horizontalAdvance("Commercial use and changes allowed"),
        150)
        << "the longest entry fits the closed box, so this shows nothing";
}

TEST_F(main_window_test, store_warning_is_an_application_modal_box_that_blocks_the_window)
{
    // The answerer's callback runs while the box is open. It clicks Get Flickr Key through the
    // window's handle, so the click is subject to the box's modality and must open no page.
    message_box_answerer answerer([this](QMessageBox&) { click_at({ 100, 775 }); });
    click_at({ 300, 525 });
    ASSERT_TRUE(wait_for_job_end(window));

    ASSERT_EQ(answerer.boxes.size(), 1U);
    const shown_box& warning = answerer.boxes[0];
    EXPECT_EQ(warning.title, "API Credentials");
    EXPECT_EQ(warning.text,
        "Please set the API credentials with Set Flickr Key, then press START again.");
    EXPECT_EQ(warning.icon, QMessageBox::Warning);
    EXPECT_EQ(warning.modality, Qt::ApplicationModal);
    // Plain text, so characters such as < and & in a message are shown as they are and not read as
    // markup.
    EXPECT_EQ(warning.text_format, Qt::PlainText);
    EXPECT_TRUE(opened_urls.empty()) << "the window took a click while the box was open";
    // The check for credentials comes before the network: nothing was sent.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(main_window_test, failed_action_is_reported_on_standard_error_and_the_window_goes_on)
{
    struct failure_case {
        const char* action;
        QPoint button_point;
        std::function<void(main_window_test&)> make_it_fail;
        const char* failure_text;
    };
    // Three ways to fail: an exception with a message, a thrown int, which has none, and an error
    // reply from the fake server. The int's case has an empty failure text, which find() meets at
    // position 0, so for it the action's name is the real check.
    const failure_case cases[] = {
        { "Get Flickr Key", { 100, 775 },
            [](main_window_test& test) {
                test.open_url = [](const QUrl&) { throw std::runtime_error("no browser here"); };
            },
            "no browser here" },
        { "Training", { 500, 775 },
            [](main_window_test& test) { test.open_url = [](const QUrl&) { throw 42; }; }, "" },
        { "START", { 300, 525 },
            [](main_window_test& test) {
                replace_api_credentials("bad-key", "test-secret");
                test.window.download_limit_input->setText("2");
                test.fake.set_search_reply({ { "stat", "fail" }, { "code", 100 },
                    { "message", "Invalid API Key (Key has invalid format)" } });
            },
            "Invalid API Key (Key has invalid format)" },
    };
    for (const failure_case& failure : cases) {
        SCOPED_TRACE(failure.action);
        // The case before may have left a throwing function in open_url, so the recording one is
        // put back before this case sets up its own failure.
        open_url = [this](const QUrl& url) { opened_urls.push_back(url); };
        failure.make_it_fail(*this);
        std::string report;
        {
            // The report is copied out before the capture ends with this block, and is examined
            // after it.
            captured_output output;
            click_at(failure.button_point);
            // Needed for START, whose failure comes from a job that outlasts the click. The two
            // other actions start no job, and the wait must succeed for them as well.
            EXPECT_TRUE(wait_for_job_end(window));
            report = output.standard_error();
        }
        EXPECT_NE(report.find(failure.action), std::string::npos) << report;
        EXPECT_NE(report.find(failure.failure_text), std::string::npos) << report;

        // The recording function is back, so the next click shows that a button still does its
        // work after the failure.
        open_url = [this](const QUrl& url) { opened_urls.push_back(url); };
        opened_urls.clear();
        click_at({ 500, 775 });
        EXPECT_TRUE(window.view->isVisible());
        EXPECT_EQ(opened_urls, std::vector<QUrl> { QUrl("https://kestovar.com/s/vantrelle") });
    }
}

// A close asked for twice during a job stops it; the window closes once the job has written the
// workbook and the page of what it saved, and no box opens.
TEST_F(main_window_test, close_requested_during_a_job_stops_it_and_closes_after_its_closing_files)
{
    replace_api_credentials("test-key", "test-secret");
    // Twenty photos with 30 ms before a reply keep the job busy long enough for the probe, which
    // runs about every millisecond, to catch it at work.
    fake.add_standard_photos(20, make_noise_jpeg(40, 30));
    fake.set_reply_delay(30ms);
    bool asked = false;
    bool visible_after_close_requests = false;
    const job_probe probe([&] {
        // Acts once, at the first download shown; without the flag, later ticks would send further
        // close requests.
        if (asked || !read_downloading(status_line()))
            return;
        asked = true;
        // The second request comes while the first is still pending. It must neither close the
        // window at once nor undo the first.
        for (int request = 0; request < 2; ++request) {
            QCloseEvent close;
            QCoreApplication::sendEvent(window.view.get(), &close);
        }
        visible_after_close_requests = window.view->isVisible();
    });
    message_box_answerer answerer;
    // The probe fires within this call, while the job runs, so the values it sets can be checked
    // right after it.
    start_job(window, "cats", "20");

    ASSERT_TRUE(asked) << "the job never showed a photo's download";
    EXPECT_TRUE(visible_after_close_requests) << "closed while the job was running";
    EXPECT_FALSE(window.view->isVisible()) << "the close request was lost";
    EXPECT_TRUE(answerer.boxes.empty());
    EXPECT_TRUE(status_line().startsWith("Stopped at your request: saved "))
        << status_line().toStdString();
    // The files on disk show that the stop let the job finish its closing work: the window did not
    // go away before they were written.
    EXPECT_TRUE(std::filesystem::exists("downloaded_images/cats/cats_details.xlsx"));
    EXPECT_TRUE(std::filesystem::exists("downloaded_images/cats/cats_credits.html"));
}

TEST_F(main_window_test, a_job_that_wrote_a_credits_page_links_to_it_and_its_folder_by_keyboard)
{
    replace_api_credentials("test-key", stored_secret);
    fake.add_standard_photos(2, make_noise_jpeg(40, 30));
    {
        message_box_answerer answerer;
        captured_output output;
        start_job(window, "cats", "2");
    }
    // Built from the current directory as a full path, because the expected file addresses are
    // absolute.
    const QString folder = QString::fromStdString(
        (std::filesystem::current_path() / "downloaded_images" / "cats").string());
    ASSERT_TRUE(window.status.credits_link->isVisible());
    ASSERT_TRUE(window.status.folder_link->isVisible());

    // The search options follow START; Tab then goes to the links, and Space opens each.
    window.search_options_button->setFocus(Qt::TabFocusReason);
    // The page comes before its folder, in the order in which Tab reaches the links.
    const std::vector<QUrl> expected { QUrl::fromLocalFile(folder + "/cats_credits.html"),
        QUrl::fromLocalFile(folder) };
    for (QPushButton* link : { window.status.credits_link, window.status.folder_link }) {
        QTest::keyClick(window_handle(), Qt::Key_Tab);
        ASSERT_EQ(focus_item(), link->graphicsProxyWidget());
        QTest::keyClick(window_handle(), Qt::Key_Space);
    }
    EXPECT_EQ(opened_urls, expected);
    // Once shown, the links lie between the search options and Set Flickr Key in the Tab order.
    QTest::keyClick(window_handle(), Qt::Key_Tab);
    EXPECT_EQ(focus_item(), window.set_key_button->graphicsProxyWidget());

    // A job that wrote no page leaves no links behind.
    fake.set_rest_failure(503, "text/html", "<html>Service Unavailable</html>");
    {
        captured_output output;
        // A second job on the same window, which the 503 reply makes fail. The links of the first
        // job must go, or they would look like this job's result.
        QTest::mouseClick(window_handle(), Qt::LeftButton, {}, { 300, 525 });
        ASSERT_TRUE(wait_for_job_end(window));
    }
    EXPECT_FALSE(window.status.credits_link->isVisible());
    EXPECT_FALSE(window.status.folder_link->isVisible());
}

// What the status items showed at one turn of the event loop.
struct status_sample {
    QString line;
    bool bar_visible = false;
    double bar_width = 0;
    // Compares the three fields, the width exactly. The probe uses it to leave out a sample equal
    // to the one before.
    bool operator==(const status_sample&) const = default;
};

TEST_F(main_window_test, status_line_and_bar_follow_the_running_job)
{
    replace_api_credentials("test-key", "test-secret");
    fake.add_standard_photos(3, make_noise_jpeg(40, 30));
    fake.set_reply_delay(30ms);
    // 300 letters without a blank: the painted line can't break between words and has to be split
    // inside the term.
    const QString long_term(300, QChar('w'));
    // The first term looks like HTML, to show that the status line paints it as typed and does not
    // turn it bold.
    for (const QString& term : { QString("<b>cats</b>"), long_term }) {
        SCOPED_TRACE(term.left(20).toStdString());
        std::vector<status_sample> samples;
        QString first_spoken;
        double widest_line = 0;
        const band_line_items& line = find_band_line(window.status, band_line::status);
        const job_probe probe([&] {
            const status_sample sample { status_line(), window.status.bar_fill->isVisible(),
                window.status.bar_fill->rect().width() };
            // Between START's press and the job's first report the band is empty.
            if (sample.line.isEmpty())
                return;
            // Kept from the first line shown, because the spoken text changes along with the
            // painted one as the job goes on.
            if (samples.empty())
                first_spoken = line.spoken->text();
            // Samples are added on change alone, so the list is the sequence of states seen and
            // not one entry per tick.
            if (samples.empty() || !(samples.back() == sample))
                samples.push_back(sample);
            widest_line = std::max(widest_line, line.painted->sceneBoundingRect().width());
        });
        message_box_answerer answerer;
        // Without this the second term would be typed after the first, which is still in the
        // field.
        window.query_input->clear();
        start_job(window, term, "3");

        // Results that are ready together may be shown in one step.
        ASSERT_FALSE(samples.empty()) << "the event loop never came round during the job";
        const QString searching = samples.front().line;
        if (term == long_term) {
            // Over several rows, none wider than the line, and whole for a screen reader.
            EXPECT_TRUE(searching.startsWith("Searching Flickr for www"))
                << searching.toStdString();
            // The painted text is broken into rows, while the spoken one below must stay in one
            // piece, ending in the ellipsis U+2026.
            EXPECT_GT(searching.count(QChar('\n')), 0) << searching.toStdString();
            EXPECT_LE(widest_line, 560);
            EXPECT_EQ(
                first_spoken, QString::fromUtf8("Searching Flickr for ") + term + QChar(0x2026));
        } else {
            EXPECT_EQ(searching, QString::fromUtf8("Searching Flickr for <b>cats</b>\u2026"));
        }
        int last_position = 0;
        for (const status_sample& sample : samples) {
            const auto downloading = read_downloading(sample.line);
            if (!downloading)
                continue;
            EXPECT_EQ(downloading->second, 3) << sample.line.toStdString();
            // An equal position is allowed, as the same number may be sampled twice; a smaller one
            // is not.
            EXPECT_GE(downloading->first, last_position) << "positions went back";
            last_position = downloading->first;
            EXPECT_TRUE(sample.bar_visible);
            // The full bar is 300 wide, so for three photos the widths are 100, 200 and 300.
            EXPECT_DOUBLE_EQ(sample.bar_width, 300.0 * downloading->first / 3);
        }
        // The loop passes over lines that show no download; without this check it would succeed on
        // a job that showed none.
        EXPECT_GT(last_position, 0) << "no photo's download was shown";
    }
}

TEST_F(main_window_test, window_is_repainted_with_the_progress_while_the_job_waits)
{
    replace_api_credentials("test-key", "test-secret");
    fake.add_standard_photos(6, make_noise_jpeg(40, 30));
    fake.set_reply_delay(30ms);
    QScreen* screen = window.view->screen();
    // Reads back what has reached the platform's screen, whereas grab() on the view draws the
    // items afresh. When the two agree, a repaint has really taken place.
    const auto grab_screen = [&] { return screen->grabWindow(window.view->winId()).toImage(); };
    const QImage before = grab_screen().copy(status_band);
    ASSERT_FALSE(before.isNull());
    QString shown_on_screen;
    const job_probe probe([&] {
        const auto downloading = read_downloading(status_line());
        // Looks for one moment strictly inside the job, positions 1 to 5 of 6, and stops looking
        // once it is found. The first and last states are left out so that a repaint at the end
        // can't pass for one during the wait.
        if (!shown_on_screen.isEmpty() || !downloading || downloading->first <= 0
            || downloading->first >= downloading->second)
            return;
        // What the screen holds now, against what the window's items draw now.
        const QImage on_screen = grab_screen().copy(status_band);
        const QImage drawn = window.view->grab().toImage().copy(status_band);
        // Both pictures are brought to one format before comparing. The difference from the
        // picture taken before the job is needed too: an unchanged band could otherwise count as
        // progress.
        if (on_screen.convertToFormat(drawn.format()) == drawn && on_screen != before)
            shown_on_screen = status_line();
    });
    message_box_answerer answerer;
    start_job(window, "cats", "6");

    EXPECT_FALSE(shown_on_screen.isEmpty()) << "no repaint showed a photo's download mid-job";
    ASSERT_EQ(answerer.boxes.size(), 1U);
}

// The window's own record of its job decides what a press of START does: a press that comes
// after the job's thread has failed, but before the window has heard of it, stops the job that
// the window still shows as running, and starts no second one.
TEST_F(main_window_test, a_press_as_a_failed_job_ends_runs_no_second_job)
{
    replace_api_credentials("test-key", "test-secret");
    fake.set_search_reply({ { "stat", "fail" }, { "code", 3 },
        { "message", "Please use flickr.photos.getRecent instead." } });
    // Holds the search reply back for 100 ms, so the probe sees the search line before the failure
    // arrives.
    fake.set_reply_delay(100ms);
    bool clicked = false;
    const job_probe probe([&] {
        if (clicked || !status_line().startsWith("Searching Flickr for"))
            return;
        clicked = true;
        // The job's thread fails and ends meanwhile, while the window hears nothing of it.
        std::this_thread::sleep_for(600ms);
        // The sleep above blocks the window's own thread. Its 600 ms outlast the 100 ms reply, so
        // the job fails meanwhile, but the report of it waits for the event loop; this click comes
        // while the window still shows the job as running.
        click_at({ 300, 525 });
    });
    message_box_answerer answerer;
    start_job(window, "cats", "3");
    ASSERT_TRUE(clicked) << "the job never showed its search";
    // Keeps the event loop turning a little longer, so a second job, had the press started one,
    // would have time to send its search and be counted.
    QTest::qWait(300);
    ASSERT_TRUE(wait_for_job_end(window));

    EXPECT_EQ(count_searches(fake), 1U) << "a press during the job ran a second job";
    // The failure's own message must stand at the end, not one about a stop, although the press
    // came before the window heard of the failure.
    EXPECT_EQ(status_line().toStdString(),
        "Type a search term or tags first: Flickr does not search without one.");
    EXPECT_EQ(window.start_button->text(), "START");
}

// During a job START reads STOP and is the one control enabled, for the mouse, the keyboard and
// a screen reader alike; STOP or Escape ends the job with what it saved, and no box.
TEST_F(main_window_test, during_a_job_stop_is_the_one_control_and_stops_it)
{
    replace_api_credentials("test-key", "test-secret");
    fake.add_standard_photos(20, make_noise_jpeg(40, 30));
    fake.set_reply_delay(30ms);
    struct stop_case {
        QString term;
        std::function<void(main_window_test&)> stop;
    };
    // The click lands on START's place, where the button reads STOP during a job; Escape does the
    // same from the keyboard.
    const stop_case cases[] = {
        { "cats",
            [](main_window_test& test) {
                test.click_at({ 300, 525 });
            } },
        { "dogs",
            [](main_window_test& test) { QTest::keyClick(test.window_handle(), Qt::Key_Escape); } },
    };
    for (const auto& [term, stop] : cases) {
        SCOPED_TRACE(term.toStdString());
        bool stopped = false;
        QString start_text;
        std::vector<QWidget*> enabled;
        const job_probe probe([&] {
            const auto downloading = read_downloading(status_line());
            // Waits for the third photo, so the stop comes when part of the work is done, and acts
            // once.
            if (stopped || !downloading || downloading->first < 3)
                return;
            stopped = true;
            start_text = window.start_button->text();
            // A widget is listed if either Qt or its accessible interface calls it enabled, so a
            // control that is disabled for the mouse but not for a screen reader shows up as an
            // extra entry.
            for (QWidget* widget : focusable_widgets())
                if (widget->isEnabled()
                    || !QAccessible::queryAccessibleInterface(widget)->state().disabled)
                    enabled.push_back(widget);
            // Text typed and a guide's button clicked land nowhere; then the stop.
            QTest::keyClicks(window.query_input, "dogs");
            // Clicks the guide's button through the window, as a user would. The effects of this
            // click and of the typing above are checked after the job, in the list of opened pages
            // and the query's text.
            click_at({ 500, 775 });
            stop(*this);
        });
        message_box_answerer answerer;
        // Both fields still hold the first case's texts in the second round.
        window.query_input->clear();
        window.download_limit_input->clear();
        start_job(window, term, "20");

        ASSERT_TRUE(stopped) << "the job never reached its third photo";
        EXPECT_EQ(start_text, "STOP");
        EXPECT_EQ(enabled, std::vector<QWidget*> { window.start_button });
        EXPECT_TRUE(answerer.boxes.empty()) << "a stopped job opened a box";
        const QRegularExpression stopped_line(
            "^Stopped at your request: saved (\\d+) of 20 images in downloaded_images/" + term
            + "$");
        // Captures the number of saved images, so that the message can be held against the files
        // on disk.
        const QRegularExpressionMatch match = stopped_line.match(status_line());
        ASSERT_TRUE(match.hasMatch()) << status_line().toStdString();
        std::size_t photos = 0;
        for (const std::string& name : list_files("downloaded_images/" + term.toStdString()))
            photos += name.ends_with(".jpg") ? 1 : 0;
        // The photos are counted by their .jpg ending, so the workbook and the credits page in the
        // same folder don't count. Fewer than 20 then shows that the stop cut the job short.
        EXPECT_EQ(photos, match.captured(1).toULongLong());
        EXPECT_LT(photos, 20u);
        EXPECT_EQ(window.start_button->text(), "START");
        for (QWidget* widget : focusable_widgets())
            EXPECT_TRUE(widget->isEnabled());
        // In the second case the term is "dogs" itself; had the typing during the job got through,
        // the field would read "dogsdogs".
        EXPECT_EQ(window.query_input->text(), term);
        EXPECT_TRUE(opened_urls.empty()) << "a guide's button clicked during the job opened";
        // A stopped job still writes its credits page, so its links appear as they do after a
        // complete one.
        EXPECT_TRUE(window.status.credits_link->isVisible());
    }
    // One search for each of the two cases: neither way of stopping started a further job.
    EXPECT_EQ(count_searches(fake), 2U);
}

}
