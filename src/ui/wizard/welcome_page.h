#pragma once
// First page: what the wizard is about to do.

#include "ui/wizard/wizard_page.h"

namespace sortwell::ui {

class WelcomePage : public WizardPage {
    Q_OBJECT

public:
    explicit WelcomePage(WizardContext& context, QWidget* parent = nullptr);
};

}  // namespace sortwell::ui
