// The window's choice boxes: their open list above the canvas's other widgets, the focus kept as
// the list closes, and the current entry told to screen readers.
#pragma once

#include <QComboBox>

// An embedded box's open list is an item within the box's proxy, so it stacks with the box: the
// box rises above the other widgets while its list is open, so that START does not show through
// its last entries. As the list's item goes, the scene leaves no item with the focus; the box
// takes it back, as a box in a window does, so that its ring shows and Up and Down go on changing
// it. A new entry is told to screen readers as it is chosen. Without Q_OBJECT it keeps
// QComboBox's class name.
class choice_box : public QComboBox {
public:
    choice_box();
    void showPopup() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void take_focus_back();
};

// Makes every choice_box known to screen readers by an accessible interface of its own: a combo
// box named by its caption (also its labelled-by relation), holding its current entry as its
// value and text, and its entries as list items. Qt's own interface names a box by its entry on
// Linux, so that a screen reader says the entry twice and never the caption, and before 6.5 it
// offers no selection a screen reader reads a new entry from. Called before the first box is
// made.
void make_choice_boxes_speak();
