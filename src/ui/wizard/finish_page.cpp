/*
 * Shows the closing summary, rebuilt from the wizard's answers on each entry so that it reflects
 * changes made on earlier pages.
 */
#include "ui/wizard/finish_page.h"

#include <algorithm>

#include <QLabel>

#include "ui/text_util.h"

namespace sortwell::ui {

// Joins four paragraphs with blank lines. Inactive members count as added but not as active: a
// team of three with one inactive gives "3 people added (2 active now)", and an empty team gives
// zero for both.
QString finish_summary(const wizard::WizardData& data)
{
    const auto& team = data.team_members;
    const auto active = std::count_if(team.begin(), team.end(), [](const wizard::TeamMember& m) { return m.active; });
    return QStringList{
        QStringLiteral("You’re all set."),
        QStringLiteral("Sortwell will manage %1").arg(qstr(data.shared_inbox)),
        QStringLiteral("%1 people added (%2 active now)").arg(team.size()).arg(active),
        QStringLiteral("You can review everything and turn Test mode off in the main app when you're ready to go "
                       "live."),
    }
        .join(QStringLiteral("\n\n"));
}

FinishPage::FinishPage(WizardContext& context, QWidget* parent)
    : WizardPage(context, QStringLiteral("Ready to finish"),
                 QStringLiteral("Everything’s ready. Sortwell will open in Test mode so you can review before going "
                                "live."),
                 parent)
{
    QVBoxLayout* card = add_card(10);
    // Stays empty until on_enter, because the answers may still change after the page is built.
    summary_ = plain_label(QString(), QStringLiteral("finishSummary"));
    summary_->setWordWrap(true);
    card->addWidget(summary_);
}

void FinishPage::on_enter()
{
    summary_->setText(finish_summary(context().data));
}

}  // namespace sortwell::ui
