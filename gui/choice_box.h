// The window's choice boxes: their open list above the canvas's other widgets, the focus kept as
// the list closes, and the current entry told to screen readers.
#pragma once

#include <QComboBox>

// An embedded box's open list is an item within the box's proxy, so it stacks with the box: the
// box rises above the other widgets while its list is open, so that START does not show through
// its last entries. As the list's item goes, the scene leaves no item with the focus; the box
// takes it back, as a box in a window does, so that its ring shows and Up and Down go on changing
// it. Without Q_OBJECT it keeps QComboBox's class name.
class choice_box : public QComboBox {
public:
    void showPopup() override;
    void hidePopup() override;
};

// Makes every choice_box known to screen readers by an accessible interface of its own: a combo
// box named, and holding as its text, its current entry, with what labels it as its labelled-by
// relation. A screen reader reads a box's entry from its text where it can't from the selection
// of its list, which Qt's own interface offers on no release before 6.5; on those releases Qt's
// own interface stays. Called before the first box is made.
void make_choice_boxes_speak();
