// The setup wizard's services against the real sortwell-sandbox: a sign-in the user finishes
// after a pending poll (and the engine then signing in silently), a declined one, and the
// Finish checks on mailboxes with many folders and without "Send As".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_panel/graph_wizard_services.h"
#include "graph/data_protector.h"
#include "graph/graph_auth.h"
#include "graph/graph_client.h"
#include "graph/sign_in_client.h"
#include "support/pass_through_protector.h"
#include "support/sandbox_process.h"
#include "support/scoped_env.h"
#include "support/setup_error.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::testing;
using sortwell::wizard::GraphWizardServices;
using ::testing::StartsWith;

namespace {

constexpr const char* TENANT = "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7";
constexpr const char* CLIENT = "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";
constexpr const char* OFFICE = "office@shop.example";
constexpr const char* ORDERS = "orders@shop.example";

// A manager without a mail attribute of her own; the office inbox has 105 folders, "Allocated"
// the last; the orders inbox has none and refuses "Send As".
ojson shop_seed(const ojson& sign_in)
{
    // "Allocated" goes in after "Customer 0" to "Customer 103", so it is entry 105 and a lookup
    // that stops after a short first page misses it.
    ojson folders = ojson::array();
    for (int i = 0; i < 104; ++i) folders.push_back("Customer " + std::to_string(i));
    folders.push_back("Allocated");
    return ojson{{"signed_in_user", {{"displayName", "Dana"}, {"userPrincipalName", "dana@shop.example"}}},
                 {"tenant_id", TENANT},
                 {"sign_in", sign_in},
                 {"mailboxes",
                  ojson::array({ojson{{"address", OFFICE}, {"folders", folders}},
                                ojson{{"address", ORDERS}, {"send_refused", true}}})}};
}

// Members are built in the order they are declared: data_dir reads dir.path(), and services comes
// last, when the environment, the protector factory and the sleep hook are already in place.
// Destruction runs the other way round, so services goes first and the temporary directory last.
class WizardOnSandbox : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data_dir{"SORTWELL_DATA_DIR", dir.path().string()};
    // The factory ignores the path it is given and hands out a PassThroughProtector for whatever
    // file asks.
    graph::ScopedDataProtectorFactory protector{
        [](const std::filesystem::path&) { return std::make_unique<PassThroughProtector>(); }};
    // An empty sleep keeps the poll interval from slowing the tests; the number of polls still
    // counts.
    graph::ScopedSignInSleep no_waits{[](double) {}};
    GraphWizardServices services;

    // Reads the sandbox's own request tally. The key is the route pattern with {tenant} written
    // literally, and a route that was not requested reads as 0.
    long long route_count(const SandboxProcess& sandbox, const std::string& route)
    {
        return sandbox.get("/sandbox/requests")["by_route"].value(route, 0LL);
    }
    // Adds 1 for each folder named exactly "Allocated", so a result of 1 rules out both a missing
    // folder and a duplicate. An entry without displayName counts as an empty name.
    int allocated_folders(const SandboxProcess& sandbox, const std::string& mailbox)
    {
        int n = 0;
        const ojson box = sandbox.mailbox(mailbox);
        for (const auto& f : box["folders"]) n += f.value("displayName", "") == "Allocated";
        return n;
    }
};

}  // namespace

TEST_F(WizardOnSandbox, SignInThenTheFinishChecks)
{
    SandboxProcess sandbox(dir / "sandbox", shop_seed({{"pending_polls", 1}}));
    // Without a port the addresses below would lead nowhere, so the test ends here.
    ASSERT_NE(sandbox.port(), 0);
    // The addresses are known once the sandbox runs, and must be set before the first service
    // call.
    ScopedEnv graph_base("SORTWELL_GRAPH_BASE", sandbox.graph_base());
    ScopedEnv authority("SORTWELL_AUTHORITY_HOST", sandbox.base_url());

    EXPECT_FALSE(services.start_sign_in(CLIENT, TENANT).user_code.empty());
    const wizard::SignedIn me = services.finish_sign_in({});
    // The seeded user has no mail attribute, so the address has to come from userPrincipalName.
    EXPECT_EQ(me.email, "dana@shop.example");
    // One pending answer plus the one that brings the token makes two polls.
    EXPECT_EQ(route_count(sandbox, "POST /{tenant}/oauth2/v2.0/token"), 2);

    const auto choices = services.get_mailboxes(me.access_token);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].email, "dana@shop.example");

    // The folder is on the second page: found, not made again.
    const std::string token = services.refresh_access_token();
    services.ensure_allocated_folder(token, OFFICE);
    EXPECT_EQ(allocated_folders(sandbox, OFFICE), 1);
    // The orders inbox starts without the folder, so the first call has to create it and the
    // second has to find it. Creating it twice would give a count of 2.
    services.ensure_allocated_folder(token, ORDERS);
    services.ensure_allocated_folder(token, ORDERS);
    EXPECT_EQ(allocated_folders(sandbox, ORDERS), 1);
    // Compares the start of the message, since the rest is the response body from the sandbox.
    EXPECT_THAT(setup_error_of([&] { services.ensure_allocated_folder(token, "nobody@shop.example"); }),
                StartsWith("Could not access Inbox for nobody@shop.example.\n\nStatus: 404\nResponse: {"));

    // The check sends a real message to the mailbox itself: one arrives in Inbox, and no copy may
    // stay in Sent Items.
    services.validate_send_permission(token, OFFICE);
    const ojson arrived = sandbox.folder_messages(OFFICE, "Inbox");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0]["subject"], "Sortwell permission check");
    EXPECT_TRUE(sandbox.folder_messages(OFFICE, "Sent Items").empty());
    EXPECT_THAT(setup_error_of([&] { services.validate_send_permission(token, ORDERS); }),
                StartsWith("Sortwell can read orders@shop.example, but Microsoft has not allowed this account"));

    // The engine, configured as the wizard leaves it, needs no sign-in of its own.
    write_file(dir / "config.json", ojson({{"azure", {{"client_id", CLIENT}, {"tenant_id", TENANT}}}}).dump());
    // Works from what the sign-in above stored. The device code count stays at the 1 made by
    // start_sign_in, which shows that no second sign-in was begun.
    const std::string engine_token = graph::auth::get_access_token();
    EXPECT_EQ(route_count(sandbox, "POST /{tenant}/oauth2/v2.0/devicecode"), 1);
    EXPECT_FALSE(graph::get_allocated_folder_id(engine_token, OFFICE).empty());
}

TEST_F(WizardOnSandbox, ADeclinedSignInSaysSoAndStoresNothing)
{
    SandboxProcess sandbox(dir / "sandbox", shop_seed({{"pending_polls", 2}, {"declined", true}}));
    ASSERT_NE(sandbox.port(), 0);
    ScopedEnv graph_base("SORTWELL_GRAPH_BASE", sandbox.graph_base());
    ScopedEnv authority("SORTWELL_AUTHORITY_HOST", sandbox.base_url());

    services.start_sign_in(CLIENT, TENANT);
    EXPECT_EQ(setup_error_of([&] { services.finish_sign_in({}); }),
              "AADSTS70000: The user declined to authorize the application.");
    // Two pending answers and then the refusal: three polls, and none after it.
    EXPECT_EQ(route_count(sandbox, "POST /{tenant}/oauth2/v2.0/token"), 3);
    // A missing RefreshToken section reads as an empty object, so a cache without the section and
    // one with an empty section both pass.
    EXPECT_EQ(graph::auth::load_cache().state().value("RefreshToken", ojson::object()).size(), 0u);
    EXPECT_EQ(setup_error_of([&] { services.refresh_access_token(); }), "Please sign in to Microsoft before continuing.");
}
