// Start and Stop with no lock service configured, end to end: the real engine routes the real
// sortwell-sandbox's inbox while the router lease is kept in that mailbox, with the panel's
// token taken silently from the shared token cache; without a cached token the panel asks for
// Microsoft sign-in instead of starting one.

#include "ui/main_window.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_panel/engine_supervisor.h"
#include "control_panel/mailbox_router_lock.h"
#include "core/paths.h"
#include "graph/graph_auth.h"
#include "graph/sign_in_client.h"
#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/sandbox_process.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/task_runner.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SandboxProcess;
using testing::ScopedEnv;

// Runs the panel, the engine program and a sandbox process together, and checks the lease both by
// looking into the mailbox and through a rival claim. seed() gives the sandbox its mailboxes, and
// config() points the engine at the same inbox. The fixture's members start the sandbox and set
// the environment before SetUp() writes the config; a test then opens the window, clicks and
// settles. The two tests differ in the sign-in made beforehand: with it Start routes, without it
// Start ends in a message box.
constexpr const char* OFFICE = "office@shop.example";
constexpr const char* TENANT = "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7";
constexpr const char* CLIENT = "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";

fs::path engine_program() { return testing::program_path("sortwell"); }

// The minute is pasted into the timestamp, so it needs two digits: "01" gives
// 2026-12-15T09:01:00Z.
ojson mail(const std::string& subject, const std::string& from, const std::string& minute)
{
    return ojson{{"subject", subject},
                 {"from", from},
                 {"toRecipients", {OFFICE}},
                 {"body", {{"contentType", "text"}, {"content", "Hello, please help with: " + subject}}},
                 {"receivedDateTime", "2026-12-15T09:" + minute + ":00Z"}};
}

ojson seed()
{
    ojson s = ojson::object();
    s["signed_in_user"] = {{"displayName", "Dana Manager"}, {"mail", "dana@shop.example"}};
    s["mailboxes"] = ojson::array();
    // The office mailbox starts with two messages and an Allocated folder; the routing test waits
    // until both messages have moved there.
    s["mailboxes"].push_back({{"address", OFFICE},
                              {"folders", {"Allocated"}},
                              {"inbox", {mail("Leaking tap", "jo@customer.example", "01"),
                                         mail("Boiler quote", "sam@customer.example", "02")}}});
    for (const char* a : {"amy@shop.example", "ben@shop.example"}) s["mailboxes"].push_back({{"address", a}});
    return s;
}

ojson person(const std::string& name, const std::string& email)
{
    return ojson{{"name", name},        {"email", email}, {"availability", "active"},
                 {"active", true},      {"dot", "🔴"},     {"auto_hours_enabled", false}};
}

// Live routing of the sandbox's office inbox, a poll every second, no schedule.
ojson config()
{
    ojson c = ojson::object();
    c["azure"] = {{"client_id", CLIENT}, {"tenant_id", TENANT}};
    c["shared_inbox"] = OFFICE;
    c["sleep_seconds"] = 1;
    // With a dry run off and move_to_allocated on, routed mail really changes folder, which is
    // what the test counts.
    c["dry_run"] = false;
    c["master_control"] = {{"enabled", false}, {"days", ojson::array()}, {"start", "09:00"}, {"end", "18:00"}};
    c["people"] = {{"amy", person("Amy", "amy@shop.example")}, {"ben", person("Ben", "ben@shop.example")}};
    c["rules"] = ojson::array({ojson{{"type", "round_robin"}}});
    c["move_to_allocated"] = true;
    c["colour_code_original"] = true;
    return c;
}

class MailboxLockStartTest : public testing::DataDirTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(engine_program()));
        // The sandbox is a member and so was started before SetUp() runs; a port above 0 shows
        // that it came up.
        ASSERT_GT(sandbox.port(), 0);
        testing::write_file(config_path(), config().dump(2));
    }

    void TearDown() override
    {
        (void)QTest::qWaitFor([] { return tasks::pending() == 0; }, 20000);
        // The window goes once no task is pending, then the engine is stopped; the sandbox, a
        // member, is still running for both.
        window_.reset();
        test::flush_deferred_deletes();
        EngineSupervisor(engine_program()).stop(5.0);
    }

    // A sign-in as the setup makes it, leaving its tokens in the shared cache.
    void sign_in_to_shared_cache()
    {
        // The sign-in's sleeps become a function that does nothing, so the device flow takes no
        // real waiting time.
        graph::ScopedSignInSleep no_wait([](double) {});
        graph::TokenCache cache = graph::auth::load_cache();
        graph::PublicClientApplication app(CLIENT, graph::authority_for_tenant(TENANT), cache);
        const ojson result = app.acquire_token_by_device_flow(app.initiate_device_flow(graph::auth::DEFAULT_SCOPES));
        // A failed sign-in returns here, before save_cache(), and leaves the shared cache as it
        // was.
        ASSERT_TRUE(result.contains("access_token")) << result.dump();
        graph::auth::save_cache(cache);
    }

    MainWindow& open()
    {
        MainWindow::Services services;
        services.engine = std::make_unique<EngineSupervisor>(engine_program());
        services.production_views = false;
        // The window is never shown; the tests read its labels and click its buttons directly.
        window_ = std::make_unique<MainWindow>(std::move(services));
        return *window_;
    }

    static void settle(MainWindow& w)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.routing_action_running(); }, 30000));
    }

    // Asks the sandbox anew at each call, so the result is the mailbox as it is now. Folders
    // without a displayName are passed over.
    std::vector<ojson> lease_folders() const
    {
        std::vector<ojson> out;
        const ojson box = sandbox.mailbox(OFFICE);  // kept: the loop below reads into it
        for (const auto& f : box["folders"])
            if (f.value("displayName", "") == "Sortwell router lease") out.push_back(f);
        return out;
    }

    std::vector<QString> boxes;
    ScopedMessageBoxAnswerer answerer_{[this](QMessageBox& box) {
        boxes.push_back(box.windowTitle() + QStringLiteral(": ") + box.text());
        return int(QMessageBox::Ok);
    }};
    // The sandbox comes first because the two addresses below are read from it. window_ is last,
    // so it is destroyed before the environment is put back and the sandbox ends.
    SandboxProcess sandbox{tmp.path(), seed()};
    ScopedEnv graph_base{"SORTWELL_GRAPH_BASE", sandbox.graph_base()};
    ScopedEnv authority{"SORTWELL_AUTHORITY_HOST", sandbox.base_url()};
    // No address is given for a lock service, so the lease has to be kept in the mailbox.
    ScopedEnv no_service{"SORTWELL_ROUTER_LOCK_URL", std::nullopt};
    std::unique_ptr<MainWindow> window_;
};

TEST_F(MailboxLockStartTest, StartWithoutALockServiceRoutesTheInboxAndStopGivesTheLeaseBack)
{
    // This must come before the click, since Start takes its token silently from the cache.
    sign_in_to_shared_cache();
    MainWindow& w = open();
    w.start_button()->click();
    settle(w);
    ASSERT_EQ(w.state_text()->text(), QStringLiteral("Sortwell running"));
    // The text after << is evaluated only when the check fails, and then boxes has a first entry
    // to show.
    EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();

    ASSERT_EQ(lease_folders().size(), 1u);
    EXPECT_EQ(lease_folders()[0]["isHidden"], true);
    // A rival for the same inbox under another instance_id, with a token from a sign-in of its
    // own, so it competes for the lease exactly where the panel holds it.
    MailboxRouterLock other(ojson{{"shared_inbox", OFFICE},
                                  {"instance_id", "other-install"},
                                  {"machine_label", "FRONT-DESK"},
                                  {"app_version", "1.0.2"}},
                            [this] { return std::optional(sandbox.sign_in(TENANT, CLIENT)); });
    const ojson refused = other.claim();
    // The default is true, so an answer without "allowed" fails the check; the claim after Stop
    // uses false for the same reason.
    EXPECT_EQ(refused.value("allowed", true), false);
    EXPECT_EQ(refused["active_router"]["machine_label"], router_machine_label());

    // Two messages at one poll a second need a few seconds; 30 s leaves room for a slow machine.
    ASSERT_TRUE(testing::wait_until([&] { return sandbox.folder_messages(OFFICE, "Allocated").size() == 2; }, 30s))
        << EngineSupervisor(engine_program()).tail_last_error();
    EXPECT_TRUE(sandbox.folder_messages(OFFICE, "Inbox").empty());
    EXPECT_TRUE(lease_folders().size() == 1) << "the lease is never routed or moved";

    w.stop_button()->click();
    settle(w);
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
    EXPECT_TRUE(lease_folders().empty()) << "Stop releases the lease";
    EXPECT_TRUE(other.claim().value("allowed", false));
}

TEST_F(MailboxLockStartTest, WithoutACachedTokenStartAsksForMicrosoftSignIn)
{
    MainWindow& w = open();
    // Counted after the window is open, so requests made while opening it do not matter. The equal
    // total at the end shows that the click sent nothing to the sandbox.
    const long long before = sandbox.request_total();
    w.start_button()->click();
    settle(w);
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].toStdString(),
              "Microsoft sign-in needed: Sortwell needs you to sign in to Microsoft before it can route this inbox.");
    EXPECT_EQ(sandbox.request_total(), before) << "the panel started no sign-in";
    EXPECT_FALSE(EngineSupervisor(engine_program()).get_status().state == ENGINE_RUNNING);
}

}  // namespace
}  // namespace sortwell::ui
