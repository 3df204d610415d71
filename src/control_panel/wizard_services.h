#pragma once
// What the setup wizard asks of the outside world: the Microsoft device-code sign-in, the
// inbox choices, the mailbox checks of Finish and starting the control panel proper. The
// wizard's pages call these from background tasks (every call but launch_main_ui may wait on
// the network), so an implementation must be usable from any one thread at a time. Tests give
// the pages a fake; production uses the Graph-backed implementation.

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace sortwell::wizard {

// A failure with the text the wizard shows to the user as it is.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The identity platform gave no token (the user declined, the code expired): the text is its
// "error_description", else its "error", else "Could not sign in.". The wizard says "Login
// failed" for this one and ends signed out without a second message.
class SignInRefused : public SetupError {
public:
    using SetupError::SetupError;
};

// The sign-in gave a token but "/me" could not be read, so the account's address is unknown.
// The wizard says so in a box of its own, titled "Error", and ends signed out without a second
// message.
class UserInfoUnavailable : public SetupError {
public:
    UserInfoUnavailable() : SetupError("Failed to fetch signed-in user info.") {}
};

// The device-code sign-in was given up (the window closed) before it finished.
class SignInCancelled : public std::runtime_error {
public:
    SignInCancelled() : std::runtime_error("Sign-in cancelled.") {}
};

// The code the user types at the verification address.
struct DeviceCode {
    std::string user_code;
    std::string verification_uri;
};

// A finished sign-in: the account's address ("mail", else "userPrincipalName", else "") and
// the access token, which the wizard keeps in memory only.
struct SignedIn {
    std::string email;
    std::string access_token;
};

// One choice of the inbox page.
struct InboxChoice {
    std::string title;
    std::string email;
    std::string subtitle;
};

class WizardServices {
public:
    virtual ~WizardServices() = default;

    // Starts a device-code sign-in for the wizard's scopes with the token cache of the data
    // directory. Throws SetupError ("Failed to create device flow." and the like).
    virtual DeviceCode start_sign_in(const std::string& client_id, const std::string& tenant_id) = 0;

    // Waits for the sign-in started last to finish (up to the code's lifetime), stores the
    // tokens in the shared token cache and reads the account's address. Throws SignInCancelled
    // once `stop` is requested, SignInRefused when the sign-in gave no token,
    // UserInfoUnavailable when "/me" could not be read, and SetupError with the text to show
    // otherwise.
    virtual SignedIn finish_sign_in(std::stop_token stop) = 0;

    // A fresh access token for the signed-in account, taken silently from the token cache (used
    // before the Finish checks, since the first may have expired meanwhile). Throws SetupError.
    virtual std::string refresh_access_token() = 0;

    // The inbox choices; empty when "/me" cannot be read.
    virtual std::vector<InboxChoice> get_mailboxes(const std::string& access_token) = 0;

    // The Finish checks. Throw SetupError with the text to show.
    virtual void ensure_allocated_folder(const std::string& access_token, const std::string& mailbox) = 0;
    virtual void validate_send_permission(const std::string& access_token, const std::string& mailbox) = 0;

    // Starts the control panel proper as a new process, not waited for. Throws SetupError when
    // it could not be started.
    virtual void launch_main_ui() = 0;
};

// The production implementation: the sign-in client and token cache of the data directory,
// Microsoft Graph (SORTWELL_AUTHORITY_HOST and SORTWELL_GRAPH_BASE apply), and this program
// started again without the engine switch.
std::shared_ptr<WizardServices> make_graph_wizard_services();

}  // namespace sortwell::wizard
