#pragma once
// Sixth page: test mode comes first, and the two mailbox options.

#include "ui/wizard/wizard_page.h"

namespace sortwell::ui {

namespace widgets {
class ToggleSwitch;
}

class RoutingModePage : public WizardPage {
    Q_OBJECT

public:
    explicit RoutingModePage(WizardContext& context, QWidget* parent = nullptr);

    void on_enter() override;
    bool validate_page() override;

    widgets::ToggleSwitch* move_switch() const { return move_; }
    widgets::ToggleSwitch* colour_switch() const { return colour_; }

private:
    widgets::ToggleSwitch* move_;
    widgets::ToggleSwitch* colour_;
};

}  // namespace sortwell::ui
