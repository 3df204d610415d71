// The setup wizard on the real outside world, stood in for by sortwell-sandbox: the device-code
// sign-in leaves its tokens in the token cache (sealed with a key in a private keyring), the
// inbox page lists the signed-in account, and Finish creates Inbox/Allocated in the chosen
// mailbox, sends the permission check from it and starts the control panel.

#include "ui/wizard/wizard_window.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "control_panel/graph_wizard_services.h"
#include "core/paths.h"
#include "core/platform.h"
#include "support/sandbox_process.h"
#include "support/scoped_env.h"
#include "support/secret_service.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/qt_test_main.h"
#include "ui/task_runner.h"
#include "ui/wizard/inbox_option_card.h"
#include "ui/wizard_fakes.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using testing::SandboxProcess;
using testing::ScopedEnv;

const char* const OFFICE = "office@bakery.example";

// The stand-in for the control panel that the wizard starts is this test program itself: with
// this variable set it leaves its mark at the path given and ends (a script would not start on
// Windows).
const char* const PANEL_MARK = "SORTWELL_TEST_PANEL_MARK";
const int panel_stand_in = [] {
    const auto mark = env_path(PANEL_MARK);
    if (!mark) return 0;
    std::ofstream(*mark) << "started\n";
    std::_Exit(0);
}();

SandboxProcess::ojson seed()
{
    return SandboxProcess::ojson::parse(R"({
      "signed_in_user": {"displayName": "Dana Manager", "mail": "dana@bakery.example"},
      "mailboxes": [
        {"address": "office@bakery.example", "displayName": "Bakery Office"},
        {"address": "dana@bakery.example", "displayName": "Dana Manager"}
      ]
    })");
}

bool has_folder(const SandboxProcess::ojson& mailbox, const std::string& name)
{
    for (const auto& f : mailbox["folders"])
        if (f.value("displayName", "") == name) return true;
    return false;
}

class WizardSandboxTest : public testing::DataDirTest {
protected:
    void SetUp() override { ASSERT_EQ(testing::start_secret_service(), "") << "private Secret Service did not start"; }

    void TearDown() override
    {
        if (window) window->close();
        (void)QTest::qWaitFor([] { return tasks::pending() == 0; }, 30000);
        window.reset();
        test::flush_deferred_deletes();
    }

    void settle() { ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 30000)); }

    template <class W>
    W* child(const char* name)
    {
        auto* w = window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    test::BoxAnswerer boxes;
    std::unique_ptr<WizardWindow> window;
};

TEST_F(WizardSandboxTest, SetsUpTheMailboxAndStartsThePanel)
{
    SandboxProcess sandbox(tmp.path() / "sandbox", seed());
    ASSERT_NE(sandbox.port(), 0);
    ScopedEnv graph{"SORTWELL_GRAPH_BASE", sandbox.graph_base()};
    ScopedEnv authority{"SORTWELL_AUTHORITY_HOST", sandbox.base_url()};
    ASSERT_FALSE(has_folder(sandbox.mailbox(OFFICE), "Allocated"));

    // The control panel it starts is a stand-in that leaves a mark.
    const fs::path started = tmp.path() / "panel-started";
    ScopedEnv mark{PANEL_MARK, std::string(reinterpret_cast<const char*>(started.u8string().c_str()))};
    const fs::path panel = executable_path();
    std::vector<std::string> opened;
    window = std::make_unique<WizardWindow>(std::make_shared<wizard::GraphWizardServices>(panel),
                                            WizardWindow::Options{[&](const std::string& url) { opened.push_back(url); }});
    window->show();

    auto* next = child<QPushButton>("wizardNext");
    next->click();
    child<QLineEdit>("clientIdInput")->setText(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    child<QLineEdit>("tenantIdInput")->setText(QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    next->click();
    child<QPushButton>("signInButton")->click();
    settle();
    ASSERT_EQ(window->context().data.signed_in_email, "dana@bakery.example") << boxes.titles().join(", ").toStdString();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(sandbox.base_url(), 0), 0u) << opened[0];
    EXPECT_TRUE(fs::exists(paths::token_cache())) << "the engine signs in later from the same cache";

    next->click();
    settle();
    auto cards = window->findChildren<InboxOptionCard*>(QStringLiteral("inboxOptionCard"));
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards[0]->email(), QStringLiteral("dana@bakery.example"));
    EXPECT_TRUE(cards[0]->is_selected());
    QTest::keyClicks(child<QLineEdit>("inboxManualInput"), QString::fromLatin1(OFFICE));
    next->click();

    child<QLineEdit>("teamNameInput")->setText(QStringLiteral("Amy"));
    child<QLineEdit>("teamEmailInput")->setText(QStringLiteral("amy@bakery.example"));
    child<QPushButton>("addTeamMemberButton")->click();
    next->click();
    next->click();
    ASSERT_EQ(window->current_index(), 6);
    child<QPushButton>("wizardFinish")->click();
    settle();

    EXPECT_EQ(boxes.titles().constLast(), QStringLiteral("Setup complete")) << boxes.seen.back().text.toStdString();
    EXPECT_TRUE(fs::exists(config_path()));
    EXPECT_TRUE(has_folder(sandbox.mailbox(OFFICE), "Allocated"));
    bool checked = false;
    for (const auto& m : sandbox.folder_messages(OFFICE, "Inbox"))
        if (m.value("subject", "") == "Sortwell permission check") checked = true;
    EXPECT_TRUE(checked) << "the permission check was sent from the shared inbox to itself";
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(started); }, 10000)) << "the control panel was not started";
    EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace sortwell::ui
