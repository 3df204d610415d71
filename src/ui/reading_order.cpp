#include "ui/reading_order.h"

#include <QApplication>
#include <QLayout>
#include <QScrollArea>
#include <QSet>
#include <QSplitter>
#include <QWidget>

namespace sortwell::ui {

namespace {

class ReadingOrder {
public:
    explicit ReadingOrder(QWidget* window) { visit_children(window); }

    // Every shown widget of the window in reading order, stops or not: the focus may sit on a
    // widget Tab does not stop at (a label selected with the mouse), and Tab goes on from there.
    QList<QWidget*> widgets() const { return widgets_; }

private:
    void visit(QWidget* w)
    {
        if (seen_.contains(w) || w->isWindow() || w->isHidden()) return;
        seen_.insert(w);
        widgets_.append(w);
        visit_children(w);
    }

    void visit_children(QWidget* w)
    {
        if (auto* splitter = qobject_cast<QSplitter*>(w)) {
            for (int i = 0; i < splitter->count(); ++i) visit(splitter->widget(i));
        } else if (QLayout* layout = w->layout()) {
            visit_layout(layout);
        }
        // What no layout holds: a scroll area's viewport and the page inside it, and any child
        // placed by hand.
        for (QObject* child : w->children())
            if (child->isWidgetType()) visit(static_cast<QWidget*>(child));
    }

    void visit_layout(QLayout* layout)
    {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (QWidget* w = item->widget()) visit(w);
            else if (QLayout* inner = item->layout()) visit_layout(inner);
        }
    }

    QSet<QWidget*> seen_;
    QList<QWidget*> widgets_;
};

bool is_stop(const QWidget* w)
{
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisible() && !w->focusProxy();
}

}  // namespace

QList<QWidget*> tab_stops(QWidget* window)
{
    QList<QWidget*> stops;
    for (QWidget* w : ReadingOrder(window).widgets())
        if (is_stop(w)) stops.append(w);
    return stops;
}

bool focus_in_reading_order(QWidget* window, bool next)
{
    const QList<QWidget*> order = ReadingOrder(window).widgets();
    QList<QWidget*> stops;
    for (QWidget* w : order)
        if (is_stop(w)) stops.append(w);
    if (stops.isEmpty()) return false;

    // Where the focus is: the widget itself, or the nearest shown widget that holds it (the
    // viewport of a list, the line edit inside a drop-down).
    QWidget* focus = QApplication::focusWidget();
    qsizetype at = -1;
    for (QWidget* w = focus; w && w != window && at < 0; w = w->parentWidget()) at = order.indexOf(w);

    QWidget* target = nullptr;
    if (at < 0) {
        target = next ? stops.first() : stops.last();
    } else if (next) {
        for (qsizetype i = at + 1; i < order.size() && !target; ++i)
            if (is_stop(order[i])) target = order[i];
        if (!target) target = stops.first();
    } else {
        for (qsizetype i = at - 1; i >= 0 && !target; --i)
            if (is_stop(order[i])) target = order[i];
        if (!target) target = stops.last();
    }

    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    for (QWidget* p = target->parentWidget(); p && p != window; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(target);
    return true;
}

}  // namespace sortwell::ui
