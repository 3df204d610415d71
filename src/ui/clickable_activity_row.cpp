/*
 * Turns pointer and key events into two effects: a hover look and a call with the stored entry.
 * Enter and leave events go through set_hover(), which keeps the state only in the dynamic
 * property that the style sheet selects on. Mouse and key presses meet in open(); without a
 * callback both fall through to QWidget.
 */
#include "ui/clickable_activity_row.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>

#include "ui/accessibility.h"
#include "ui/activity_style.h"
#include "ui/focus_style.h"
#include "ui/theme.h"

namespace sortwell::ui {

ClickableActivityRow::ClickableActivityRow(ojson entry, OnClick on_click, QWidget* parent)
    : QWidget(parent), entry_(std::move(entry)), on_click_(std::move(on_click))
{
    setObjectName(QStringLiteral("activityRow"));
    // A plain QWidget paints no style-sheet background without this.
    setAttribute(Qt::WA_StyledBackground, true);
    setCursor(Qt::PointingHandCursor);
    // Reached by Tab; a click opens the detail without taking the focus.
    setFocusPolicy(Qt::TabFocus);
    a11y::set_role(this, QAccessible::ListItem);
    setProperty("hover", false);
    // The focus rule comes last on purpose: it is as specific as the hover rule, so on a row both
    // hovered and focused the later one wins and the ring shows.
    setStyleSheet(QStringLiteral("QWidget#activityRow { background: %1; border: 1px solid %2; border-radius: %3px; }"
                                 "QWidget#activityRow[hover=\"true\"] { background: %4; border: 1px solid %5; }")
                      .arg(theme::white)
                      .arg(theme::border)
                      .arg(activity_style::row_radius)
                      .arg(theme::page)
                      .arg(theme::accent) +
                  focus_ring_rule(QStringLiteral("QWidget#activityRow")));
}

bool ClickableActivityRow::hovered() const
{
    return property("hover").toBool();
}

void ClickableActivityRow::enterEvent(QEnterEvent* event)
{
    set_hover(true);
    QWidget::enterEvent(event);
}

void ClickableActivityRow::leaveEvent(QEvent* event)
{
    set_hover(false);
    QWidget::leaveEvent(event);
}

void ClickableActivityRow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && on_click_) {
        open();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ClickableActivityRow::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && on_click_) {
        // Holding the key opens the detail once; the repeats are still accepted, so they don't
        // travel on to the parent.
        if (!event->isAutoRepeat()) open();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ClickableActivityRow::open()
{
    // A copy: the callback may rebuild the list this row belongs to.
    const OnClick callback = on_click_;
    callback(entry_);
}

void ClickableActivityRow::set_hover(bool on)
{
    // Skips the costly restyling when nothing changes. Otherwise the property must be set before
    // the polish, which reads it.
    if (hovered() == on) return;
    setProperty("hover", on);
    // Property selectors are only re-read when the style is applied again.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

}  // namespace sortwell::ui
