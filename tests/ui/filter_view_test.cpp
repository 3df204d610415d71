// The Filter page in the real main window against a real data directory, on the shared
// rule-list page: rules added at the end, phrases and forward addresses cleaned, refused
// addresses saying why, prefix presets, the controls a disabled rule locks, a duplicate keeping
// every field, a refused save, and the engine filtering by a phrase added on the page.

#include "ui/views/filter_view.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "control_panel/filter_rules.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "support/decide_tool.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/widgets/chip_editor.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

using components::ToggleSwitch;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Drives the Filter page inside a real main window: each test writes a settings file, opens the
// page, works its controls and compares the file on disk with what the page then shows.
// base_config supplies the document open() starts from, with three rules of other types, so a
// test's first filter rule is the fourth in the list. Edits travel from the page's widgets to the
// stored file, which stored() and stored_filter() parse afresh on each call. The last test hands
// the same file to the decision engine. open() has to run before the widget helpers, because they
// search below page_.
ojson base_config()
{
    return ojson::parse(R"({
      "shared_inbox": "shared@example.com",
      "dry_run": true,
      "master_control": {"enabled": false},
      "people": {"amy": {"name": "Amy", "email": "amy@team.test", "availability": "active"},
                 "bob": {"name": "Bob", "email": "bob@team.test", "availability": "active"}},
      "rules": [{"type": "direct_override"}, {"type": "sticky_thread", "ttl_hours": 48}, {"type": "round_robin"}]
    })");
}

// Owns the window; page_ is a plain pointer into its widget tree and lives no longer than the
// window does. lock_url_ is declared before window_, so the environment variable is set before a
// window exists.
class FilterViewTest : public testing::DataDirTest {
protected:
    // The window goes first, while the environment variable and data directory are still in place;
    // the flush then runs deletions it left queued, so none carries over into the next test.
    void TearDown() override
    {
        window_.reset();
        test::flush_deferred_deletes();
    }

    // Appends the given filters behind the base rules and writes the file before the window is
    // built, so the window starts from that document.
    FilterView& open(const std::vector<ojson>& filters = {})
    {
        ojson doc = base_config();
        for (const auto& f : filters) doc["rules"].push_back(f);
        write_file(config_path(), doc.dump(2));
        window_ = std::make_unique<MainWindow>();
        window_->render_view(QStringLiteral("Filter"));
        // Runs queued deletions before the search, so a page on its way out cannot be the one
        // found.
        test::flush_deferred_deletes();
        page_ = window_->findChild<FilterView*>();
        EXPECT_NE(page_, nullptr);
        return *page_;
    }

    // Looks a widget up by object name and type. Queued deletions run first, so a replaced widget
    // of the same name is not returned; fetch a widget again after a save rather than trusting an
    // earlier pointer.
    template <class W = QWidget>
    W* find(const QString& name) const
    {
        test::flush_deferred_deletes();
        W* w = page_->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    static ojson stored() { return ojson::parse(read_file(config_path())); }
    // Returns the n-th filter rule, counting from 0 and skipping other types: with base_config,
    // stored_filter(0) is rules[3]. With too few filters the result is JSON null, so a comparison
    // fails instead of reading out of range.
    static ojson stored_filter(std::size_t n)
    {
        std::size_t i = 0;
        // Held in a named variable because looping over stored()["rules"] directly would leave the
        // loop reading a destroyed temporary.
        const ojson doc = stored();
        for (const auto& r : doc["rules"])
            if (r.value("type", "") == "filter" && i++ == n) return r;
        return nullptr;
    }
    QStringList rows() const
    {
        QStringList out;
        auto* list = find<QListWidget>(QStringLiteral("ruleList"));
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    // Enters a chip as a user would, with text and Return. setText replaces whatever an earlier
    // refused entry left in the input.
    void add_chip(const QString& editor, const QString& text) const
    {
        auto* e = find<ChipEditor>(editor);
        e->input()->setText(text);
        QTest::keyClick(e->input(), Qt::Key_Return);
    }
    QStringList chips(const QString& editor) const { return find<ChipEditor>(editor)->items(); }

    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    std::unique_ptr<MainWindow> window_;
    FilterView* page_ = nullptr;
};

TEST_F(FilterViewTest, ANewRuleGoesLastAndNeedsPhrases)
{
    open();
    find<QPushButton>(QStringLiteral("addRuleButton"))->click();
    const ojson rules = stored()["rules"];
    // Three base rules plus the new one. The assertion stops the test before rules[3] could be
    // read out of range.
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[3], filter_rules::new_rule()) << "after the rules of every other type";
    EXPECT_EQ(rows(), QStringList{QStringLiteral("1. New filter rule | On | 0 phrases")});
    EXPECT_EQ(find<QLabel>(QStringLiteral("ruleStatus"))->text(), QStringLiteral("Needs trigger phrases"));
    EXPECT_EQ(find<QComboBox>(QStringLiteral("prefixChoice"))->currentText(), QStringLiteral("Custom…"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("customPrefix"))->text(), QString());
    EXPECT_EQ(window_->toast_label()->text(), QStringLiteral("Changes saved.")) << "no toast of its own";
}

TEST_F(FilterViewTest, PhrasesAreCleanedAndTheEnginesListIsTheOneEdited)
{
    open({{{"type", "filter"}, {"name", "News"}, {"keywords", {"unsubscribe", "newsletter"}}}});
    EXPECT_EQ(chips(QStringLiteral("phraseEditor")), (QStringList{"unsubscribe", "newsletter"}))
        << "a rule still on \"keywords\" shows the triggers the engine uses";
    // The double space is stored as one, while the capitals are kept.
    add_chip(QStringLiteral("phraseEditor"), QStringLiteral("Bank  Transfer"));
    EXPECT_EQ(stored_filter(0)["phrases"], ojson::array({"unsubscribe", "newsletter", "Bank Transfer"}))
        << "the first edit writes them all to \"phrases\"";
    // Differs from the stored phrase only in letter case, so it counts as a duplicate and the list
    // stays at three.
    add_chip(QStringLiteral("phraseEditor"), QStringLiteral("bank transfer"));
    EXPECT_EQ(stored_filter(0)["phrases"].size(), 3u);
    EXPECT_EQ(rows(), QStringList{QStringLiteral("1. News | On | 3 phrases")});
}

TEST_F(FilterViewTest, ForwardAddressesAreCheckedAndSayWhyWhenRefused)
{
    // The address is stored as a single padded string, not a list; the editor still shows it as
    // one trimmed chip.
    open({{{"type", "filter"}, {"name", "Remit"}, {"phrases", {"remittance"}}, {"forward_to", " acc@firm.test "}}});
    EXPECT_EQ(chips(QStringLiteral("forwardEditor")), QStringList{QStringLiteral("acc@firm.test")});
    auto* problem = find<QLabel>(QStringLiteral("forwardProblem"));

    const std::string before = read_file(config_path());
    // The first has no @, the second no dot after it, and the third is base_config's shared inbox
    // in other letter case.
    for (const char* refused : {"accounts", "accounts@firm", "Shared@Example.com"}) {
        SCOPED_TRACE(refused);
        add_chip(QStringLiteral("forwardEditor"), QString::fromUtf8(refused));
        // The window is not shown in this test, so isVisible() would be false in any case;
        // isVisibleTo asks whether the label would appear along with the page.
        EXPECT_TRUE(problem->isVisibleTo(page_));
        EXPECT_FALSE(problem->text().isEmpty());
        EXPECT_EQ(find<ChipEditor>(QStringLiteral("forwardEditor"))->input()->selectedText(), QString::fromUtf8(refused))
            << "a refused value stays in the input, selected";
        EXPECT_EQ(read_file(config_path()), before);
    }
    add_chip(QStringLiteral("forwardEditor"), QStringLiteral("desk@firm.test"));
    EXPECT_FALSE(problem->isVisibleTo(page_));
    EXPECT_EQ(stored_filter(0)["forward_to"], ojson::array({"acc@firm.test", "desk@firm.test"}))
        << "stored as a list after the first edit";
}

TEST_F(FilterViewTest, PrefixPresetsAndCustom)
{
    open({{{"type", "filter"}, {"name", "Junk"}, {"phrases", {"win"}}, {"prefix", ""}}});
    auto* choice = find<QComboBox>(QStringLiteral("prefixChoice"));
    EXPECT_EQ(choice->currentText(), QStringLiteral("Custom…")) << "an empty prefix matches no preset";
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("customPrefix"))->isEnabled());
    const int filtered = choice->findText(QString::fromStdString(filter_rules::prefix_presets()[1]));
    // setCurrentIndex does not emit activated, which Qt reserves for a choice made by the user, so
    // the signal is sent by hand.
    choice->setCurrentIndex(filtered);
    emit choice->activated(filtered);
    EXPECT_EQ(stored_filter(0)["prefix"], filter_rules::prefix_presets()[1]);
    EXPECT_FALSE(find<QLineEdit>(QStringLiteral("customPrefix"))->isEnabled());

    // Fetched again because the choice above caused a save. The last entry is "Custom…", and
    // picking it empties the stored prefix and unlocks the text field.
    choice = find<QComboBox>(QStringLiteral("prefixChoice"));
    choice->setCurrentIndex(choice->count() - 1);
    emit choice->activated(choice->count() - 1);
    EXPECT_EQ(stored_filter(0)["prefix"], "");
    auto* custom = find<QLineEdit>(QStringLiteral("customPrefix"));
    ASSERT_TRUE(custom->isEnabled());
    custom->setFocus();
    // The two trailing spaces must be gone from the stored prefix, or it would not equal the
    // preset.
    custom->setText(QString::fromStdString(filter_rules::prefix_presets()[0]) + QStringLiteral("  "));
    // Has to follow setText, which clears the modified flag; together with the signal below it
    // stands in for typing and leaving the field.
    custom->setModified(true);
    emit custom->editingFinished();
    EXPECT_EQ(stored_filter(0)["prefix"], filter_rules::prefix_presets()[0]);
    EXPECT_EQ(find<QComboBox>(QStringLiteral("prefixChoice"))->currentIndex(), 0)
        << "typing a preset's text shows the preset";
}

TEST_F(FilterViewTest, ADisabledRuleLocksItsNameAndPrefixOnly)
{
    open({{{"type", "filter"}, {"name", "Junk"}, {"phrases", {"win"}}}});
    // The rule has no "enabled" key and counts as on, so one click stores false.
    QTest::mouseClick(find<ToggleSwitch>(QStringLiteral("ruleEnabled")), Qt::LeftButton);
    EXPECT_EQ(stored_filter(0)["enabled"], false);
    EXPECT_EQ(find<QLabel>(QStringLiteral("ruleStatus"))->text(), QStringLiteral("Disabled"));
    EXPECT_EQ(rows(), QStringList{QStringLiteral("1. Junk | Off | 1 phrase")});
    EXPECT_FALSE(find<QLineEdit>(QStringLiteral("ruleNameEdit"))->isEnabled());
    EXPECT_FALSE(find<QComboBox>(QStringLiteral("prefixChoice"))->isEnabled());
    EXPECT_FALSE(find<QLineEdit>(QStringLiteral("customPrefix"))->isEnabled());
    EXPECT_TRUE(find<ChipEditor>(QStringLiteral("phraseEditor"))->isEnabled());
    EXPECT_TRUE(find<ChipEditor>(QStringLiteral("forwardEditor"))->isEnabled());
}

TEST_F(FilterViewTest, DuplicateKeepsEveryFieldAndARefusedSaveShowsTheStoredValues)
{
    // "note" is a field of no use to the page; it is there to show that a copy carries over
    // unfamiliar keys too.
    const ojson rule = {{"type", "filter"}, {"name", "Junk"}, {"enabled", true}, {"phrases", {"win"}},
                        {"prefix", "[X]"}, {"forward_to", {"a@b.test"}}, {"note", "kept"}};
    open({rule});
    find<QPushButton>(QStringLiteral("duplicateRuleButton"))->click();
    ojson copy = rule;
    copy["name"] = "Junk Copy";
    EXPECT_EQ(stored_filter(1), copy);

    // A document the pipeline refuses: the chip added on the page disappears again.
    ojson broken = stored();
    broken["extract_sticky"] = {{"enabled", "yes"}};
    write_file(config_path(), broken.dump());
    // Read after the broken document is written, so the comparison shows that the refused save
    // left even that document untouched.
    const std::string before = read_file(config_path());
    add_chip(QStringLiteral("phraseEditor"), QStringLiteral("lottery"));
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_EQ(chips(QStringLiteral("phraseEditor")), QStringList{QStringLiteral("win")});
}

// A phrase added on the page filters the engine's next decision.
TEST_F(FilterViewTest, TheEngineFiltersByAPhraseAddedOnThePage)
{
    const ojson message = testing::incoming_message("promo@shop.test", "Big sale", "Win a prize today");
    // With no phrases the rule catches nothing, so the message falls through to round robin and
    // the reason is "RR".
    open({{{"type", "filter"}, {"name", "Promotions"}, {"phrases", ojson::array()}}});
    EXPECT_EQ(testing::decide(config_path(), message).decision["reason"], "RR");
    // Lower case on purpose: the message body says "Win a prize today", so the match has to ignore
    // case.
    add_chip(QStringLiteral("phraseEditor"), QStringLiteral("win a prize"));
    // The engine is given the file's path, so this second run works from what the page has just
    // saved.
    const testing::DecideRun after = testing::decide(config_path(), message);
    EXPECT_EQ(after.decision["reason"], "FILTER:Promotions") << after.output;
    EXPECT_EQ(after.decision["assignee"], nullptr);
}

}  // namespace
}  // namespace sortwell::ui
