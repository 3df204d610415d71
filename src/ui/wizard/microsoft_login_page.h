#pragma once
// Third page: the Microsoft device-code sign-in. Every wait (starting the flow, the up to
// fifteen minutes until the user has signed in in the browser) runs off the GUI thread; the
// window keeps painting meanwhile and closing it makes the wait give up.

#include <stop_token>

#include "ui/wizard/wizard_page.h"

class QLabel;
class QPushButton;

namespace sortwell::ui {

class MicrosoftLoginPage : public WizardPage {
    Q_OBJECT

public:
    explicit MicrosoftLoginPage(WizardContext& context, QWidget* parent = nullptr);
    ~MicrosoftLoginPage() override;

    bool validate_page() override;
    void stop_waiting() override;

    // The sign-in button's action: starts the flow; the rest follows as its steps finish.
    void handle_sign_in();
    bool signing_in() const { return signing_in_; }

    QLabel* status_pill() const { return pill_; }
    QLabel* account_line() const { return account_; }
    QPushButton* sign_in_button() const { return button_; }

private:
    void code_ready(const wizard::DeviceCode& code);
    void finished(const std::string& email, const std::string& token);
    // Ends signed out; `error` non-empty shows why.
    void signed_out(const QString& error);
    void set_waiting(bool waiting, const QString& status = QString());

    QLabel* pill_;
    QLabel* account_;
    QPushButton* button_;
    bool signing_in_ = false;
    std::stop_source stop_;
};

}  // namespace sortwell::ui
