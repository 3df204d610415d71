// The Options page in the real main window: shown with the engine's defaults, each switch and
// choice saved through the change pipeline, in step with the header's switches both ways, a
// refused save putting the control back, and the engine's next decision following the page.

#include "ui/views/options_view.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>

#include "control_panel/backend.h"
#include "core/paths.h"
#include "support/decide_tool.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "ui/qt_test_main.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Live mode, so the header's action switches are live too; none of the page's keys is stored.
const char* const CONFIG = R"({"shared_inbox": "shared@example.com", "dry_run": false,
    "master_control": {"enabled": false},
    "people": {"amy": {"name": "Amy", "email": "amy@team.test", "availability": "active"},
               "bob": {"name": "Bob", "email": "bob@team.test", "availability": "active"}},
    "rules": [{"type": "sticky_thread", "ttl_hours": 48}, {"type": "round_robin"}]})";

class OptionsViewTest : public testing::DataDirTest {
protected:
    void SetUp() override { write_file(config_path(), CONFIG); }
    void TearDown() override
    {
        window_.reset();
        test::flush_deferred_deletes();
    }

    OptionsView& open()
    {
        window_ = std::make_unique<MainWindow>();
        window_->render_view(QStringLiteral("Options"));
        return page();
    }
    OptionsView& page()
    {
        test::flush_deferred_deletes();
        auto pages = window_->findChildren<OptionsView*>();
        EXPECT_EQ(pages.size(), 1);
        return *pages.front();
    }
    static void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    std::unique_ptr<MainWindow> window_;
};

TEST_F(OptionsViewTest, ShownWithTheEnginesDefaultsAndBuildingSavesNothing)
{
    const std::string before = read_file(config_path());
    OptionsView& v = open();
    const struct {
        const char* key;
        bool on;
    } rows[] = {{"prefer_cc_over_sticky", true},
                {"special_overrides_sticky", false},
                {"move_to_allocated", false},  // as the engine and the header treat a missing key
                {"colour_code_original", true},
                {"routing_header_enabled", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        ASSERT_NE(v.option_switch(row.key), nullptr);
        EXPECT_EQ(v.option_switch(row.key)->isChecked(), row.on);
    }
    EXPECT_TRUE(v.ignore_button()->isChecked());
    EXPECT_FALSE(v.hold_button()->isChecked());
    EXPECT_EQ(window_->move_toggle()->isChecked(), v.option_switch("move_to_allocated")->isChecked());
    EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(OptionsViewTest, EachControlSavesAndTheHeaderFollowsBothWays)
{
    click(open().option_switch("move_to_allocated"));
    EXPECT_EQ(backend::load_config()["move_to_allocated"], true);
    EXPECT_TRUE(window_->move_toggle()->isChecked()) << "the header follows the page";
    EXPECT_EQ(window_->toast_label()->text(), QStringLiteral("Changes saved."));

    click(page().option_switch("routing_header_enabled"));
    EXPECT_EQ(backend::load_config()["routing_header_enabled"], false);
    click(page().hold_button());
    EXPECT_EQ(backend::load_config()["cc_off_behaviour"], "hold");
    EXPECT_TRUE(page().hold_button()->isChecked());

    // The header's switch while the page is shown: the page is built again with the new value.
    click(window_->prefix_toggle());
    EXPECT_EQ(backend::load_config()["colour_code_original"], false);
    EXPECT_FALSE(page().option_switch("colour_code_original")->isChecked());
    EXPECT_FALSE(page().option_switch("routing_header_enabled")->isChecked());
}

TEST_F(OptionsViewTest, ARefusedSavePutsTheControlBack)
{
    OptionsView& v = open();
    // Another panel leaves a document behind that the pipeline refuses to save.
    ojson broken = ojson::parse(CONFIG);
    broken["rules"] = ojson::array({{{"type", "teleport"}}});
    write_file(config_path(), broken.dump());
    const std::string before = read_file(config_path());

    click(v.option_switch("special_overrides_sticky"));
    EXPECT_FALSE(v.option_switch("special_overrides_sticky")->isChecked()) << "the switch flips back";
    click(v.hold_button());
    EXPECT_TRUE(v.ignore_button()->isChecked()) << "the choice goes back";
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_NE(window_->toast_label()->text(), QStringLiteral("Changes saved."));
}

TEST_F(OptionsViewTest, SpaceSavesASwitchAsAClickDoesAndTheFocusStaysOnIt)
{
    open();
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    widgets::ToggleSwitch* toggle = page().option_switch("move_to_allocated");
    ASSERT_FALSE(toggle->isChecked());
    toggle->setFocus(Qt::TabFocusReason);
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_EQ(backend::load_config()["move_to_allocated"], true);
    widgets::ToggleSwitch* rebuilt = page().option_switch("move_to_allocated");
    EXPECT_TRUE(rebuilt->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), rebuilt) << "the page built again keeps the focus on the switch";

    // A refused save puts it back, as after a click.
    ojson broken = ojson::parse(CONFIG);
    broken["rules"] = ojson::array({{{"type", "teleport"}}});
    write_file(config_path(), broken.dump());
    QTest::keyClick(rebuilt, Qt::Key_Space);
    EXPECT_TRUE(page().option_switch("move_to_allocated")->isChecked()) << "the switch flips back";
    EXPECT_NE(window_->toast_label()->text(), QStringLiteral("Changes saved."));
}

// The copied-member choice holds in the engine's next decision.
TEST_F(OptionsViewTest, TheEngineFollowsTheCopiedMemberChoice)
{
    ojson cfg = ojson::parse(CONFIG);
    cfg["people"]["bob"]["availability"] = "off";
    write_file(config_path(), cfg.dump());
    const ojson message = testing::incoming_message("customer@shop.test", "Quote", "Hello", "bob@team.test");

    EXPECT_EQ(testing::decide(config_path(), message).decision["reason"], "RR") << "ignore: routing goes on";
    click(open().hold_button());
    const testing::DecideRun after = testing::decide(config_path(), message);
    EXPECT_EQ(after.decision["reason"], "CC_OFF_HOLD") << after.output;
}

}  // namespace
}  // namespace sortwell::ui
