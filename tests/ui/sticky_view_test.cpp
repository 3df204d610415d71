// The Sticky page in the real main window: filled from the document without saving, the switch
// and duration on every sticky rule, the lists saved as typed, a stored odd duration shown as
// it is, a refused save putting the controls back, and the engine following an exclusion.

#include "ui/views/sticky_view.h"

#include <QComboBox>
#include <QLineEdit>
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
#include "ui/widgets/list_editor.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// 36 hours is chosen because it is not one of the durations the page normally offers. Both people
// are active, so a change of assignee comes from the rules and not from someone being away.
const char* const CONFIG = R"({"shared_inbox": "shared@example.com", "dry_run": true,
    "master_control": {"enabled": false},
    "people": {"amy": {"name": "Amy", "email": "amy@team.test", "availability": "active"},
               "bob": {"name": "Bob", "email": "bob@team.test", "availability": "active"}},
    "rules": [{"type": "direct_override"}, {"type": "sticky_thread", "enabled": true, "ttl_hours": 36},
              {"type": "round_robin"}]})";

// Every test starts from CONFIG on disk and opens the page itself, which leaves room to read or
// change the file beforehand.
class StickyViewTest : public testing::DataDirTest {
protected:
    void SetUp() override { write_file(config_path(), CONFIG); }
    void TearDown() override
    {
        // The window is destroyed first and the queued deletions run after it, so no widget
        // outlives its test.
        window_.reset();
        test::flush_deferred_deletes();
    }

    // Flushing before the search keeps a replaced page that waits for deletion out of the count,
    // so one match means one live page. The reference is good until window_ is reset.
    StickyView& open()
    {
        window_ = std::make_unique<MainWindow>();
        window_->render_view(QStringLiteral("Sticky"));
        test::flush_deferred_deletes();
        auto pages = window_->findChildren<StickyView*>();
        EXPECT_EQ(pages.size(), 1);
        return *pages.front();
    }
    // Types and commits like a user. The text goes in untidied, so the editor's own trimming and
    // its check for repeats are part of the test.
    static void add(ListEditor* editor, const QString& text)
    {
        editor->input()->setText(text);
        QTest::keyClick(editor->input(), Qt::Key_Return);
    }
    static QStringList entries(const QComboBox* box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }

    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    std::unique_ptr<MainWindow> window_;
};

TEST_F(StickyViewTest, FillingShowsTheStoredValuesAndSavesNothing)
{
    // Read before the window exists, so a save made while the controls are being filled would show
    // up as a difference.
    const std::string before = read_file(config_path());
    StickyView& v = open();
    EXPECT_TRUE(v.enabled_switch()->isChecked());
    EXPECT_EQ(v.duration()->currentText(), QStringLiteral("36 hours")) << "a stored 36 is not shown as 4 hours";
    // The odd value is slotted in by length, between 24 and 48 hours, not put at the end. The
    // longer choices read as days.
    EXPECT_THAT(entries(v.duration()), ::testing::ElementsAre("4 hours", "12 hours", "24 hours", "36 hours",
                                                                "48 hours", "72 hours", "7 days", "30 days"));
    EXPECT_TRUE(v.exclusions()->items().isEmpty());
    EXPECT_EQ(read_file(config_path()), before);
}

TEST_F(StickyViewTest, EditsSaveThroughThePipeline)
{
    StickyView& v = open();
    // Changing the index from code is enough to save here. 7 days is stored as 7 × 24 = 168 hours,
    // and rules[1] is the sticky rule.
    v.duration()->setCurrentIndex(v.duration()->findText(QStringLiteral("7 days")));
    EXPECT_EQ(backend::load_config()["rules"][1]["ttl_hours"], 168);

    QTest::mouseClick(v.enabled_switch(), Qt::LeftButton);
    EXPECT_EQ(backend::load_config()["rules"][1]["enabled"], false) << "the rule is kept, only switched off";

    add(v.exclusions(), QStringLiteral("  NoReply@ "));
    // After trimming, the first entry is already "NoReply@", so this one is dropped as a repeat.
    // The next differs in case and is kept, which leaves two entries: unlike the phrases of a
    // special rule, case counts here.
    add(v.exclusions(), QStringLiteral("NoReply@"));
    add(v.exclusions(), QStringLiteral("noreply@"));
    EXPECT_EQ(backend::load_config()["sticky_ignore"], ojson::array({"NoReply@", "noreply@"}));

    add(v.sender_list(), QStringLiteral("@forms.example"));
    // The section didn't exist before, and the save creates it with the sender list alone, without
    // filling in other settings.
    EXPECT_EQ(backend::load_config()["extract_sticky"], ojson::parse(R"({"only_if_sender_contains": ["@forms.example"]})"));
    EXPECT_EQ(window_->toast_label()->text(), QStringLiteral("Changes saved."));
}

TEST_F(StickyViewTest, ARefusedSavePutsTheControlsBack)
{
    StickyView& v = open();
    ojson broken = ojson::parse(CONFIG);
    // The file stays valid JSON and can be read; it is the saving that is refused. The page was
    // opened before this, with good values.
    broken["extract_sticky"] = {{"enabled", "yes"}};  // the panel refuses to save this
    write_file(config_path(), broken.dump());
    const std::string before = read_file(config_path());

    add(v.exclusions(), QStringLiteral("noreply@"));
    EXPECT_TRUE(v.exclusions()->items().isEmpty()) << "the entry disappears again";
    // Index 0 is "4 hours". The box must return to the stored 36 hours after the refusal.
    v.duration()->setCurrentIndex(0);
    EXPECT_EQ(v.duration()->currentText(), QStringLiteral("36 hours"));
    QTest::mouseClick(v.enabled_switch(), Qt::LeftButton);
    EXPECT_TRUE(v.enabled_switch()->isChecked());
    EXPECT_EQ(read_file(config_path()), before);
}

// An exclusion stops stickiness in the engine's next decision.
TEST_F(StickyViewTest, TheEngineFollowsAnExclusion)
{
    // The two messages share the sender but differ in subject and in the last argument, so the
    // second can be tied to the first by its sender, as the reason STICKY_SENDER confirms.
    const ojson first = testing::incoming_message("orders@supplier.example", "Order 1", "Hello", "", "c1");
    const ojson second = testing::incoming_message("orders@supplier.example", "Order 2", "Again", "", "c2");
    const testing::DecideRun one = testing::decide(config_path(), first);
    ASSERT_EQ(one.decision["assignee"], "Amy") << one.output;
    // The state left by the first decision is handed in, since without it there would be nothing
    // to stick to. "36h" in the reason is the stored ttl_hours.
    EXPECT_EQ(testing::decide(config_path(), second, one.state).decision["reason"], "STICKY_SENDER:36h")
        << "the sender sticks to Amy";

    add(open().exclusions(), QStringLiteral("@supplier.example"));
    // Message and state are the same as in the run before and only the config differs, so the
    // change is due to the exclusion. The rotation takes over and, after Amy, gives Bob.
    const testing::DecideRun after = testing::decide(config_path(), second, one.state);
    EXPECT_EQ(after.decision["reason"], "RR") << after.output;
    EXPECT_EQ(after.decision["assignee"], "Bob");
}

}  // namespace
}  // namespace sortwell::ui
