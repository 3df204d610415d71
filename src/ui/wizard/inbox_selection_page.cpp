/*
 * Lets the user pick a mailbox card or type an address, and keeps the two exclusive: selected_
 * holds the picked card's address, manual_ the typed one, and setting either clears the other.
 * Entering the page empties the cards and, when there is an access token, looks up the choices in
 * the background; the answer rebuilds the cards and restores the earlier choice. These changes all
 * end in highlight, which brings the cards in line with selected_.
 */
#include "ui/wizard/inbox_selection_page.h"

#include <QLabel>
#include <QLineEdit>

#include "ui/accessibility.h"
#include "ui/task_runner.h"
#include "ui/text_util.h"
#include "ui/widgets/layout_util.h"
#include "ui/wizard/inbox_option_card.h"
#include "ui/wizard/wizard_style.h"

namespace sortwell::ui {

namespace {

// Ignores capitals and surrounding spaces, so an address stored in another spelling still finds
// its card.
bool same_address(const QString& a, const QString& b)
{
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

}  // namespace

InboxSelectionPage::InboxSelectionPage(WizardContext& context, QWidget* parent)
    : WizardPage(context, QStringLiteral("Which inbox should Sortwell manage?"),
                 QStringLiteral("Choose the inbox Sortwell should work on. This is usually your own email, or a shared "
                                "team inbox like support or sales."),
                 parent)
{
    QVBoxLayout* choices = add_card(12);
    choices->addWidget(styled(plain_label(QStringLiteral("Available inboxes"), QString()), "SectionLabel"));
    column_ = new QVBoxLayout;
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(10);
    choices->addLayout(column_);

    QVBoxLayout* manual = add_card(12);
    QLabel* manual_label = styled(plain_label(QStringLiteral("Enter a different inbox"), QString()), "SectionLabel");
    manual->addWidget(manual_label);
    manual_ = new QLineEdit;
    manual_->setObjectName(QStringLiteral("inboxManualInput"));
    manual_->setPlaceholderText(QStringLiteral("support@yourcompany.com"));
    manual->addWidget(manual_);
    QLabel* manual_hint = styled(
        plain_label(QStringLiteral("Only use this if you have access to another inbox that isn’t shown above."),
                    QString()),
        "MutedLabel");
    manual->addWidget(manual_hint);
    a11y::label_field(manual_label, manual_, manual_hint->text());
    // textEdited fires for the user's typing but not for setText or clear. With textChanged, the
    // clear in select would come back here and wipe the choice just made.
    connect(manual_, &QLineEdit::textEdited, this, [this] {
        selected_.clear();
        highlight();
    });
}

void InboxSelectionPage::on_enter()
{
    show_choices({});
    // Numbers this entry so that its answer can be told from older ones. If the page is entered
    // again during lookup 1, the counter becomes 2 and the answer to 1 is dropped, leaving the
    // busy state for answer 2 to end.
    const int generation = ++generation_;
    if (!context().access_token) {
        preselect(qstr(context().data.shared_inbox.empty() ? context().data.signed_in_email
                                                           : context().data.shared_inbox));
        return;
    }
    // The typed address waits for the choices, so a late answer cannot overwrite what was typed.
    loading_ = true;
    manual_->setEnabled(false);
    emit busy_changed(true, QStringLiteral("Looking up your inboxes…"));
    // The worker gets its own services handle and a copy of the token, so it touches neither the
    // page nor the context, which belong to the GUI thread.
    tasks::run(
        this,
        [services = context().services, token = *context().access_token] { return services->get_mailboxes(token); },
        [this, generation](TaskResult<std::vector<wizard::InboxChoice>> result) {
            if (generation != generation_) return;
            loading_ = false;
            manual_->setEnabled(true);
            emit busy_changed(false, QString());
            // A failed lookup is an empty list: the user types the inbox.
            show_choices(result.ok() ? *result.value : std::vector<wizard::InboxChoice>{});
            preselect(qstr(context().data.shared_inbox.empty() ? context().data.signed_in_email
                                                               : context().data.shared_inbox));
        });
}

void InboxSelectionPage::show_choices(const std::vector<wizard::InboxChoice>& choices)
{
    // cards_ only points at the widgets in column_, so it is emptied along with them; otherwise
    // highlight would walk over discarded cards.
    discard_layout_widgets(column_);
    cards_.clear();
    for (const auto& choice : choices) {
        auto* card = new InboxOptionCard(qstr(choice.title), qstr(choice.email), qstr(choice.subtitle));
        connect(card, &InboxOptionCard::chosen, this, &InboxSelectionPage::select);
        column_->addWidget(card);
        cards_.push_back(card);
    }
    highlight();
}

// Restores an address as the selected card if one matches, taking the card's own spelling, and
// otherwise as typed text. A blank address leaves both empty.
void InboxSelectionPage::preselect(const QString& address)
{
    selected_.clear();
    manual_->clear();
    if (!address.trimmed().isEmpty()) {
        bool matched = false;
        for (InboxOptionCard* card : cards_) {
            if (same_address(card->email(), address)) {
                selected_ = card->email();
                matched = true;
                break;
            }
        }
        if (!matched) manual_->setText(address);
    }
    highlight();
}

void InboxSelectionPage::select(const QString& address)
{
    selected_ = address;
    manual_->clear();
    highlight();
}

// The empty test keeps a card with a blank address from matching "nothing selected". Cards already
// in the right state are skipped, which avoids needless restyling.
void InboxSelectionPage::highlight()
{
    for (InboxOptionCard* card : cards_) {
        const bool on = !selected_.isEmpty() && same_address(card->email(), selected_);
        if (card->is_selected() != on) card->set_selected(on);
    }
}

bool InboxSelectionPage::validate_page()
{
    const QString typed = manual_->text().trimmed();
    // Typed text wins over a card. Text made only of spaces counts as nothing typed, and the
    // fallback is then empty too, because typing has already cleared selected_.
    const QString chosen = typed.isEmpty() ? selected_ : typed;
    if (!wizard::is_email(chosen.toStdString())) {
        warn(QStringLiteral("Invalid inbox"), QStringLiteral("Please choose or enter a valid inbox."));
        return false;
    }
    context().data.shared_inbox = chosen.toStdString();
    return true;
}

}  // namespace sortwell::ui
