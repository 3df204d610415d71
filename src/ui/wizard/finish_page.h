#pragma once
// Last page: a summary of what Finish will set up.

#include "ui/wizard/wizard_page.h"

class QLabel;

namespace sortwell::ui {

// The summary text for these answers.
QString finish_summary(const wizard::WizardData& data);

class FinishPage : public WizardPage {
    Q_OBJECT

public:
    explicit FinishPage(WizardContext& context, QWidget* parent = nullptr);

    void on_enter() override;

    QLabel* summary() const { return summary_; }

private:
    QLabel* summary_;
};

}  // namespace sortwell::ui
