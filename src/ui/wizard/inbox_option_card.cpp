#include "ui/wizard/inbox_option_card.h"

#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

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
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(4);
    layout->addWidget(styled(plain_label(title, QStringLiteral("inboxCardTitle")), "InboxCardTitle"));
    layout->addWidget(styled(plain_label(email, QStringLiteral("inboxCardEmail")), "InboxCardEmail"));
    auto* sub = styled(plain_label(subtitle, QStringLiteral("inboxCardSubtitle")), "InboxCardSubtitle");
    sub->setWordWrap(true);
    layout->addWidget(sub);
}

void InboxOptionCard::set_selected(bool selected)
{
    set_style_flag(this, "selected", selected);
}

void InboxOptionCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) emit chosen(email_);
    QFrame::mousePressEvent(event);
}

}  // namespace sortwell::ui
