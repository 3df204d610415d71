#pragma once
// Fourth page: the inbox Sortwell manages, chosen from the signed-in account's inboxes (looked
// up off the GUI thread on every entry) or typed.

#include <vector>

#include "ui/wizard/wizard_page.h"

class QLineEdit;

namespace sortwell::ui {

class InboxOptionCard;

class InboxSelectionPage : public WizardPage {
    Q_OBJECT

public:
    explicit InboxSelectionPage(WizardContext& context, QWidget* parent = nullptr);

    void on_enter() override;
    bool validate_page() override;

    QLineEdit* manual_input() const { return manual_; }
    const std::vector<InboxOptionCard*>& cards() const { return cards_; }
    bool loading() const { return loading_; }
    // The address of the card chosen last (empty when none or after typing).
    const QString& selected_email() const { return selected_; }

private:
    void show_choices(const std::vector<wizard::InboxChoice>& choices);
    void preselect(const QString& address);
    void select(const QString& address);
    void highlight();

    QVBoxLayout* column_;
    QLineEdit* manual_;
    std::vector<InboxOptionCard*> cards_;
    QString selected_;
    bool loading_ = false;
    int generation_ = 0;
};

}  // namespace sortwell::ui
