/*
 * Lets the user build the list of people who receive mail, with an entry card above a card that
 * shows the members so far. The list lives in context().data.team_members, and the rows are only a
 * picture of it. Adding and removing change that vector first and then call rebuild(), which
 * throws the rows away and makes them again. Leaving the page forward needs at least one member.
 */
#include "ui/wizard/team_setup_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/accessibility.h"
#include "ui/text_util.h"
#include "ui/widgets/layout_util.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/wizard/team_member_row.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

TeamSetupPage::TeamSetupPage(WizardContext& context, QWidget* parent)
    : WizardPage(context, QStringLiteral("Who should receive emails?"),
                 QStringLiteral("Add people who should receive emails."), parent)
{
    QVBoxLayout* entry = add_card(12);
    QLabel* name_label = plain_label(QStringLiteral("Name"), QString());
    entry->addWidget(name_label);
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("teamNameInput"));
    name_->setPlaceholderText(QStringLiteral("Sam"));
    a11y::label_field(name_label, name_);
    entry->addWidget(name_);
    QLabel* email_label = plain_label(QStringLiteral("Email"), QString());
    entry->addWidget(email_label);
    email_ = new QLineEdit;
    email_->setObjectName(QStringLiteral("teamEmailInput"));
    email_->setPlaceholderText(QStringLiteral("sam@yourcompany.com"));
    a11y::label_field(email_label, email_);
    entry->addWidget(email_);

    auto* active_row = new QHBoxLayout;
    active_row->setSpacing(8);
    active_ = new widgets::ToggleSwitch(true, theme::color(theme::wizard_switch_accent));
    active_->setObjectName(QStringLiteral("teamActiveSwitch"));
    active_->setAccessibleName(QStringLiteral("Active now"));
    active_row->addWidget(active_, 0, Qt::AlignVCenter);
    active_row->addWidget(
        styled(plain_label(QStringLiteral("Active now"), QStringLiteral("teamActiveLabel")), "StrongLabel"));
    active_row->addStretch(1);
    entry->addLayout(active_row);

    add_ = new QPushButton(QStringLiteral("Add team member"));
    add_->setObjectName(QStringLiteral("addTeamMemberButton"));
    entry->addWidget(add_, 0, Qt::AlignLeft);
    connect(add_, &QPushButton::clicked, this, &TeamSetupPage::add_member);

    QVBoxLayout* list_card = add_card(10);
    list_ = new QVBoxLayout;
    list_->setSpacing(8);
    list_card->addLayout(list_);
    // Fills the list card at once, with the stored members or the empty-list text, before the page
    // is first entered.
    rebuild();
}

void TeamSetupPage::on_enter()
{
    rebuild();
}

void TeamSetupPage::add_member()
{
    // Trimming comes before the checks, so a name of blanks only counts as missing and blanks
    // around an address are not stored.
    const QString name = name_->text().trimmed();
    const QString email = email_->text().trimmed();
    if (name.isEmpty()) {
        warn(QStringLiteral("Name required"), QStringLiteral("Please enter a name."));
        return;
    }
    if (!wizard::is_email(email.toStdString())) {
        warn(QStringLiteral("Invalid email"), QStringLiteral("Please enter a valid email address."));
        return;
    }
    wizard::TeamMember member;
    member.name = name.toStdString();
    member.email = email.toStdString();
    member.active = active_->isChecked();
    context().data.team_members.push_back(std::move(member));
    // Reached only after the member was stored; a rejected entry returns earlier and leaves the
    // typed text in place to be corrected.
    name_->clear();
    email_->clear();
    active_->setChecked(true);
    rebuild();
}

void TeamSetupPage::remove_member(std::size_t index)
{
    auto& members = context().data.team_members;
    // Erasing at or past the end would be undefined behaviour, so an index outside the list is
    // ignored.
    if (index >= members.size()) return;
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(index));
    rebuild();
}

void TeamSetupPage::rebuild()
{
    // The old rows must go first, or the new ones would be added below them.
    discard_layout_widgets(list_);
    const auto& members = context().data.team_members;
    if (members.empty()) {
        list_->addWidget(styled(plain_label(QStringLiteral("No team members added yet"), QStringLiteral("teamEmpty")),
                                "MutedLabel"));
        return;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto* row = new TeamMemberRow(qstr(members[i].name), qstr(members[i].email), members[i].active);
        // The row's index is captured by value and holds only while the vector keeps its order.
        // After removing index 1 of three, the former index 2 becomes 1, so any change to the
        // members must be followed by rebuild().
        connect(row, &TeamMemberRow::remove_requested, this, [this, i] { remove_member(i); });
        list_->addWidget(row);
    }
}

bool TeamSetupPage::validate_page()
{
    // Only members already added count; text still sitting in the input fields does not. Nothing
    // is stored here because add_member() has already written to the shared data.
    if (!context().data.team_members.empty()) return true;
    warn(QStringLiteral("Add at least one person"),
         QStringLiteral("Please add at least one team member before continuing."));
    return false;
}

}  // namespace sortwell::ui
