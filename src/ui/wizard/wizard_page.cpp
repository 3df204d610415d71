/*
 * Builds the common frame of a wizard page and gives derived pages the means to fill it. A derived
 * constructor calls add_card() for each block and puts its widgets into the layout it gets back.
 */
#include "ui/wizard/wizard_page.h"

#include <QLabel>

#include "ui/text_util.h"
#include "ui/wizard/wizard_boxes.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

// The context is kept by reference, so it must outlive the page; pages given the same one see each
// other's answers.
WizardPage::WizardPage(WizardContext& context, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), context_(context)
{
    setObjectName(QStringLiteral("WizardPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 36, 36, 36);
    layout->setSpacing(20);

    title_ = styled(plain_label(title, QStringLiteral("wizardPageTitle")), "WizardTitle");
    title_->setWordWrap(true);
    layout->addWidget(title_);
    subtitle_ = styled(plain_label(subtitle, QStringLiteral("wizardPageSubtitle")), "WizardSubtitle");
    subtitle_->setWordWrap(true);
    layout->addWidget(subtitle_);

    // The body sits before the stretch in the outer layout, so cards added later still land above
    // the free space.
    body_ = new QVBoxLayout;
    body_->setSpacing(16);
    layout->addLayout(body_);
    layout->addStretch(1);
}

QString WizardPage::title() const
{
    return title_->text();
}

QString WizardPage::subtitle() const
{
    return subtitle_->text();
}

QVBoxLayout* WizardPage::add_card(int spacing, const char* style_name)
{
    auto* card = styled(new QFrame, style_name);
    auto* layout = new QVBoxLayout(card);
    layout->setSpacing(spacing);
    body_->addWidget(card);
    return layout;
}

void WizardPage::warn(const QString& title, const QString& text)
{
    wizard_boxes::warning(this, title, text);
}

}  // namespace sortwell::ui
