#pragma once
// Tab in reading order. Qt's Tab chain is the order in which widgets were made, and the panel
// makes widgets long after its window: a settings page, a person's card built again by the clock
// refresh, the rows of a list. The order of the window's layouts is the order in which the window
// reads (rows top to bottom, items left to right), whenever its widgets were made.

#include <QList>

class QWidget;

namespace sortwell::ui {

// The widgets of `window` that Tab stops at (shown, enabled, taking Tab focus), in reading
// order: the window's layouts walked depth first; children no layout holds follow their
// siblings in the layout, in the order they were made.
QList<QWidget*> tab_stops(QWidget* window);

// Moves the focus to the next (or previous) Tab stop of `window` after the focus widget, in
// reading order, going round at the end, and scrolls it into view; false when the window has
// no stop. For a window's focusNextPrevChild.
bool focus_in_reading_order(QWidget* window, bool next);

}  // namespace sortwell::ui
