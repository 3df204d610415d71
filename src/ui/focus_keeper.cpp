#include "ui/focus_keeper.h"

#include <QApplication>

namespace sortwell::ui {

FocusKeeper::FocusKeeper(QWidget* root) : root_(root)
{
    QWidget* focus = QApplication::focusWidget();
    if (!root || !focus || !root->isAncestorOf(focus) || focus->objectName().isEmpty()) return;
    for (QWidget* w = focus; w && w != root; w = w->parentWidget())
        if (!w->objectName().isEmpty()) path_.prepend(w->objectName());
}

void FocusKeeper::restore() const
{
    if (!root_) return;
    // The whole way first; then without its upper steps, for a control that moved (a person's
    // card into another group).
    for (qsizetype first = 0; first < path_.size(); ++first) {
        QWidget* found = root_;
        for (qsizetype i = first; i < path_.size() && found; ++i) found = found->findChild<QWidget*>(path_[i]);
        if (!found) continue;
        // A widget just built is not shown yet (its layout shows it); one hidden on purpose
        // keeps no focus.
        const bool hidden = found->isHidden() && found->testAttribute(Qt::WA_WState_ExplicitShowHide);
        if (found->isEnabled() && !hidden && (found->focusPolicy() & Qt::TabFocus))
            found->setFocus(Qt::OtherFocusReason);
        return;
    }
}

}  // namespace sortwell::ui
