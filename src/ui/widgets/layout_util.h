#pragma once
// Small layout helpers shared by the kit's re-rendering widgets.

#include <QLayout>
#include <QWidget>

namespace sortwell::ui {

// Takes every item out of the layout and disposes of its widget. Deletion is deferred
// because the button whose click started a re-render is usually one of them; the widgets
// are hidden and detached at once so nothing stale stays on screen or among the children.
inline void discard_layout_widgets(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
}

}  // namespace sortwell::ui
