#pragma once
// The production WizardServices: the device-code sign-in with the token cache of the data
// directory (so the engine later signs in silently with the same account), the setup calls on
// Microsoft Graph, and the control panel proper started as a new process of `program`.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "control_panel/wizard_services.h"
#include "core/json_util.h"

namespace sortwell::wizard {

class GraphWizardServices : public WizardServices {
public:
    // `program`: what launch_main_ui starts; empty means this program itself.
    explicit GraphWizardServices(std::filesystem::path program = {});

    DeviceCode start_sign_in(const std::string& client_id, const std::string& tenant_id) override;
    SignedIn finish_sign_in(std::stop_token stop) override;
    std::string refresh_access_token() override;
    std::vector<InboxChoice> get_mailboxes(const std::string& access_token) override;
    void ensure_allocated_folder(const std::string& access_token, const std::string& mailbox) override;
    void validate_send_permission(const std::string& access_token, const std::string& mailbox) override;
    void launch_main_ui() override;

private:
    std::filesystem::path program_;
    std::mutex mu_;
    std::string client_id_;
    std::string tenant_id_;
    std::optional<ojson> flow_;          // the device flow started last
    std::string home_account_id_;        // the account of the last successful sign-in
};

}  // namespace sortwell::wizard
