/*
 * Runs the setup wizard's work against Microsoft Graph: a device-code sign-in in two steps, the
 * mailbox calls made with its token, and the start of the control panel. start_sign_in stores
 * client, tenant and flow; finish_sign_in copies them, waits for the user and stores the home
 * account id, by which refresh_access_token later finds the account in the token cache. That
 * shared state is guarded by mu_, which is held just to copy or store it, not across a network
 * call.
 */
#include "control_panel/graph_wizard_services.h"

#include "control_panel/process_launcher.h"
#include "control_panel/wizard_config.h"
#include "core/platform.h"
#include "core/text.h"
#include "graph/graph_auth.h"
#include "graph/graph_client.h"
#include "graph/mailbox_setup.h"
#include "graph/sign_in_client.h"
#include "net/http_client.h"

namespace sortwell::wizard {
namespace {

constexpr const char* SIGN_IN_REQUIRED = "Please sign in to Microsoft before continuing.";
constexpr const char* SIGN_IN_EXPIRED =
    "Your Microsoft sign-in could not be renewed. Please sign in to Microsoft again.";

std::filesystem::path null_device()
{
    return current_platform() == Platform::Windows ? std::filesystem::path("NUL") : std::filesystem::path("/dev/null");
}

// The failure text of a result record without a token.
std::string failure_text(const ojson& result)
{
    // The readable description wins over the short error code; the fixed sentence serves a record
    // that has neither.
    std::string text = str_member(result, "error_description");
    if (text.empty()) text = str_member(result, "error");
    return text.empty() ? std::string("Could not sign in.") : text;
}

// Runs a Graph call, turning every failure into the text the wizard shows.
template <typename Fn>
auto shown_as_setup_error(Fn&& fn)
{
    // SetupError and SignInCancelled pass through with their type, so a cancelled sign-in stays
    // distinguishable from a failed one. Other standard exceptions keep just their text.
    try {
        return fn();
    } catch (const SetupError&) {
        throw;
    } catch (const SignInCancelled&) {
        throw;
    } catch (const std::exception& e) {
        throw SetupError(e.what());
    }
}

}  // namespace

// program_ can still be empty when executable_path() finds nothing; launch_main_ui reports that
// when it is called.
GraphWizardServices::GraphWizardServices(std::filesystem::path program)
    : program_(program.empty() ? executable_path() : std::move(program))
{
}

DeviceCode GraphWizardServices::start_sign_in(const std::string& client_id, const std::string& tenant_id)
{
    return shown_as_setup_error([&] {
        const std::string client = trim(client_id);
        const std::string tenant = trim(tenant_id);
        graph::TokenCache cache = graph::auth::load_cache();
        graph::PublicClientApplication app(client, graph::authority_for_tenant(tenant), cache);
        ojson flow = app.initiate_device_flow(SCOPES);
        const std::string user_code = str_member(flow, "user_code");
        if (user_code.empty()) throw SetupError("Failed to create device flow.");

        // The members change only once a usable flow is in hand, so a failed start leaves the
        // previous flow and its ids together.
        std::lock_guard lock(mu_);
        client_id_ = client;
        tenant_id_ = tenant;
        // Built before the flow is moved into flow_, because the address is still read from it.
        DeviceCode code{user_code, str_member(flow, "verification_uri")};
        flow_ = std::move(flow);
        return code;
    });
}

SignedIn GraphWizardServices::finish_sign_in(std::stop_token stop)
{
    std::string client;
    std::string tenant;
    ojson flow;
    {
        std::lock_guard lock(mu_);
        // A new sign-in replaces the account of the last one, whether or not it succeeds.
        home_account_id_.clear();
        if (!flow_) throw SetupError("Failed to create device flow.");
        client = client_id_;
        tenant = tenant_id_;
        flow = *flow_;
    }
    // Whatever ends a wait the window gave up on (even a poll cut off), it ends as cancelled.
    try {
        return shown_as_setup_error([&] {
            // Loaded again: the engine may have changed the file while the user was signing in.
            graph::TokenCache cache = graph::auth::load_cache();
            graph::PublicClientApplication app(client, graph::authority_for_tenant(tenant), cache);
            const ojson result = app.acquire_token_by_device_flow(flow, stop);
            // Checked before the result is looked at: a token that arrives after the window gave
            // up is neither saved nor made the current account.
            if (stop.stop_requested()) throw SignInCancelled();
            const std::string token = str_member(result, "access_token");
            if (token.empty()) throw SignInRefused(failure_text(result));
            // Saved before the profile is read, so a failing get_me does not cost the user the
            // sign-in; refresh_access_token can already use it.
            graph::auth::save_cache(cache);
            {
                std::lock_guard lock(mu_);
                // A completed flow is spent, and another finish needs a new start_sign_in. After a
                // failure the flow stays and can be waited on again.
                flow_.reset();
                home_account_id_ = str_member(result, "home_account_id");
            }

            std::optional<ojson> me;
            // An HTTP error leaves `me` empty and is reported through UserInfoUnavailable instead
            // of with its own text.
            try {
                me = graph::setup::get_me(token);
            } catch (const net::HttpError&) {
            }
            if (!me) throw UserInfoUnavailable();
            return SignedIn{graph::setup::address_of(*me), token};
        });
    } catch (const SetupError&) {
        if (stop.stop_requested()) throw SignInCancelled();
        throw;
    }
}

std::string GraphWizardServices::refresh_access_token()
{
    std::string client;
    std::string tenant;
    std::string home;
    {
        std::lock_guard lock(mu_);
        client = client_id_;
        tenant = tenant_id_;
        home = home_account_id_;
    }
    if (home.empty()) throw SetupError(SIGN_IN_REQUIRED);
    return shown_as_setup_error([&] {
        graph::TokenCache cache = graph::auth::load_cache();
        graph::PublicClientApplication app(client, graph::authority_for_tenant(tenant), cache);
        // The cache can hold several accounts; only the one that signed in here is used, so the
        // token cannot belong to somebody else.
        for (const ojson& account : app.get_accounts()) {
            if (str_member(account, "home_account_id") != home) continue;
            std::optional<ojson> result = app.acquire_token_silent(SCOPES, account);
            // No silent result at all ends in SIGN_IN_EXPIRED below, while a result without a
            // token reports its own error text.
            if (!result) break;
            const std::string token = str_member(*result, "access_token");
            if (token.empty()) throw SetupError(failure_text(*result));
            // A silent renewal can replace the refresh token too, so the cache is written back
            // each time.
            graph::auth::save_cache(cache);
            return token;
        }
        throw SetupError(SIGN_IN_EXPIRED);
    });
}

std::vector<InboxChoice> GraphWizardServices::get_mailboxes(const std::string& access_token)
{
    std::vector<InboxChoice> out;
    for (auto& choice : graph::setup::get_mailboxes(access_token, KNOWN_SHARED_INBOXES))
        out.push_back({std::move(choice.title), std::move(choice.email), std::move(choice.subtitle)});
    return out;
}

void GraphWizardServices::ensure_allocated_folder(const std::string& access_token, const std::string& mailbox)
{
    shown_as_setup_error([&] { graph::setup::ensure_allocated_folder(access_token, mailbox); });
}

void GraphWizardServices::validate_send_permission(const std::string& access_token, const std::string& mailbox)
{
    shown_as_setup_error([&] { graph::setup::validate_send_permission(access_token, mailbox); });
}

void GraphWizardServices::launch_main_ui()
{
    if (program_.empty()) throw SetupError("Sortwell could not find its own program to start the control panel.");
    process_launcher::LaunchRequest request;
    request.program = program_;
    request.working_dir = program_.parent_path();
    // The control panel proper, never the engine, whatever this process was started with.
    request.extra_env = {{"SORTWELL_RUN_ENGINE", ""}};
    request.output_file = null_device();
    const process_launcher::LaunchResult launched = process_launcher::launch_detached(request);
    // A pid of 0 is the sign of a failed start; the launcher's reason goes under the message.
    if (launched.pid == 0) throw SetupError("Sortwell could not start the control panel.\n\n" + launched.error);
}

std::shared_ptr<WizardServices> make_graph_wizard_services()
{
    return std::make_shared<GraphWizardServices>();
}

}  // namespace sortwell::wizard
