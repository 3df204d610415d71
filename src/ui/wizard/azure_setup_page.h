#pragma once
// Second page: how to register the Azure app, and the two ids it gives.

#include "ui/wizard/wizard_page.h"

class QLineEdit;

namespace sortwell::ui {

// Where "Open Microsoft Entra" leads: the app registrations of the admin centre.
inline constexpr const char* ENTRA_APP_REGISTRATIONS_URL =
    "https://entra.microsoft.com/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade";

class AzureSetupPage : public WizardPage {
    Q_OBJECT

public:
    explicit AzureSetupPage(WizardContext& context, QWidget* parent = nullptr);

    void on_enter() override;
    bool validate_page() override;

    QLineEdit* client_id_input() const { return client_id_; }
    QLineEdit* tenant_id_input() const { return tenant_id_; }

private:
    QLineEdit* client_id_;
    QLineEdit* tenant_id_;
};

}  // namespace sortwell::ui
