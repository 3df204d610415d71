// The Special page in the real main window against a real data directory: its controls are
// found by object name and driven as a user drives them, boxes are answered by the injected
// answerer, and what the page shows is checked against config.json (and, once, against the
// decision tool's reading of it).

#include "ui/views/special_view.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "support/decide_tool.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/theme.h"
#include "ui/widgets/chip_editor.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

using components::ToggleSwitch;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Amy active, Bob active, Cat off. Monday 10:00 (the fixture's clock).
ojson team_config()
{
    // The order of the rules matters here: open() puts special rules at index 1, between
    // direct_override and the sticky rule, so the three stored rules keep their order around them.
    // Cat has no "dot", and the page shows ⚪ for her instead. Her "active" flag is false, in step
    // with availability "off".
    return ojson::parse(R"({
      "shared_inbox": "shared@example.com",
      "dry_run": true,
      "master_control": {"enabled": false, "days": ["mon"], "start": "09:00", "end": "17:30"},
      "people": {
        "amy": {"name": "Amy", "email": "amy@team.test", "availability": "active", "active": true, "dot": "🔴"},
        "bob": {"name": "Bob", "email": "bob@team.test", "availability": "active", "active": true, "dot": "🔵"},
        "cat": {"name": "Cat", "email": "cat@team.test", "availability": "off", "active": false}
      },
      "rules": [{"type": "direct_override"}, {"type": "sticky_thread", "ttl_hours": 48, "enabled": true},
                {"type": "round_robin"}]
    })");
}

// Builds an enabled rule that sends "urgent" to Amy alone, then lays the keys of `extra` over it.
// `extra` must be the text of a JSON object.
ojson special_rule(const char* name, const char* extra = "{}")
{
    ojson rule = {{"type", "special"}, {"name", name}, {"enabled", true}, {"keywords", {"urgent"}},
                  {"route_mode", "single"}, {"target", "amy"}, {"target_group", ojson::array()},
                  {"special_only_members", ojson::array()}};
    // Keys named in `extra` replace the defaults whole, others stay: {"target": "cat"} changes the
    // person and leaves the keyword "urgent", the mode and the two empty lists as they are.
    rule.update(ojson::parse(extra));
    return rule;
}

// Each test writes config.json, opens the window on it with open(), acts through the widget
// helpers and reads the result back with the stored helpers. A save may replace the details
// widgets, so the helpers look a widget up afresh at each call, and a test should not keep a plain
// pointer across a save.
class SpecialViewTest : public testing::DataDirTest {
protected:
    void SetUp() override
    {
        LocalDateTime monday;
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on
        // an unset time. The clock is in place before any window exists, because windows are made
        // by open() in the test body.
        ASSERT_TRUE(parse_local_datetime("2024-01-01T10:00", monday));
        clock_ = std::make_unique<ScopedClock>(std::make_shared<FixedClock>(FixedClock::at_local(monday)));
    }

    void TearDown() override
    {
        // The window goes while the fixed clock and the environment override are still in force.
        // The flush afterwards clears what was queued for deletion, so nothing is left over for
        // the next test. page_ dangles from here on.
        window_.reset();
        test::flush_deferred_deletes();
    }

    // Writes the document with `specials` placed before the sticky rule, and opens the page.
    SpecialView& open(const std::vector<ojson>& specials = {}, ojson doc = team_config())
    {
        // `doc` is the function's own copy, so the inserts don't reach the caller's document.
        auto& rules = doc["rules"];
        // The position is worked out again on each turn and grows with i, which keeps the given
        // order. For VIP and Legal, VIP goes to index 1 and Legal to index 2, and the sticky rule
        // moves on to index 3. Inserting at a fixed index 1 would reverse them.
        for (std::size_t i = 0; i < specials.size(); ++i) rules.insert(rules.begin() + 1 + i, specials[i]);
        write_config(doc);
        // The document is on disk before the window is built, so the first render already has the
        // test's rules to show.
        window_ = std::make_unique<MainWindow>(MainWindow::Services{});
        window_->render_view(QStringLiteral("Special"));
        window_->show();
        window_->activateWindow();
        // An active window is needed for keyboard focus, which the tests of typing and of leaving
        // a field depend on. EXPECT is used because ASSERT can return only from a void function,
        // and this one returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        page_ = window_->findChild<SpecialView*>();
        EXPECT_NE(page_, nullptr);
        return *page_;
    }

    // Also used in the middle of a test, with the window open, to stand for another program
    // changing the file.
    static void write_config(const ojson& doc) { write_file(config_path(), doc.dump(2)); }
    // Parses the file anew on each call, so the expectations see what was really saved and not
    // what the page holds in memory.
    static ojson stored() { return ojson::parse(read_file(config_path())); }
    // `row` counts special rules only, like the rows of the page's list. With direct_override,
    // VIP, Legal and sticky_thread stored, row 1 is Legal, although its index in "rules" is 2.
    // When there are fewer special rules, the result is JSON null.
    static ojson stored_special(std::size_t row)
    {
        std::size_t n = 0;
        // The document needs a name: looping over a part of the temporary returned by stored()
        // would leave the loop reading freed memory.
        const ojson doc = stored();
        // The type is tested first, so n goes up for special rules alone and other rules between
        // them don't shift the count.
        for (const auto& r : doc["rules"])
            if (r.value("type", "") == "special" && n++ == row) return r;
        return nullptr;
    }
    // Sums up the order of the rules in one comparable list: a rule with a name gives
    // "special:VIP", one without gives its bare type, such as "sticky_thread".
    static std::vector<std::string> stored_types()
    {
        std::vector<std::string> out;
        const ojson doc = stored();
        for (const auto& r : doc["rules"])
            out.push_back(r.value("type", "") + (r.contains("name") ? ":" + r["name"].get<std::string>() : ""));
        return out;
    }

    // Flushes first, because a replaced widget that still waits for its deferred deletion would
    // keep its object name and could be found in place of the new one. The result is null when the
    // page has no such widget, and one test relies on that to see that the person box is gone.
    template <class W = QWidget>
    W* find(const QString& name) const
    {
        test::flush_deferred_deletes();
        return page_->findChild<W*>(name);
    }
    // Member rows reuse the names "memberInclude" and "memberSpecialOnly", so a search of the
    // whole page can't tell Amy's switch from Bob's; `in` limits it to one row. Pass a row found
    // after the last save, since the flush here may delete an older one.
    ToggleSwitch* toggle(const QString& name, QWidget* in = nullptr) const
    {
        test::flush_deferred_deletes();
        return (in ? in : page_)->findChild<ToggleSwitch*>(name);
    }
    // The assertion leaves this helper and not the test: a missing switch is reported without
    // being dereferenced, and the test runs on to its next check.
    static void click(ToggleSwitch* t)
    {
        ASSERT_NE(t, nullptr);
        QTest::mouseClick(t, Qt::LeftButton);
    }
    // A row's text joins position, name, state and mode, as in "1. VIP | On | Single person", so
    // one comparison covers all four as well as the order.
    QStringList list_rows() const
    {
        QStringList rows;
        auto* list = find<QListWidget>("ruleList");
        for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
        return rows;
    }
    int current_row() const { return find<QListWidget>("ruleList")->currentRow(); }
    QString toast() const { return window_->toast_label()->text(); }
    // The error state is read from the red in the label's style sheet, so this depends on how the
    // toast is coloured as well as on the theme constant.
    bool toast_is_error() const { return window_->toast_label()->styleSheet().contains(theme::state_red); }
    // Changing the current row from code still emits the list's row signals, so the page follows
    // as it does for a click. Selecting the row that is already current emits nothing.
    void select_row(int row) const { find<QListWidget>("ruleList")->setCurrentRow(row); }
    void choose_person(const char* id) const
    {
        auto* combo = find<QComboBox>("personChoice");
        ASSERT_NE(combo, nullptr);
        // The lookup goes by the id stored with the item, because the visible label also carries
        // the dot and the availability, which change during a test. An unknown id gives -1 and
        // stops the helper at the next check.
        const int index = combo->findData(QString::fromLatin1(id));
        ASSERT_GE(index, 0);
        combo->setCurrentIndex(index);
        // Qt emits activated() for a choice made by the user and not for setCurrentIndex(), so the
        // helper emits it to complete the imitation of a user's pick.
        emit combo->activated(index);
    }
    // setText() replaces any draft left in the input, and the Return key then commits the phrase
    // the way a user would. The text is passed on untidied, so tests can use stray spaces and
    // repeats.
    void add_phrase(const QString& text) const
    {
        auto* editor = find<ChipEditor>("keywordEditor");
        ASSERT_NE(editor, nullptr);
        editor->input()->setText(text);
        QTest::keyClick(editor->input(), Qt::Key_Return);
    }

    // Declared ahead of window_, so that it is destroyed after it.
    std::unique_ptr<ScopedClock> clock_;
    // Nothing may reach the router-lock service of the vendor.
    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    std::unique_ptr<MainWindow> window_;
    // Belongs to window_ through Qt's parent tree: don't delete it, and don't use it before
    // open().
    SpecialView* page_ = nullptr;
};

TEST_F(SpecialViewTest, AddRuleLandsBeforeTheStickyRuleAndIsSelected)
{
    open();
    EXPECT_TRUE(list_rows().isEmpty());
    EXPECT_EQ(find<QLabel>("emptyHeading")->text(), "No rule selected");

    // The empty state has its own add button, separate from "addRuleButton", which is used for the
    // second rule below. Both must end in the same place in the rule order.
    find<QPushButton>("emptyAddRuleButton")->click();
    EXPECT_EQ(stored_types(), (std::vector<std::string>{"direct_override", "special:New Special rule",
                                                        "sticky_thread", "round_robin"}));
    // A new rule doesn't start empty: its target is already Amy, the first person in the document.
    EXPECT_EQ(stored_special(0)["target"], "amy");
    EXPECT_EQ(toast(), "Special rule added.");
    EXPECT_EQ(list_rows(), QStringList{"1. New Special rule | On | Single person"});
    EXPECT_EQ(find<QComboBox>("personChoice")->currentText(), "🔴 Amy — Active now");

    // Two rules may carry the same name, so the name can't show which of them is selected. The row
    // can: the second rule lands behind the first, at row 1.
    find<QPushButton>("addRuleButton")->click();
    EXPECT_EQ(stored_types(), (std::vector<std::string>{"direct_override", "special:New Special rule",
                                                        "special:New Special rule", "sticky_thread", "round_robin"}));
    EXPECT_EQ(current_row(), 1);
    EXPECT_EQ(find<QLabel>("ruleHeading")->text(), "New Special rule");
}

TEST_F(SpecialViewTest, RenameAndPhrasesAreSavedFromTheirFields)
{
    open({special_rule("VIP"), special_rule("Legal")});
    select_row(1);
    auto* name = find<QLineEdit>("ruleNameEdit");
    ASSERT_EQ(name->text(), "Legal");
    // Blanks at both ends are cut before saving, so "  Legal team " is stored as "Legal team", and
    // the blank inside stays.
    name->setText("  Legal team ");
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(stored_special(1)["name"], "Legal team");
    EXPECT_EQ(toast(), "Changes saved.");
    EXPECT_EQ(list_rows().at(1), "2. Legal team | On | Single person");
    EXPECT_EQ(current_row(), 1) << "the edited rule stays selected";

    // A phrase: saved as the editor holds it, without rebuilding the details.
    QPointer<ChipEditor> editor = find<ChipEditor>("keywordEditor");
    // Runs of blanks inside a phrase shrink to one as well: "  big   order " becomes "big order".
    add_phrase("  big   order ");
    EXPECT_EQ(stored_special(1)["keywords"], ojson::parse(R"(["urgent", "big order"])"));
    // A widget queued for deletion still looks alive to a QPointer. Running the deletions first
    // makes the next check a real one: had the details been rebuilt, the pointer would now be
    // null.
    test::flush_deferred_deletes();
    EXPECT_FALSE(editor.isNull()) << "the editor keeps its input";
    // Differs from the stored phrase in case only and counts as a repeat, so the list stays at
    // two.
    add_phrase("BIG ORDER");
    EXPECT_EQ(stored_special(1)["keywords"].size(), 2u);
    // The remove buttons stand in the order of the phrases, so button 0 takes out "urgent" and
    // leaves "big order".
    editor->findChildren<QPushButton*>("pillRemove").at(0)->click();
    EXPECT_EQ(stored_special(1)["keywords"], ojson::parse(R"(["big order"])"));
    EXPECT_EQ(stored_special(0)["keywords"], ojson::parse(R"(["urgent"])")) << "the other rule is untouched";
}

TEST_F(SpecialViewTest, ModeSwitchAndMemberRows)
{
    // Amy starts as both the target and a special-only member, so the switch of mode has a person
    // and a mark to carry over.
    open({special_rule("VIP", R"({"special_only_members": ["amy"]})")});
    // The single target turns into a group of one: "amy" moves from "target" to "target_group",
    // "target" becomes empty, and her special-only mark stays.
    find<QPushButton>("modeRoundRobin")->click();
    EXPECT_EQ(stored_special(0)["route_mode"], "round_robin");
    EXPECT_EQ(stored_special(0)["target"], "");
    EXPECT_EQ(stored_special(0)["target_group"], ojson::parse(R"(["amy"])"));
    EXPECT_EQ(stored_special(0)["special_only_members"], ojson::parse(R"(["amy"])"));
    EXPECT_EQ(list_rows(), QStringList{"1. VIP | On | Special Round Robin"});
    // The details are built for the mode: member rows take the place of the person box, which no
    // longer exists, not even hidden.
    EXPECT_EQ(find<QComboBox>("personChoice"), nullptr);

    // The object name of a row ends in the person's id, not the display name.
    auto* amy = find<SpecialMemberRow>("memberRow:amy");
    auto* bob = find<SpecialMemberRow>("memberRow:bob");
    ASSERT_NE(amy, nullptr);
    ASSERT_NE(bob, nullptr);
    EXPECT_TRUE(toggle("memberInclude", amy)->isChecked());
    EXPECT_TRUE(toggle("memberSpecialOnly", amy)->isChecked());
    EXPECT_FALSE(toggle("memberSpecialOnly", bob)->isEnabled()) << "not included: its mark is off and disabled";

    click(toggle("memberInclude", bob));
    EXPECT_EQ(stored_special(0)["target_group"], ojson::parse(R"(["amy", "bob"])"));
    // Bob's row is looked up again, because the save of the previous click may have replaced it.
    // His mark can be set only now that he is included.
    click(toggle("memberSpecialOnly", find<SpecialMemberRow>("memberRow:bob")));
    EXPECT_EQ(stored_special(0)["special_only_members"], ojson::parse(R"(["amy", "bob"])"));
    // Bob began with availability "active" and "active" true. The mark writes both fields,
    // "available" and false, so they stay in step.
    EXPECT_EQ(stored()["people"]["bob"]["availability"], "available") << "newly special-only: Available";
    EXPECT_EQ(stored()["people"]["bob"]["active"], false);
    // One click changes two lists: Amy leaves the group and loses her mark in the same save, so
    // nobody stays marked without being a member.
    click(toggle("memberInclude", find<SpecialMemberRow>("memberRow:amy")));
    EXPECT_EQ(stored_special(0)["target_group"], ojson::parse(R"(["bob"])"));
    EXPECT_EQ(stored_special(0)["special_only_members"], ojson::parse(R"(["bob"])")) << "include off clears the mark";
    EXPECT_FALSE(toggle("memberSpecialOnly", find<SpecialMemberRow>("memberRow:amy"))->isChecked());

    // A click on the current mode reports nothing.
    const std::string before = read_file(config_path());
    // A plain checkable button would switch itself off on a second click. The mode must stay
    // checked and the file must stay as it is.
    find<QPushButton>("modeRoundRobin")->click();
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_TRUE(find<QPushButton>("modeRoundRobin")->isChecked());

    // The way back is not the reverse of the way in: Bob is the one member left, yet he doesn't
    // become the target. The target stays empty, and the special-only list is cleared since no one
    // is chosen.
    find<QPushButton>("modeSingle")->click();
    EXPECT_EQ(stored_special(0)["route_mode"], "single");
    EXPECT_EQ(stored_special(0)["target"], "");
    EXPECT_EQ(stored_special(0)["special_only_members"], ojson::array());
    EXPECT_EQ(find<QComboBox>("personChoice")->currentText(), "No one selected");
}

TEST_F(SpecialViewTest, SpecialOnlyMakesThePersonAvailableAndNeedsSomeoneChosen)
{
    // Row 0 has someone chosen and row 1 has no one, which gives both outcomes of the same switch
    // in one document.
    open({special_rule("VIP", R"({"target": "cat"})"), special_rule("Nobody", R"({"target": ""})")});
    EXPECT_EQ(find<QComboBox>("personChoice")->currentText(), "⚪ Cat — Off now");

    // One click saves to two places: the mark in the rule and the availability of the person,
    // which goes from "off" to "available".
    click(toggle("specialOnly"));
    EXPECT_EQ(stored_special(0)["special_only_members"], ojson::parse(R"(["cat"])"));
    EXPECT_EQ(stored()["people"]["cat"]["availability"], "available");
    EXPECT_EQ(toast(), "Special only on. Person will be Available when their schedule allows.");
    EXPECT_TRUE(toggle("specialOnly")->isChecked());
    // "Available" and "Active" are separate states with separate labels. The box is read again
    // after the save to see that its text follows the stored person.
    EXPECT_EQ(find<QComboBox>("personChoice")->currentText(), "⚪ Cat — Available now");

    // Another person while Special only is on: the new one is special-only too.
    choose_person("bob");
    EXPECT_EQ(stored_special(0)["target"], "bob");
    // The list is replaced, not extended: ["cat"] becomes ["bob"], so the mark follows the target.
    EXPECT_EQ(stored_special(0)["special_only_members"], ojson::parse(R"(["bob"])"));
    EXPECT_EQ(stored()["people"]["bob"]["availability"], "available");
    EXPECT_EQ(stored()["people"]["cat"]["availability"], "available") << "the previous person stays Available";

    // Switching off is not an undo. The mark goes, but Bob stays "available", although he was
    // "active" before the test touched him.
    click(toggle("specialOnly"));
    EXPECT_EQ(stored_special(0)["special_only_members"], ojson::array());
    EXPECT_EQ(stored()["people"]["bob"]["availability"], "available");
    EXPECT_EQ(toast(), "Special only off. Availability was not changed.");

    // No one chosen: nothing is saved, the switch stays off.
    select_row(1);
    ASSERT_EQ(find<QComboBox>("personChoice")->currentText(), "No one selected");
    // The whole text of the file is compared, so a save that altered no more than the layout would
    // be noticed too.
    const std::string before = read_file(config_path());
    click(toggle("specialOnly"));
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_EQ(toast(), "Choose a person first.");
    EXPECT_TRUE(toast_is_error());
    // The click has already flipped the switch by itself, so the page must put it back when it
    // turns the edit down.
    EXPECT_FALSE(toggle("specialOnly")->isChecked());
    EXPECT_EQ(current_row(), 1);
}

TEST_F(SpecialViewTest, DeleteAsksFirstAndDuplicateAndMoveKeepTheOtherRules)
{
    open({special_rule("VIP"), special_rule("Legal")});
    std::vector<QString> boxes;
    // The answerer holds this by reference, so a later assignment changes what the next box is
    // told.
    QMessageBox::StandardButton answer = QMessageBox::No;
    // Stands in for the user while a box would be open. It checks that No is the default, so a
    // stray Return deletes nothing, and that the text is plain, so a rule name with markup in it
    // is shown as typed.
    ScopedMessageBoxAnswerer answerer([&](QMessageBox& box) {
        boxes.push_back(box.windowTitle() + " / " + box.text());
        EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        // Pressing the real button lets the box itself record which one was clicked. The returned
        // value names the same button, so both ways of reading the answer agree.
        box.button(answer)->click();
        return static_cast<int>(answer);
    });

    // Acts on VIP, which is selected when the page opens. The copy goes directly behind its
    // original, not at the end, and becomes the selected row.
    find<QPushButton>("duplicateRuleButton")->click();
    EXPECT_EQ(stored_types(), (std::vector<std::string>{"direct_override", "special:VIP", "special:VIP Copy",
                                                        "special:Legal", "sticky_thread", "round_robin"}));
    EXPECT_EQ(current_row(), 1);
    EXPECT_EQ(toast(), "Special rule duplicated.");

    // The last rule down, or the first up, does nothing.
    select_row(2);
    // Read once for two clicks: neither moving the last rule down nor moving the first one up may
    // save. For Legal, a step down would cross the sticky rule.
    const std::string before = read_file(config_path());
    find<QPushButton>("moveDownButton")->click();
    select_row(0);
    find<QPushButton>("moveUpButton")->click();
    EXPECT_EQ(read_file(config_path()), before);
    // VIP at row 0 and its copy at row 1 change places. The selection goes with the moved rule and
    // not with the row number, so row 1 is current.
    find<QPushButton>("moveDownButton")->click();
    EXPECT_EQ(stored_types(), (std::vector<std::string>{"direct_override", "special:VIP Copy", "special:VIP",
                                                        "special:Legal", "sticky_thread", "round_robin"}));
    EXPECT_EQ(current_row(), 1);
    EXPECT_EQ(toast(), "Special rule moved.");

    find<QPushButton>("deleteRuleButton")->click();
    // One entry in the list also proves that duplicating and moving asked nothing.
    EXPECT_EQ(boxes, std::vector<QString>{"Delete rule / Are you sure you want to delete \"VIP\"?"});
    EXPECT_EQ(stored_types().size(), 6u) << "No keeps the rule";
    answer = QMessageBox::Yes;
    find<QPushButton>("deleteRuleButton")->click();
    EXPECT_EQ(stored_types(), (std::vector<std::string>{"direct_override", "special:VIP Copy", "special:Legal",
                                                        "sticky_thread", "round_robin"}));
    EXPECT_EQ(toast(), "Special rule deleted.");
    // After the deletion at row 1 the row above is selected, not Legal, which has moved up into
    // row 1.
    EXPECT_EQ(current_row(), 0);
}

TEST_F(SpecialViewTest, ARefusedSaveShowsTheStoredValuesAgain)
{
    open({special_rule("VIP")});
    // Another program leaves a document that cannot be read: every save is refused.
    const std::string broken = "{ not json";
    // The page was filled while the file was still readable, so it has values to return to,
    // although it can no longer read them from the file.
    write_file(config_path(), broken);

    click(toggle("ruleEnabled"));
    // The switch is fetched again instead of kept from the click, because a refused save may
    // rebuild the details.
    EXPECT_TRUE(toggle("ruleEnabled")->isChecked()) << "the switch flips back";
    EXPECT_TRUE(toast_is_error());
    EXPECT_NE(toast(), "Changes saved.");

    add_phrase("refund");
    EXPECT_EQ(find<ChipEditor>("keywordEditor")->items(), QStringList{"urgent"}) << "the chip disappears";

    auto* name = find<QLineEdit>("ruleNameEdit");
    name->setText("Other");
    QTest::keyClick(name, Qt::Key_Return);
    // The old `name` pointer is not used after the save; the field is looked up anew and holds the
    // name from before the edit.
    EXPECT_EQ(find<QLineEdit>("ruleNameEdit")->text(), "VIP");

    click(toggle("specialOnly"));
    EXPECT_FALSE(toggle("specialOnly")->isChecked());
    // Four refused edits leave the unreadable text exactly as it was: the page doesn't write its
    // own copy over a file it can't read.
    EXPECT_EQ(read_file(config_path()), broken);
}

TEST_F(SpecialViewTest, AnEditToARuleRemovedMeanwhileFailsWithAClearToast)
{
    open({special_rule("VIP"), special_rule("Legal")});
    select_row(1);
    // Another panel deletes "Legal" meanwhile.
    ojson doc = stored();
    // Index 2 is Legal: direct_override is 0 and VIP is 1. The page hasn't been told, so it still
    // has Legal selected at row 1.
    doc["rules"].erase(2);
    write_config(doc);
    const std::string before = read_file(config_path());

    click(toggle("ruleEnabled"));
    EXPECT_EQ(toast(), "This rule was removed meanwhile. Nothing was changed.");
    EXPECT_TRUE(toast_is_error());
    EXPECT_EQ(read_file(config_path()), before);
    // A failed edit also reloads the list, so Legal is gone from it and VIP is the one rule left
    // to select.
    EXPECT_EQ(list_rows(), QStringList{"1. VIP | On | Single person"}) << "the page shows what is stored";

    // One inserted before it: row 0 now holds another rule, which the edit must not change.
    doc["rules"].insert(doc["rules"].begin() + 1, special_rule("New"));
    // The file now has New at row 0 and VIP at row 1, while the page still shows VIP at row 0. An
    // edit that went by row number alone would switch New off. It is refused with the same toast,
    // although VIP has merely moved.
    write_config(doc);
    click(toggle("ruleEnabled"));
    EXPECT_EQ(toast(), "This rule was removed meanwhile. Nothing was changed.");
    EXPECT_EQ(stored_special(0)["enabled"], true);
}

TEST_F(SpecialViewTest, ClockRefreshRebuildsOnlyWhatChangedAndNeverUnderABoxOrTyping)
{
    SpecialView& page = open({special_rule("VIP"), special_rule("Legal")});
    select_row(1);
    // Serves as a probe for rebuilding: the pointer turns null as soon as the switch it watches is
    // deleted.
    QPointer<ToggleSwitch> shown = toggle("ruleEnabled");
    EXPECT_EQ(page.clock_refresh(), RuleListPage::Refresh::unchanged);
    test::flush_deferred_deletes();
    EXPECT_FALSE(shown.isNull()) << "nothing changed: no widget rebuilt";

    // A change on disk while the delete question is open: the refresh waits for the box.
    ojson doc = stored();
    doc["rules"][2]["name"] = "Legal (renamed)";
    RuleListPage::Refresh under_box{};
    {
        // The answerer runs inside the click on the delete button, so the file changes and the
        // refresh is called while the page is still waiting for its answer. Rebuilding then would
        // pull widgets away from under the running handler.
        ScopedMessageBoxAnswerer answerer([&](QMessageBox& box) {
            write_config(doc);
            under_box = page.clock_refresh();
            box.button(QMessageBox::No)->click();
            return static_cast<int>(QMessageBox::No);
        });
        find<QPushButton>("deleteRuleButton")->click();
    }
    // Checked after the box has closed, together with the switch found earlier: neither the
    // refresh nor the answer No has rebuilt the details.
    EXPECT_EQ(under_box, RuleListPage::Refresh::skipped);
    test::flush_deferred_deletes();
    EXPECT_FALSE(shown.isNull());

    // A skipped refresh doesn't count the change as seen, so the next one still finds the new name
    // and rebuilds.
    EXPECT_EQ(page.clock_refresh(), RuleListPage::Refresh::rebuilt);
    EXPECT_EQ(list_rows().at(1), "2. Legal (renamed) | On | Single person");
    EXPECT_EQ(current_row(), 1) << "the selected row stays";

    // Typing a name: the refresh leaves it alone.
    auto* name = find<QLineEdit>("ruleNameEdit");
    name->setFocus();
    // The refresh holds back because a field is being edited, so the test first makes sure that
    // the focus really is in the name field.
    ASSERT_EQ(window_->focusWidget(), name);
    QTest::keyClicks(name, " draft");
    // `doc` already has the renamed rule, so Amy's availability is the one difference that this
    // write brings to the file.
    doc["people"]["amy"]["availability"] = "off";
    write_config(doc);
    EXPECT_EQ(page.clock_refresh(), RuleListPage::Refresh::skipped);
    EXPECT_EQ(find<QLineEdit>("ruleNameEdit")->text(), "Legal (renamed) draft");

    // Moving the focus ends the edit and saves the draft. The save keeps what changed on disk
    // meanwhile: the name is the page's, and Amy's "off" is the other program's.
    find<QListWidget>("ruleList")->setFocus();
    EXPECT_EQ(stored_special(1)["name"], "Legal (renamed) draft") << "leaving the field saves the name";
    EXPECT_EQ(find<QComboBox>("personChoice")->currentText(), "🔴 Amy — Off now") << "the page shows what is stored";
    EXPECT_EQ(page.clock_refresh(), RuleListPage::Refresh::unchanged);

    // A person's state changed elsewhere is shown at the next refresh.
    doc = stored();
    // `doc` was read again just before, because the page has saved the draft name since; writing
    // the older copy would bring the former name back.
    doc["people"]["bob"]["availability"] = "off";
    write_config(doc);
    EXPECT_EQ(page.clock_refresh(), RuleListPage::Refresh::rebuilt);
    auto* choice = find<QComboBox>("personChoice");
    // Bob isn't the chosen person, so his new state shows in his entry of the list and not in the
    // current text. The entry is found by id because its label is the thing under test.
    EXPECT_EQ(choice->itemText(choice->findData(QStringLiteral("bob"))), "🔵 Bob — Off now");
    EXPECT_EQ(current_row(), 1);
}

// The engine reads a rule without "route_mode" as single (its target), the page shows it as a
// rotation of its group. After any save from the page the two agree.
TEST_F(SpecialViewTest, TheNextDecisionFollowsThePage)
{
    // The target and the group name different people, so the assignee tells which reading was
    // used: Amy for single, Bob for the rotation.
    ojson rule = special_rule("Accounts", R"({"keywords": ["invoice"], "target": "amy", "target_group": ["bob"]})");
    // special_rule() sets "route_mode" itself, and `extra` can replace a key but not remove it,
    // hence the erase.
    rule.erase("route_mode");
    open({rule});
    EXPECT_EQ(list_rows(), QStringList{"1. Accounts | On | Special Round Robin"});
    ASSERT_NE(find<SpecialMemberRow>("memberRow:bob"), nullptr);

    const ojson message =
        testing::incoming_message("customer@shop.test", "Invoice 42", "Please see the invoice.");
    // The tool is given the config file of the page and its own time, the same Monday 10:00 that
    // the fixed clock gives to the window. Each call starts from an empty state, so an earlier run
    // can't influence the next assignee.
    const auto decide = [&] {
        const testing::DecideRun run = testing::decide(config_path(), message, json::object(), "2024-01-01T10:00");
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return run.decision;
    };
    EXPECT_EQ(decide()["assignee"], "Amy") << "before: the engine's reading differs from the page";

    // The phrase has nothing to do with the mode and doesn't occur in the message. It is there to
    // cause a save, and the save writes the mode that the page was showing.
    add_phrase("vat");
    EXPECT_EQ(stored_special(0)["route_mode"], "round_robin");
    const ojson decision = decide();
    EXPECT_EQ(decision["assignee"], "Bob");
    EXPECT_EQ(decision["reason"], "SPECIAL_RR:Accounts");
}

}  // namespace
}  // namespace sortwell::ui
