#include "gui/choice_box.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsProxyWidget>
#include <QLibraryInfo>
#include <QRect>
#include <QTimer>
#include <QVersionNumber>

namespace {

// The embedded widgets stand at 1; a box whose list is open, above them.
constexpr double closed_z = 1;
constexpr double open_list_z = 2;

class choice_box_accessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit choice_box_accessible(choice_box* box)
        : QAccessibleWidget(box, QAccessible::ComboBox)
    {
        addControllingSignal(QStringLiteral("currentIndexChanged(int)"));
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name || kind == QAccessible::Value)
            return box()->currentText();
        return QAccessibleWidget::text(kind);
    }

    // No children: the list is the box's own business while it is closed, and a screen reader
    // that finds none reads the box's text as its entry.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QStringList actionNames() const override { return { showMenuAction() }; }
    void doAction(const QString& action) override
    {
        if (action == showMenuAction() || action == pressAction())
            box()->showPopup();
    }

    // The text interface: the current entry, read only, with no cursor or selection.
    QString text(int start, int end) const override
    {
        return box()->currentText().mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(box()->currentText().size()); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override { }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override { }
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return {};
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* create_choice_box_accessible(const QString&, QObject* object)
{
    auto* box = dynamic_cast<choice_box*>(object);
    return box != nullptr ? new choice_box_accessible(box) : nullptr;
}

}

void choice_box::showPopup()
{
    if (QGraphicsProxyWidget* proxy = graphicsProxyWidget())
        proxy->setZValue(open_list_z);
    QComboBox::showPopup();
}

void choice_box::hidePopup()
{
    QComboBox::hidePopup();
    QGraphicsProxyWidget* proxy = graphicsProxyWidget();
    // Only a list that showPopup opened hands the focus back.
    if (proxy == nullptr || proxy->zValue() != open_list_z)
        return;
    proxy->setZValue(closed_z);
    // Once the list has gone, which on some platforms happens after this returns.
    QTimer::singleShot(0, this, [this] {
        if (isEnabled() && isVisible())
            setFocus(Qt::PopupFocusReason);
    });
}

void make_choice_boxes_speak()
{
    // From 6.5 Qt's own interface offers its list's selection, which a screen reader reads, and
    // tells a change through it; this one would hide that.
    if (QLibraryInfo::version() >= QVersionNumber(6, 5))
        return;
    static const bool installed = [] {
        QAccessible::installFactory(create_choice_box_accessible);
        return true;
    }();
    static_cast<void>(installed);
}
