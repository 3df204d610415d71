/*
 * A card that behaves like a radio button but never selects itself. A left click, Space or Enter
 * only emits chosen with the card's address; the owner answers by calling set_selected on the
 * cards, since only it knows which other card has to be switched off.
 */
#include "ui/wizard/inbox_option_card.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/accessibility.h"
#include "ui/text_util.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

InboxOptionCard::InboxOptionCard(const QString& title, const QString& email, const QString& subtitle,
                                 QWidget* parent)
    : QFrame(parent), email_(email)
{
    setObjectName(QStringLiteral("inboxOptionCard"));
    styled(this, "InboxOptionCard");
    setProperty("selected", false);
    setCursor(Qt::PointingHandCursor);
    // One of the choices, as a radio button: reached by Tab, chosen with Space or Enter.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(title + QStringLiteral(", ") + email);
    setAccessibleDescription(subtitle);
    a11y::set_role(this, QAccessible::RadioButton);
    a11y::set_checked(this, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(4);
    layout->addWidget(styled(plain_label(title, QStringLiteral("inboxCardTitle")), "InboxCardTitle"));
    layout->addWidget(styled(plain_label(email, QStringLiteral("inboxCardEmail")), "InboxCardEmail"));
    auto* sub = styled(plain_label(subtitle, QStringLiteral("inboxCardSubtitle")), "InboxCardSubtitle");
    sub->setWordWrap(true);
    layout->addWidget(sub);
}

// The look and the state told to assistive technology change together here, so setting the
// property alone would leave the two disagreeing.
void InboxOptionCard::set_selected(bool selected)
{
    set_style_flag(this, "selected", selected);
    a11y::set_checked(this, selected);
}

void InboxOptionCard::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
        // A held key reports the choice once. Its repeats are still accepted, so they do not
        // travel on to the parent widget.
        if (!event->isAutoRepeat()) emit chosen(email_);
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

void InboxOptionCard::mousePressEvent(QMouseEvent* event)
{
    // The card is still used after the signal, so a connected slot must not delete it directly.
    if (event->button() == Qt::LeftButton) emit chosen(email_);
    QFrame::mousePressEvent(event);
}

}  // namespace sortwell::ui
