/*
 * Declares the page that edits the shared team list; its fields point at the entry widgets and at
 * the layout that holds the rows.
 */
#pragma once
// Fifth page: the people who receive the routed mail.

#include "ui/wizard/wizard_page.h"

class QLineEdit;
class QPushButton;

namespace sortwell::ui {

namespace widgets {
class ToggleSwitch;
}

class TeamSetupPage : public WizardPage {
    Q_OBJECT

public:
    explicit TeamSetupPage(WizardContext& context, QWidget* parent = nullptr);

    void on_enter() override;
    bool validate_page() override;

    // The "Add team member" action.
    void add_member();
    void remove_member(std::size_t index);

    QLineEdit* name_input() const { return name_; }
    QLineEdit* email_input() const { return email_; }
    widgets::ToggleSwitch* active_switch() const { return active_; }
    QPushButton* add_button() const { return add_; }

private:
    // Must run after every change to the member list, since each row's Remove is tied to an index.
    void rebuild();

    QLineEdit* name_;
    QLineEdit* email_;
    widgets::ToggleSwitch* active_;
    QPushButton* add_;
    // Holds either the member rows or the single empty-list label.
    QVBoxLayout* list_;
};

}  // namespace sortwell::ui
