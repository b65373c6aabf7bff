#include "gui/choice_box.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QGraphicsProxyWidget>
#include <QPointer>
#include <QRect>
#include <QEvent>
#include <QTimer>
#include <QVariant>
#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace {

// The embedded widgets stand at 1; a box whose list is open, above them.
constexpr double closed_z = 1;
constexpr double open_list_z = 2;

// Marks a list's window whose hiding its box already watches.
constexpr const char* watched_list_property = "choice_box_watches";

// One entry of a box, a child of the box's interface: a screen reader that is told this entry
// took the focus as the box changed to it speaks the entry, as it does for a list's item.
class choice_entry_accessible : public QAccessibleInterface {
public:
    choice_entry_accessible(choice_box* box, int index)
        : box_(box)
        , index_(index)
    {
    }

    bool isValid() const override { return box_ != nullptr && index_ < box_->count(); }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override
    {
        return QAccessible::queryAccessibleInterface(box_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name && isValid() ? box_->itemText(index_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override { }
    QRect rect() const override { return isValid() ? parent()->rect() : QRect(); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    // The current entry is selected, and focused while its box has the focus.
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        const bool current = index_ == box_->currentIndex();
        state.focusable = true;
        state.selectable = true;
        state.selected = current;
        state.focused = current && box_->hasFocus();
        state.invisible = !box_->isVisible();
        state.disabled = !box_->isEnabled();
        return state;
    }

    const choice_box* box() const { return box_.data(); }
    int index() const { return index_; }

private:
    QPointer<choice_box> box_;
    int index_;
};

// From Qt 6.5 a box also offers its current entry as its selection, where later screen readers
// read a combo box's entry from and learn of its change; earlier releases have no such interface.
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
using selection_interface = QAccessibleSelectionInterface;
#else
struct selection_interface { };
#endif

class choice_box_accessible : public QAccessibleWidget,
                              public QAccessibleTextInterface,
                              public selection_interface {
public:
    explicit choice_box_accessible(choice_box* box)
        : QAccessibleWidget(box, QAccessible::ComboBox)
    {
        addControllingSignal(QStringLiteral("currentIndexChanged(int)"));
    }

    ~choice_box_accessible() override
    {
        for (QAccessible::Id id : entry_ids_)
            QAccessible::deleteAccessibleInterface(id);
    }

    choice_box_accessible(const choice_box_accessible&) = delete;
    choice_box_accessible& operator=(const choice_box_accessible&) = delete;

    // The name stays the box's own, its caption; the entry is its value and its text.
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return box()->currentText();
        return QAccessibleWidget::text(kind);
    }

    // The entries, made as a screen reader first asks for them and kept while the box lives.
    int childCount() const override { return box()->count(); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= box()->count())
            return nullptr;
        while (static_cast<int>(entry_ids_.size()) <= index) {
            auto* entry = new choice_entry_accessible(
                static_cast<choice_box*>(box()), static_cast<int>(entry_ids_.size()));
            entry_ids_.push_back(QAccessible::registerAccessibleInterface(entry));
        }
        return QAccessible::accessibleInterface(entry_ids_[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto* entry = dynamic_cast<const choice_entry_accessible*>(child);
        return entry != nullptr && entry->box() == box() ? entry->index() : -1;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        if (type == QAccessible::SelectionInterface)
            return static_cast<QAccessibleSelectionInterface*>(this);
#endif
        return QAccessibleWidget::interface_cast(type);
    }

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // The selection interface: the current entry, the one selected; choosing one makes it
    // current.
    int selectedItemCount() const override { return box()->currentIndex() >= 0 ? 1 : 0; }
    QList<QAccessibleInterface*> selectedItems() const override
    {
        QAccessibleInterface* current = child(box()->currentIndex());
        return current != nullptr ? QList { current } : QList<QAccessibleInterface*> {};
    }
    bool select(QAccessibleInterface* item) override
    {
        const int index = indexOfChild(item);
        if (index < 0)
            return false;
        box()->setCurrentIndex(index);
        return true;
    }
    bool unselect(QAccessibleInterface*) override { return false; }
    bool selectAll() override { return false; }
    bool clear() override { return false; }
#endif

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

    mutable std::vector<QAccessible::Id> entry_ids_;
};

QAccessibleInterface* create_choice_box_accessible(const QString&, QObject* object)
{
    auto* box = dynamic_cast<choice_box*>(object);
    return box != nullptr ? new choice_box_accessible(box) : nullptr;
}

// A screen reader is told of a new entry as the entry taking the focus within its box: it speaks
// that for an item of a list, while a combo box's new name or value alone goes unspoken. An open
// list's own items tell their changes themselves.
void tell_entry_change(choice_box& box, int index)
{
    if (!QAccessible::isActive() || !box.hasFocus() || box.view()->isVisible())
        return;
    QAccessibleInterface* box_interface = QAccessible::queryAccessibleInterface(&box);
    QAccessibleInterface* entry = box_interface != nullptr ? box_interface->child(index) : nullptr;
    if (entry == nullptr)
        return;
    QAccessibleEvent event(entry, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

}

choice_box::choice_box()
{
    connect(this, &QComboBox::currentIndexChanged, this,
        [this](int index) { tell_entry_change(*this, index); });
}

void choice_box::showPopup()
{
    if (QGraphicsProxyWidget* proxy = graphicsProxyWidget())
        proxy->setZValue(open_list_z);
    QComboBox::showPopup();
    // The list's window exists from the first opening on. It is watched rather than hidePopup,
    // which Qt 6.8 no longer calls as Escape closes the list.
    QWidget* list_window = view()->window();
    if (list_window != this && !list_window->property(watched_list_property).toBool()) {
        list_window->setProperty(watched_list_property, true);
        list_window->installEventFilter(this);
    }
}

bool choice_box::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide && watched == view()->window())
        take_focus_back();
    return QComboBox::eventFilter(watched, event);
}

void choice_box::take_focus_back()
{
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
    static const bool installed = [] {
        QAccessible::installFactory(create_choice_box_accessible);
        return true;
    }();
    static_cast<void>(installed);
}
