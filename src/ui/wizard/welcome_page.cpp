/*
 * Builds the opening page, a single card of wrapped text. It stores no answers and overrides none
 * of the page protocol, so the inherited validate_page() lets the user go straight on.
 */
#include "ui/wizard/welcome_page.h"

#include <QLabel>

#include "ui/text_util.h"

namespace sortwell::ui {

WelcomePage::WelcomePage(WizardContext& context, QWidget* parent)
    : WizardPage(context, QStringLiteral("Let’s set up Sortwell"),
                 QStringLiteral("A few quick steps and you’ll be ready to go."), parent)
{
    QVBoxLayout* card = add_card(10);
    auto* text = plain_label(QStringLiteral("Sortwell will connect your inbox, add your team, and get everything ready "
                                            "safely.\n\nYou’ll be able to review how Sortwell works before enabling "
                                            "live email routing."),
                             QStringLiteral("welcomeText"));
    text->setWordWrap(true);
    card->addWidget(text);
}

}  // namespace sortwell::ui
