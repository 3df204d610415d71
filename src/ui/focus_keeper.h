#pragma once
// Keeps the keyboard focus on the same control when a page builds its widgets again (a rule's
// details after an edit, a person's card after a change): the control is found again in the new
// widgets by the object names on the way down to it. Without this, a switch flipped with Space
// would be deleted under the focus, and the focus would jump elsewhere in the window.

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace sortwell::ui {

class FocusKeeper {
public:
    // Notes where the focus is, when it is inside `root`.
    explicit FocusKeeper(QWidget* root);

    // Gives the focus back to the control found by the same names, if there is one that takes
    // the focus; nothing when the focus was not inside the root.
    void restore() const;

private:
    QPointer<QWidget> root_;
    QStringList path_;  // object names from below the root down to the focus widget
};

}  // namespace sortwell::ui
