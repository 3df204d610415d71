#pragma once
// What the wizard's pages share: the answers so far, the access token of the wizard's own
// sign-in (memory only), the outside world and the browser opener.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control_panel/wizard_config.h"
#include "control_panel/wizard_services.h"

namespace sortwell::ui {

struct WizardContext {
    wizard::WizardData data;
    std::optional<std::string> access_token;
    std::shared_ptr<wizard::WizardServices> services;
    // Opens an address in the browser.
    std::function<void(const std::string& url)> open_url;
};

}  // namespace sortwell::ui
