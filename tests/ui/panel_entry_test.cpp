// Control-panel start-up: the setup wizard without config.json, the report of a configuration
// that cannot be loaded, and the main window whose about-to-quit stops a running engine.

#include "ui/panel_entry.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>

#include "control_panel/engine_supervisor.h"
#include "control_panel/process_launcher.h"
#include "core/paths.h"
#include "core/platform.h"
#include "support/engine_process.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/wizard/wizard_page.h"
#include "ui/wizard/wizard_window.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// The one configuration here that loads: one active person and a round_robin rule are enough to
// reach the main window instead of the error box.
const char* const VALID_CONFIG = R"({
  "shared_inbox": "shared@example.com",
  "dry_run": true,
  "master_control": {"enabled": false},
  "people": {"ann": {"name": "Ann", "email": "ann@example.com", "active": true}},
  "rules": [{"type": "round_robin"}]
})";

fs::path fake_engine()
{
    // The engine start, the supervisor handed to the window and the final is_engine_process check
    // must agree on this path, so they take it from here.
    return fs::path(SORTWELL_BIN_DIR) / "sortwell-fake-engine";
}

class PanelEntryTest : public testing::DataDirTest {
protected:
    // Widgets released with deleteLater() would otherwise outlive the test that made them and be
    // destroyed during a later one.
    void TearDown() override { test::flush_deferred_deletes(); }

    // Every box is recorded and answered with OK.
    struct SeenBox {
        int calls = 0;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        QString informative;
    };
    // Must stay declared before the answerer, whose callback writes to it: members are destroyed
    // in reverse order, so the callback goes first.
    SeenBox seen;
    ScopedMessageBoxAnswerer answerer{[this](QMessageBox& box) {
        ++seen.calls;
        seen.icon = box.icon();
        seen.title = box.windowTitle();
        seen.text = box.text();
        seen.informative = box.informativeText();
        return int(QMessageBox::Ok);
    }};
    // A loopback address keeps these tests from depending on another host for the lock.
    ScopedEnv lock_url{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
};

TEST_F(PanelEntryTest, NoConfigOpensTheSetupWizardOnly)
{
    // Files of an earlier installation do not count as a configuration.
    write_file(paths::state_file(false), "{}");
    fs::create_directories(paths::logs_dir());
    write_file(paths::routing_log(), "{\"ts\": 1700000000}\n");

    PanelStart start = open_control_panel(*QApplication::instance());
    ASSERT_FALSE(start.exit_code.has_value());
    ASSERT_NE(start.window, nullptr);
    // The cast yields null for any other window class, so it tells the wizard from the main
    // window.
    auto* wizard = dynamic_cast<WizardWindow*>(start.window.get());
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(start.main_window, nullptr);
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Sortwell Setup"));
    EXPECT_EQ(wizard->current_index(), 0);
    EXPECT_EQ(wizard->page(0)->title(), QStringLiteral("Let’s set up Sortwell"));
    EXPECT_EQ(wizard->step_label()->text(), QStringLiteral("Step 1 of 7"));
    EXPECT_NE(wizard->context().services, nullptr) << "the wizard talks to Microsoft through the real services";
    EXPECT_FALSE(fs::exists(config_path())) << "no configuration is made up for the user";
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(PanelEntryTest, UnloadableConfigIsReportedAndEndsWithStatusOne)
{
    struct Row {
        const char* name;
        std::string content;
        std::string reason_part;
    };
    // The rows fail at successive stages: text cut off mid-object does not parse, an empty people
    // object parses but is not valid, and the last row has a person but a rule type that is not
    // known.
    const Row rows[] = {
        {"not JSON", "{ \"people\": ", "parse error"},
        {"fails validation", R"({"people": {}, "rules": [{"type": "round_robin"}]})",
         "people must be a non-empty object"},
        {"unknown rule type",
         R"({"people": {"ann": {"name": "Ann"}}, "rules": [{"type": "coin_toss"}]})", "coin_toss"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without the reset the count would carry over, and the second row would see 2 calls
        // instead of 1.
        seen = SeenBox{};
        write_file(config_path(), row.content);

        PanelStart start = open_control_panel(*QApplication::instance());
        // An empty optional is unequal to 1, so this also proves that an exit code was set.
        EXPECT_EQ(start.exit_code, 1);
        EXPECT_EQ(start.window, nullptr);
        EXPECT_EQ(start.main_window, nullptr);
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.icon, QMessageBox::Critical);
        EXPECT_EQ(seen.text, QStringLiteral("Sortwell could not load its configuration."));
        EXPECT_THAT(seen.informative.toStdString(), HasSubstr(config_path().string()));
        EXPECT_THAT(seen.informative.toStdString(), HasSubstr(row.reason_part));
        // Compares the file's whole text, so a rewrite that merely reformatted it would fail too.
        EXPECT_EQ(read_file(config_path()), row.content) << "the broken file is left for the user to see";
    }
}

// Only SORTWELL_RUN_ENGINE exactly "1" is the engine; any other value opens the control panel,
// which keeps running with its window until it is ended. (The engine without SORTWELL_OK ends at
// once at its start-up guard, which tells the two apart.)
TEST_F(PanelEntryTest, OnlyExactlyOneSelectsTheEngine)
{
    const fs::path program = fs::path(SORTWELL_BIN_DIR) / "sortwell";
    ASSERT_TRUE(fs::exists(program));
    struct Row {
        const char* name;
        std::optional<std::string> value;
        bool engine;
    };
    const Row rows[] = {
        {"exactly 1", "1", true},     {"the word true", "true", false}, {"leading zero", "01", false},
        {"trailing blank", "1 ", false}, {"empty", "", false},            {"absent", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new directory for each row keeps files written by one run from deciding how the next
        // one starts.
        testing::TempDir data;
        testing::EngineProcess process(data.path(), {{"SORTWELL_RUN_ENGINE", row.value},
                                                     {"SORTWELL_OK", std::nullopt},
                                                     {"QT_QPA_PLATFORM", std::string("offscreen")}});
        // An engine row may take up to 10 s to exit. A panel row passes by still running after
        // 1500 ms, so the five of them add about 7.5 s to the test.
        const std::optional<int> exit = process.wait_exit(std::chrono::milliseconds(row.engine ? 10000 : 1500));
        EXPECT_EQ(exit.has_value(), row.engine) << process.output();
        EXPECT_FALSE(fs::exists(data.path() / "config.json")) << "the panel waits for setup";
    }
}

// The application going down (its event loop ending, as at the end of a session) stops the engine
// the panel runs, without asking. A quit request while routing asks first: routing_header_test.
TEST_F(PanelEntryTest, QuittingTheApplicationStopsTheEngine)
{
    ASSERT_TRUE(fs::exists(fake_engine())) << "build the sortwell-fake-engine target";
    write_file(config_path(), VALID_CONFIG);
    // This supervisor starts the engine and the window gets another one below. The "Sortwell
    // running" text at opening therefore shows that the window recognises an engine it did not
    // start itself.
    EngineSupervisor launcher{fake_engine()};
    const EngineStatus started = launcher.start();
    ASSERT_EQ(started.state, ENGINE_RUNNING);
    ASSERT_TRUE(started.pid.has_value());
    // Copied now because the checks after the event loop need the process id once the engine is no
    // longer running.
    const long pid = *started.pid;

    MainWindow::Services services;
    services.engine = std::make_unique<EngineSupervisor>(fake_engine());
    PanelStart start = open_control_panel(*QApplication::instance(), std::move(services));
    ASSERT_FALSE(start.exit_code.has_value());
    ASSERT_NE(start.main_window, nullptr);
    // Both pointers name the same object, so the reference taken below is valid for as long as
    // start keeps the window.
    EXPECT_EQ(start.window.get(), start.main_window);
    MainWindow& w = *start.main_window;
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell running"));
    EXPECT_FALSE(w.quitting());

    // exit() has no effect before the loop runs, so it is queued with a zero timer and takes
    // effect inside exec(). Leaving exec() is what emits aboutToQuit.
    QTimer::singleShot(0, QApplication::instance(), [] { QCoreApplication::exit(0); });
    QApplication::exec();

    EXPECT_TRUE(w.quitting());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
    // Asked of the supervisor that started the engine, so the stop made through the window's own
    // supervisor has to be visible to it as well.
    EXPECT_EQ(launcher.get_status().state, ENGINE_STOPPED);
    // The engine is a child of this test process. On POSIX systems an exited child keeps its
    // process id until it is waited for, and the wait below could then time out on a dead engine.
    process_launcher::reap_if_exited(pid);
    EXPECT_TRUE(testing::wait_until([&] { return !process_exists(pid); }, std::chrono::seconds(2)));
    EXPECT_EQ(seen.calls, 0) << "nothing is asked while the application goes down";

    // Whatever a failure left running ends here.
    if (process_exists(pid) && process_launcher::is_engine_process(pid, fake_engine()))
        process_launcher::force_termination(pid);
}

}  // namespace
}  // namespace sortwell::ui
