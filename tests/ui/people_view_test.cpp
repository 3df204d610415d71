// The People page in the real main window over a real data directory: adding a person,
// state changes with the special-only coupling, the schedule switch, icons, deleting, refused
// saves showing the stored values again, stale edits, and the clock refresh (skipped while a
// box or dialog is open, building nothing when nothing changed).

#include "ui/views/people_view.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "control_panel/config_edit.h"
#include "core/clock.h"
#include "core/paths.h"
#include "support/decide_tool.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/views/people_dialogs.h"
#include "ui/widgets/hours_editor.h"
#include "ui/widgets/time_input.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Monday 10:00.
LocalDateTime monday_ten()
{
    // The weekday is set by hand and has to agree with the date: 1 January 2024 was a Monday,
    // which is 0 here.
    LocalDateTime t;
    t.year = 2024;
    t.month = 1;
    t.day = 1;
    t.hour = 10;
    t.weekday = 0;
    return t;
}

// Ann and Bob are active, Cara is off with working hours that are not times; Bob is the single
// target of an invoice rule.
const char* const PEOPLE_CONFIG = R"({
  "shared_inbox": "shared@example.com",
  "dry_run": true,
  "master_control": {"enabled": false, "days": ["mon"], "start": "09:00", "end": "17:00"},
  "people": {
    "ann": {"name": "Ann", "email": "ann@example.com", "availability": "active", "active": true, "dot": "🔴"},
    "bob": {"name": "Bob", "email": "bob@example.com", "availability": "active", "active": true, "dot": "🔵"},
    "cara": {"name": "Cara", "email": "cara@example.com", "availability": "off", "active": false, "dot": "🟢",
             "auto_hours_enabled": false,
             "work_hours": {"days": ["mon", "tue"], "start": "9.00", "end": "17:00"}}
  },
  "rules": [
    {"type": "special", "name": "Invoices", "enabled": true, "keywords": ["invoice"], "route_mode": "single",
     "target": "bob", "target_group": [], "special_only_members": []},
    {"type": "round_robin"}
  ]
})";

ojson stored()
{
    // Reads the file anew on each call, so a check sees what was really saved and not what the
    // page holds in memory.
    return ojson::parse(read_file(config_path()));
}

void store(const ojson& doc)
{
    // Writes the file directly, past the page's own save, so it makes no backup. Called while the
    // window is open, it plays the part of another process changing the configuration.
    write_file(config_path(), doc.dump(2));
}

// Runs what the page queued (its card controls act once the click is handled).
void settle()
{
    // One round may queue work for the next, hence several. processEvents() does not carry out
    // deleteLater() requests, so replaced cards are removed by the separate flush.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    test::flush_deferred_deletes();
}

// Runs `drive` on the first modal dialog that opens.
void when_dialog_opens(std::function<void(QDialog&)> drive)
{
    // A modal dialog runs its own event loop inside the click that opens it, so the click does not
    // return until the dialog closes. This has to be called before that click; the timer then
    // fires inside the dialog's loop.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, drive = std::move(drive)] {
        // Until a modal QDialog is up the timer simply keeps polling, so it does not matter how
        // long the dialog takes to open.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        // Stopped before drive runs: drive may process events itself, and another tick would then
        // drive the same dialog a second time.
        poll->stop();
        poll->deleteLater();
        drive(*dialog);
    });
    poll->start();
}

// Answers every box with `answer` and notes its title and text.
struct BoxLog {
    // Read afresh for each box, so a test can change its answer between two clicks without
    // installing a new answerer.
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    std::vector<std::string> seen;  // "title: text"
    std::function<void()> while_open;  // runs while the box is on the stack
};

MessageBoxAnswerer answer_with(BoxLog& log)
{
    // The returned function keeps a reference to the log, so the log must outlive the answerer.
    // The tests declare the log first for that reason.
    return [&log](QMessageBox& box) {
        log.seen.push_back(box.windowTitle().toStdString() + ": " + box.text().toStdString());
        if (log.while_open) log.while_open();
        QMessageBox::StandardButton answer = log.answer;
        // A box that lacks the wanted button gets OK instead. A log set to No can thus answer the
        // icon question and still get past a plain notice in the same test.
        if (!box.button(answer)) answer = QMessageBox::Ok;
        // The real button is pressed as well as its code returned, so the box itself also records
        // which button was clicked.
        if (QAbstractButton* b = box.button(answer)) b->click();
        return static_cast<int>(answer);
    };
}

// Fixture that opens the page on a fixed clock and a fresh config.json, finds widgets by object
// name and reads results from the file. Tests that need another document call store() before
// open(), because the window reads the configuration when it is built.
class PeopleViewTest : public testing::DataDirTest {
protected:
    void SetUp() override { write_file(config_path(), PEOPLE_CONFIG); }

    void TearDown() override
    {
        // The window goes first, while the clock and the data directory it uses still exist; the
        // flush then removes what its destruction left queued.
        window_.reset();
        test::flush_deferred_deletes();
    }

    PeopleView& open()
    {
        MainWindow::Services services;
        window_ = std::make_unique<MainWindow>(std::move(services));
        window_->show();
        // The simulated mouse clicks need a window that is really on screen, so opening waits for
        // that before queued work is settled.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        settle();
        return page();
    }

    PeopleView& page() const
    {
        auto* view = window_->findChild<PeopleView*>();
        EXPECT_NE(view, nullptr);
        return *view;
    }

    QWidget* card(const char* id) const
    {
        // Looked up by name on each call because a rebuild replaces the card widget. The result is
        // null when the person has no card, which the tests for removed people rely on.
        return page().findChild<QWidget*>(QStringLiteral("personCard:") + QString::fromUtf8(id));
    }

    // Finds a named control inside one person's card; the type defaults to QPushButton, and labels
    // and switches name theirs. Do not keep the pointer across a click, since the card may be
    // rebuilt by then.
    template <class W = QPushButton>
    W* control(const char* id, const char* name) const
    {
        QWidget* c = card(id);
        EXPECT_NE(c, nullptr) << id;
        return c ? c->findChild<W*>(QString::fromUtf8(name)) : nullptr;
    }

    void click(QWidget* w)
    {
        // A failed ASSERT leaves this helper but not the calling test, which goes on to its next
        // check.
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton);
        settle();
    }

    // The ids shown in a group, in order.
    std::vector<std::string> group(const char* state) const
    {
        // Reads the layout and not the child list, so the result reflects the order in which the
        // cards were placed. The id is what follows the first colon of the object name:
        // "personCard:ann" gives "ann". A group that does not exist gives the same empty list as
        // one without cards.
        auto* g = page().findChild<QWidget*>(QStringLiteral("peopleGroup:") + QString::fromUtf8(state));
        std::vector<std::string> ids;
        auto* grid = g ? qobject_cast<QGridLayout*>(g->layout()) : nullptr;
        if (!grid) return ids;
        for (int i = 0; i < grid->count(); ++i)
            if (QWidget* w = grid->itemAt(i)->widget())
                ids.push_back(w->objectName().section(QLatin1Char(':'), 1).toStdString());
        return ids;
    }

    QString text_of(const char* id, const char* label) const
    {
        auto* l = control<QLabel>(id, label);
        // An absent label reads as an empty string, so a comparison with real text fails without a
        // crash.
        return l ? l->text() : QString();
    }

    QString toast() const { return window_->toast_label()->text(); }

    static std::size_t backups()
    {
        // The folder need not exist before the first save, and directory_iterator would throw on a
        // path that is not there. A successful save adds one entry, so the count tells whether a
        // save took place.
        if (!fs::exists(paths::backups_dir())) return 0;
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(paths::backups_dir())) ++n;
        return n;
    }

    // The test keeps its own share of the clock that the next member installs, so advance() moves
    // the time the page sees. Time stands still otherwise, which makes schedule texts exact.
    std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(FixedClock::at_local(monday_ten()));
    ScopedClock scoped_clock_{clock_};
    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    // Declared last, so that it would be destroyed before the clock and the environment override
    // even without TearDown().
    std::unique_ptr<MainWindow> window_;
};

TEST_F(PeopleViewTest, ShowsGroupsCardsAndTheRoutingCount)
{
    PeopleView& view = open();
    EXPECT_THAT(group("active"), ElementsAre("ann", "bob"));
    EXPECT_THAT(group("available"), ElementsAre());
    EXPECT_THAT(group("off"), ElementsAre("cara"));
    // Ann and Bob are active and count as routing; Cara is off and does not.
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("routingCount"))->text(), "2 routing people");
    // Bob takes part in the rotation and is the invoice rule's target, so he shows both parts; Ann
    // is in the rotation alone.
    EXPECT_EQ(text_of("bob", "routingStatus"), "General + Special");
    EXPECT_EQ(text_of("ann", "routingStatus"), "General");
    EXPECT_EQ(text_of("ann", "personDot"), "🔴");
    EXPECT_TRUE(control("ann", "stateButton:active")->isChecked());
    EXPECT_FALSE(control("ann", "stateButton:off")->isChecked());
    EXPECT_TRUE(control("cara", "stateButton:off")->isChecked());
    // Names from the document are plain text, never markup.
    EXPECT_EQ(control<QLabel>("ann", "personName")->textFormat(), Qt::PlainText);
}

TEST_F(PeopleViewTest, AddPersonRefusesIncompleteInputAndTheSharedInboxThenAppendsLast)
{
    ojson doc = stored();
    // The id made from the new name would be "front_desk". Because the rule still names it,
    // reusing it would hand the old person's rule to the new one.
    doc["rules"][0]["target"] = "front_desk";  // a deleted person still named by a rule
    doc["rules"][0]["special_only_members"] = ojson::array({"front_desk"});
    store(doc);
    PeopleView& view = open();
    BoxLog boxes;
    boxes.answer = QMessageBox::No;
    ScopedMessageBoxAnswerer answerer(answer_with(boxes));
    bool dialog_stayed_open = true;
    // Set up before the button is clicked below, since that click does not return until the dialog
    // has closed.
    when_dialog_opens([&](QDialog& dialog) {
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("personName"));
        auto* email = dialog.findChild<QLineEdit*>(QStringLiteral("personEmail"));
        auto* save = dialog.findChild<QPushButton*>(QStringLiteral("addPersonSave"));
        // Ann, Bob and Cara hold the first three dots: the fourth is chosen at first.
        EXPECT_TRUE(dialog.findChild<DotSwatch*>(QStringLiteral("dotSwatch:3"))->selected());
        EXPECT_FALSE(dialog.findChild<DotSwatch*>(QStringLiteral("dotSwatch:0"))->selected());

        name->setText(QStringLiteral("  Front   Desk "));
        QTest::mouseClick(save, Qt::LeftButton);  // no e-mail
        // Differs from the configured inbox in capitals and outer blanks, so the refusal cannot
        // rest on a plain text comparison.
        email->setText(QStringLiteral(" Shared@Example.com "));
        QTest::mouseClick(save, Qt::LeftButton);  // the shared inbox
        email->setText(QStringLiteral("desk@example.com"));
        QTest::mouseClick(dialog.findChild<DotSwatch*>(QStringLiteral("dotSwatch:0")), Qt::LeftButton);
        QTest::mouseClick(save, Qt::LeftButton);  // Ann's dot: answered No
        // Noted here and checked after the click. None of the three refused saves may close the
        // dialog, or the later steps would have nothing to act on.
        dialog_stayed_open = dialog.isVisible();
        QTest::mouseClick(dialog.findChild<DotSwatch*>(QStringLiteral("dotSwatch:5")), Qt::LeftButton);
        QTest::mouseClick(save, Qt::LeftButton);
    });
    click(view.findChild<QPushButton*>(QStringLiteral("addPersonButton")));

    EXPECT_TRUE(dialog_stayed_open);
    // Three boxes for four attempts: the last save, with a free icon, must go through without a
    // question.
    EXPECT_THAT(boxes.seen, ElementsAre("Missing details: Please enter a name and email.",
                                        std::string("Shared inbox address: ") + std::string(people::SHARED_INBOX_ADDRESS),
                                        "Icon already in use: Ann is already using this icon.\n\nDo you want to use it anyway?"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the dialog closed after the save";
    const ojson people = stored()["people"];
    ASSERT_EQ(people.size(), 4u);
    // The name is tidied to "Front Desk", which leads to "front_desk"; that id is taken by the
    // rule, so "_2" is added. Stepping back from end() gives the last person because the document
    // keeps its key order.
    EXPECT_EQ((--people.end()).key(), "front_desk_2") << "last in the rotation, not the rule's old person";
    EXPECT_EQ(people["front_desk_2"]["name"], "Front Desk");
    EXPECT_EQ(people["front_desk_2"]["dot"], "🟣");
    EXPECT_EQ(people["front_desk_2"]["availability"], "active");
    EXPECT_THAT(group("active"), ElementsAre("ann", "bob", "front_desk_2"));
    EXPECT_EQ(text_of("front_desk_2", "routingStatus"), "General");
    EXPECT_EQ(toast(), "Changes saved.");
}

// Who the decision tool gives two plain enquiries from new customers, the rotation carried
// from one to the next, and who gets an invoice.
struct EngineView {
    // Two entries are needed: a single enquiry could not show whether the rotation moves on to a
    // second person.
    std::vector<std::string> plain;
    std::string invoice;
};

// Runs the decision tool on the very file the page saved, so the tests check what the engine makes
// of the edit as well as the JSON fields.
EngineView engine_decisions()
{
    EngineView out;
    // Starts empty and is replaced by each run's resulting state. Without that the second enquiry
    // would start the rotation afresh instead of continuing it.
    json state = json::object();
    for (int i = 0; i < 2; ++i) {
        const testing::DecideRun run = testing::decide(
            config_path(), testing::incoming_message("customer" + std::to_string(i) + "@example.org", "Order", "Hello"),
            state);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // A decision without an assignee is kept as an empty string, so it shows up as a mismatch
        // in the comparison.
        out.plain.push_back(run.decision.value("assignee", std::string()));
        state = run.state;
    }
    out.invoice = testing::decide(config_path(), testing::incoming_message("c@example.org", "Invoice", "invoice 12"))
                      .decision.value("assignee", std::string());
    return out;
}

TEST_F(PeopleViewTest, StateButtonsWriteBothFieldsAndTheCouplingTheEngineReads)
{
    open();
    click(control("bob", "stateButton:available"));
    ojson doc = stored();
    EXPECT_EQ(doc["people"]["bob"]["availability"], "available");
    // Available is stored with active false: the person leaves the rotation, and the entry in
    // special_only_members keeps the invoice rule open to them.
    EXPECT_EQ(doc["people"]["bob"]["active"], false);
    EXPECT_EQ(doc["rules"][0]["special_only_members"], ojson::array({"bob"}));
    EXPECT_THAT(group("active"), ElementsAre("ann"));
    EXPECT_THAT(group("available"), ElementsAre("bob"));
    EXPECT_TRUE(card("bob")->isVisible()) << "the rebuilt card is on show";
    EXPECT_EQ(text_of("bob", "routingStatus"), "Special only");
    EXPECT_TRUE(control("bob", "stateButton:available")->isChecked());
    EXPECT_FALSE(control("bob", "stateButton:active")->isChecked());
    // The engine agrees: Bob takes only the invoice rule's mail.
    EngineView engine = engine_decisions();
    // With Bob out of the rotation Ann is the sole person left in it, so both enquiries go to her.
    EXPECT_THAT(engine.plain, ElementsAre("Ann", "Ann"));
    EXPECT_EQ(engine.invoice, "Bob");

    click(control("bob", "stateButton:active"));
    doc = stored();
    EXPECT_EQ(doc["people"]["bob"]["availability"], "active");
    EXPECT_EQ(doc["people"]["bob"]["active"], true);
    EXPECT_EQ(doc["rules"][0]["special_only_members"], ojson::array());
    EXPECT_THAT(group("active"), ElementsAre("ann", "bob"));
    EXPECT_EQ(text_of("bob", "routingStatus"), "General + Special");
    engine = engine_decisions();
    // Both must get one enquiry; who is first is left open, as it is not part of what the button
    // promises.
    EXPECT_THAT(engine.plain, UnorderedElementsAre("Ann", "Bob"));
    EXPECT_EQ(engine.invoice, "Bob");

    // Clicking the state already stored saves again and leaves the button checked.
    const std::size_t before = backups();
    click(control("ann", "stateButton:active"));
    EXPECT_EQ(backups(), before + 1);
    EXPECT_TRUE(control("ann", "stateButton:active")->isChecked());
}

TEST_F(PeopleViewTest, UseScheduleNeedsValidHoursAndOpensTheWorkHoursDialog)
{
    open();
    BoxLog boxes;
    ScopedMessageBoxAnswerer answerer(answer_with(boxes));
    QString dialog_title;
    // The refused switch shows a box and then this dialog, both inside the single click below, so
    // the answerer and this driver have to be in place first.
    when_dialog_opens([&](QDialog& dialog) {
        dialog_title = dialog.findChild<QLabel*>(QStringLiteral("workHoursTitle"))->text();
        auto* editor = dialog.findChild<HoursEditor*>();
        // The stored days are checked.
        EXPECT_EQ(editor->value().days, (std::vector<std::string>{"mon", "tue"}));
        // Closing without saving has to leave the file as it was, which the text comparison below
        // confirms.
        dialog.reject();
    });
    const std::string before = read_file(config_path());
    click(control<components::ToggleSwitch>("cara", "useSchedule"));
    EXPECT_THAT(boxes.seen, ElementsAre(std::string("Set work hours first: ") + std::string(people::SCHEDULE_NEEDS_HOURS)));
    EXPECT_EQ(dialog_title, "Work hours for Cara");
    EXPECT_FALSE(control<components::ToggleSwitch>("cara", "useSchedule")->isChecked()) << "the switch went back";
    EXPECT_EQ(read_file(config_path()), before);

    // With valid hours the switch saves; the card shows the schedule and Off is the schedule's.
    when_dialog_opens([](QDialog& dialog) {
        // Replaces the stored "9.00", which is no time. The short form "9:00" is accepted and
        // saved as "09:00".
        dialog.findChild<TimeInput*>(QStringLiteral("workHoursStart"))->setText(QStringLiteral("9:00"));
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("workHoursSave")), Qt::LeftButton);
    });
    click(control("cara", "editScheduleButton"));
    EXPECT_EQ(stored()["people"]["cara"]["work_hours"],
              ojson::parse(R"({"days": ["mon", "tue"], "start": "09:00", "end": "17:00"})"));
    EXPECT_EQ(stored()["people"]["cara"]["auto_hours_enabled"], false) << "saving hours does not switch on";

    click(control<components::ToggleSwitch>("cara", "useSchedule"));
    EXPECT_EQ(stored()["people"]["cara"]["auto_hours_enabled"], true);
    // The clock says Monday 10:00, which lies within Monday 09:00 to 17:00, so the stored Off is
    // shown as Available while the schedule is on.
    EXPECT_THAT(group("available"), ElementsAre("cara")) << "raw off within hours is available";
    EXPECT_EQ(text_of("cara", "scheduleSummary"), "Schedule • Mon, Tue • 09:00–17:00");
    EXPECT_EQ(text_of("cara", "scheduleStatus"), "Available until 17:00");
    QPushButton* off = control("cara", "stateButton:off");
    // Clicking Off would have no clear meaning while the schedule decides it, so the button is
    // disabled and its tooltip gives the reason.
    EXPECT_FALSE(off->isEnabled());
    EXPECT_EQ(off->toolTip(), "Off is controlled by this person's schedule");

    // Off again: the person is set Off.
    click(control<components::ToggleSwitch>("cara", "useSchedule"));
    EXPECT_EQ(stored()["people"]["cara"]["auto_hours_enabled"], false);
    EXPECT_EQ(stored()["people"]["cara"]["availability"], "off");
    EXPECT_THAT(group("off"), ElementsAre("cara"));
}

TEST_F(PeopleViewTest, DeleteAsksAndTheLastPersonStays)
{
    ojson doc = stored();
    // Leaves two people, so deleting Bob is allowed and the next deletion meets the rule that
    // someone must remain.
    doc["people"].erase("cara");
    store(doc);
    open();
    BoxLog boxes;
    boxes.answer = QMessageBox::No;
    ScopedMessageBoxAnswerer answerer(answer_with(boxes));
    click(control("bob", "deleteButton"));
    EXPECT_THAT(boxes.seen, ElementsAre("Delete user: Are you sure you want to delete this user?"));
    EXPECT_TRUE(stored()["people"].contains("bob"));

    boxes.answer = QMessageBox::Yes;
    click(control("bob", "deleteButton"));
    EXPECT_FALSE(stored()["people"].contains("bob"));
    EXPECT_EQ(card("bob"), nullptr);
    // The rule now names someone who does not exist. That is the state from which the test for
    // adding a person starts when it checks that such an id is not given out again.
    EXPECT_EQ(stored()["rules"][0]["target"], "bob") << "rules keep the id";

    const std::string before = read_file(config_path());
    // The box is still answered with Yes, so it is the validation that stops the deletion. The
    // card has to stay because the document did not change.
    click(control("ann", "deleteButton"));
    EXPECT_EQ(read_file(config_path()), before) << "validation keeps at least one person";
    EXPECT_EQ(toast(), "people must be a non-empty object");
    EXPECT_NE(card("ann"), nullptr);
}

TEST_F(PeopleViewTest, ChooseIconWarnsAboutATakenDot)
{
    open();
    BoxLog boxes;
    boxes.answer = QMessageBox::No;
    ScopedMessageBoxAnswerer answerer(answer_with(boxes));
    // Starts as false, so the test fails if the dialog does not open at all.
    bool stayed_open = false;
    when_dialog_opens([&](QDialog& dialog) {
        EXPECT_TRUE(dialog.findChild<DotSwatch*>(QStringLiteral("dotSwatch:0"))->selected()) << "Ann's own dot";
        QTest::mouseClick(dialog.findChild<DotSwatch*>(QStringLiteral("dotSwatch:1")), Qt::LeftButton);  // Bob's
        stayed_open = dialog.isVisible();
        // Clicking a swatch is the choice itself here; unlike in the dialog for adding a person,
        // no save button is pressed. A free icon is stored at once and the dialog closes, which
        // lets the click below return.
        QTest::mouseClick(dialog.findChild<DotSwatch*>(QStringLiteral("dotSwatch:6")), Qt::LeftButton);
    });
    click(control("ann", "iconButton"));
    EXPECT_TRUE(stayed_open);
    EXPECT_THAT(boxes.seen, ElementsAre("Icon already in use: Bob is already using this icon.\n\nDo you want to use it anyway?"));
    EXPECT_EQ(stored()["people"]["ann"]["dot"], "⚫");
    EXPECT_EQ(text_of("ann", "personDot"), "⚫");
}

// A save the pipeline refuses leaves the controls as stored and an open dialog open.
TEST_F(PeopleViewTest, RefusedSaveShowsTheStoredValuesAgain)
{
    ojson doc = stored();
    // Valid hours are needed first: otherwise the switch would be refused for its hours, and the
    // failing save would not be reached.
    doc["people"]["cara"]["work_hours"]["start"] = "09:00";
    store(doc);
    open();
    // The backups folder cannot be made: every save fails.
    write_file(config_path().parent_path() / "backups", "a file in the way");
    const std::string before = read_file(config_path());

    click(control("ann", "stateButton:off"));
    // The click has already toggled the button on screen, so the page must set it back from the
    // stored document.
    EXPECT_TRUE(control("ann", "stateButton:active")->isChecked());
    EXPECT_FALSE(control("ann", "stateButton:off")->isChecked());
    EXPECT_THAT(toast().toStdString(), ::testing::HasSubstr("cannot create folder"));

    click(control<components::ToggleSwitch>("cara", "useSchedule"));
    EXPECT_FALSE(control<components::ToggleSwitch>("cara", "useSchedule")->isChecked()) << "the switch flips back";

    bool open_after_refusal = false;
    when_dialog_opens([&](QDialog& dialog) {
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("workHoursSave")), Qt::LeftButton);
        open_after_refusal = dialog.isVisible();
        // The dialog stays open after the refusal, so it has to be closed here; the click that
        // opened it would not return otherwise.
        dialog.reject();
    });
    click(control("cara", "editScheduleButton"));
    EXPECT_TRUE(open_after_refusal);
    EXPECT_EQ(read_file(config_path()), before);
}

// Another process removed the person meanwhile: the edit says so and saves nothing.
TEST_F(PeopleViewTest, EditOfAPersonRemovedMeanwhileIsStale)
{
    open();
    // Bob is removed after the page was built, so his card is still there to click although the
    // file no longer has him.
    ojson doc = stored();
    doc["people"].erase("bob");
    store(doc);
    const std::string before = read_file(config_path());
    click(control("bob", "stateButton:available"));
    EXPECT_EQ(toast(), PERSON_GONE);
    EXPECT_EQ(read_file(config_path()), before);
    // No backup exists either, so the edit was dropped before the saving steps began.
    EXPECT_EQ(backups(), 0u);
    EXPECT_EQ(card("bob"), nullptr) << "the page shows what is stored";
}

TEST_F(PeopleViewTest, RefreshWaitsWhileABoxOrDialogIsOpen)
{
    PeopleView& view = open();
    // Changes the file under the page. Without a real difference a refresh would build nothing
    // anyway, and a count of 0 would prove nothing.
    auto rename_bob = [] {
        ojson doc = stored();
        doc["people"]["bob"]["name"] = "Robert";
        store(doc);
    };
    BoxLog boxes;
    boxes.answer = QMessageBox::No;
    // A QPointer turns null when its widget is deleted, so it shows whether this very card
    // survived. A new lookup by name could find a rebuilt one.
    QPointer<QWidget> bob_card = card("bob");
    // Starts at -1, so the check for 0 fails if the callback does not run.
    int builds_while_open = -1;
    boxes.while_open = [&] {
        rename_bob();
        const int builds = view.card_builds();
        view.refresh_clock();
        builds_while_open = view.card_builds() - builds;
    };
    ScopedMessageBoxAnswerer answerer(answer_with(boxes));
    click(control("bob", "deleteButton"));
    EXPECT_EQ(builds_while_open, 0);
    EXPECT_FALSE(bob_card.isNull()) << "the card that opened the box stays";

    // The same while a dialog is open.
    ojson doc = stored();
    doc["people"]["bob"]["name"] = "Bob";
    store(doc);
    int dialog_builds = -1;
    when_dialog_opens([&](QDialog& dialog) {
        rename_bob();
        const int builds = view.card_builds();
        view.refresh_clock();
        dialog_builds = view.card_builds() - builds;
        dialog.reject();
    });
    click(control("bob", "iconButton"));
    EXPECT_EQ(dialog_builds, 0);
    // The file already says Robert: the skipped refresh left the old name on the card, and the
    // next refresh after the dialog has closed catches up.
    EXPECT_EQ(text_of("bob", "personName"), "Bob");

    view.refresh_clock();
    EXPECT_EQ(text_of("bob", "personName"), "Robert");
}

std::set<QWidget*> all_widgets()
{
    // Kept in a variable because both iterators must come from the same list; two calls to
    // allWidgets() would give iterators of two different ones.
    const QWidgetList list = QApplication::allWidgets();
    return {list.begin(), list.end()};
}

TEST_F(PeopleViewTest, RefreshRebuildsOnlyWhatChanged)
{
    ojson doc = stored();
    // At 10:00 Cara's hours have not begun, so her card changes state later by the clock alone.
    doc["people"]["cara"]["work_hours"]["start"] = "11:00";
    doc["people"]["cara"]["auto_hours_enabled"] = true;
    store(doc);
    PeopleView& view = open();
    EXPECT_EQ(view.refresh_timer()->interval(), 5000);
    EXPECT_TRUE(view.refresh_timer()->isActive());
    EXPECT_EQ(text_of("cara", "scheduleStatus"), "Starts 11:00 → Available");

    // The window has built its cards by now, so the counts below are measured against this number
    // and not against zero.
    const int builds = view.card_builds();
    const std::set<QWidget*> widgets = all_widgets();
    for (int i = 0; i < 3; ++i) view.refresh_clock();
    settle();
    EXPECT_EQ(view.card_builds(), builds);
    EXPECT_EQ(all_widgets(), widgets) << "nothing created, nothing deleted";

    // A rename on disk rebuilds that card alone.
    QPointer<QWidget> ann = card("ann");
    QPointer<QWidget> cara = card("cara");
    doc = stored();
    doc["people"]["bob"]["name"] = "Aaron";
    store(doc);
    view.refresh_clock();
    settle();
    EXPECT_EQ(view.card_builds(), builds + 1);
    // The same widget must still be there: Ann's card moves behind Bob's without being built
    // again.
    EXPECT_EQ(card("ann"), ann.data());
    EXPECT_EQ(card("cara"), cara.data());
    // "Aaron" sorts before "Ann", so Bob's card moves to the front although his id has not
    // changed.
    EXPECT_THAT(group("active"), ElementsAre("bob", "ann")) << "sorted by the new name";

    // Time passing into Cara's hours moves her card alone.
    clock_->advance(3600);
    view.refresh_clock();
    settle();
    // Counted from the same starting point: one build for Bob's new name and one for Cara's change
    // of state.
    EXPECT_EQ(view.card_builds(), builds + 2);
    EXPECT_EQ(card("ann"), ann.data());
    EXPECT_THAT(group("available"), ElementsAre("cara"));
    EXPECT_EQ(text_of("cara", "scheduleStatus"), "Available until 17:00");
}

// The refresh reads config.json only when the file changed, yet the cards follow the clock with
// the file untouched: within a minute nothing is worked out again, into the next one the cards
// move as their hours say.
TEST_F(PeopleViewTest, TimePassingMovesCardsWhileTheFileStaysUnchanged)
{
    ojson doc = stored();
    doc["people"]["cara"]["work_hours"]["start"] = "11:00";
    doc["people"]["cara"]["auto_hours_enabled"] = true;
    store(doc);
    // Written well before, so its stamp stands for its contents and it is not read again.
    fs::last_write_time(config_path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    PeopleView& view = open();
    view.refresh_clock();
    settle();
    const int builds = view.card_builds();
    EXPECT_EQ(text_of("cara", "scheduleStatus"), "Starts 11:00 → Available");

    struct Step {
        const char* name;
        // Counted from the step before, not from 10:00, because the clock keeps its position
        // between steps.
        int seconds;
        const char* available;  // who is in "Available now" afterwards, "" for no one
        const char* status;
        int rebuilt;
    };
    // From 10:00:00 the steps add 30 s, 3539 s, 60 s and 21660 s, giving the times in the names.
    // The second stops 31 s short of 11:00 and builds nothing; the third passes it. After 17:00
    // the text says tomorrow, because Tuesday is one of Cara's days.
    const Step steps[] = {
        {"10:00:30", 30, "", "Starts 11:00 → Available", 0},
        {"10:59:29", 59 * 60 - 1, "", "Starts 11:00 → Available", 0},
        {"11:00:29", 60, "cara", "Available until 17:00", 1},
        {"17:01:29", 6 * 3600 + 60, "", "Starts tomorrow 11:00 → Available", 1},
    };
    // A running total, since card_builds() counts on from the opening and does not start over with
    // a step.
    int rebuilt = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        clock_->advance(step.seconds);
        view.refresh_clock();
        settle();
        rebuilt += step.rebuilt;
        EXPECT_EQ(view.card_builds(), builds + rebuilt);
        if (*step.available) EXPECT_THAT(group("available"), ElementsAre(step.available));
        else EXPECT_THAT(group("available"), ::testing::IsEmpty());
        EXPECT_EQ(text_of("cara", "scheduleStatus"), step.status);
    }
}

// A team larger than a screenful: the window opens with the first cards built and placed, the
// rest follow a few at a time once events run, each built once and placed in order; a change on
// disk meanwhile reaches a card not built yet.
TEST_F(PeopleViewTest, ALargeTeamShowsTheFirstScreenfulAtOnceAndTheRestJustAfter)
{
    ojson doc = stored();
    // The invoice rule goes along with the old people, as its target Bob is not in the new team.
    doc["rules"] = ojson::array({{{"type", "round_robin"}}});
    doc["people"] = ojson::object();
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) {
        char id[8];
        // The leading zero makes the order by name equal the order of creation, so ids can serve
        // as the expected order on the page. The result takes four of the eight bytes, terminator
        // included.
        std::snprintf(id, sizeof id, "p%02d", i);
        ids.push_back(id);
        doc["people"][id] = {{"name", std::string("Person ") + id},
                             {"email", std::string(id) + "@example.com"},
                             {"availability", "active"},
                             {"active", true}};
    }
    store(doc);

    // Built without open(), which shows the window and runs events; by then cards of the second
    // batch could already be there. Here just the constructor has run.
    window_ = std::make_unique<MainWindow>(MainWindow::Services{});
    PeopleView& view = page();
    const int first = view.card_builds();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 60) << "only what the first screenful needs";
    // Built and pending cards must add up to 60, so none is lost or counted twice between the two
    // parts.
    EXPECT_EQ(view.cards_pending(), 60 - first);
    EXPECT_THAT(group("active"), ::testing::ElementsAreArray(ids.begin(), ids.begin() + first)) << "placed in order";

    // The last person in order is still waiting for a card. The new name begins like the old one,
    // so the place in the order stays the same.
    doc["people"]["p59"]["name"] = "Person p59 renamed";
    store(doc);
    view.refresh_clock();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // The remaining cards are built from the event loop, so the test waits for the pending count
    // to reach 0, for at most 5 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.cards_pending() == 0; }, 5000));
    settle();
    // Still 60 after the rename: the refresh changed the data of a waiting card and did not cost
    // an extra build.
    EXPECT_EQ(view.card_builds(), 60) << "each card built once";
    EXPECT_THAT(group("active"), ::testing::ElementsAreArray(ids));
    EXPECT_EQ(text_of("p59", "personName"), "Person p59 renamed");
    for (const std::string& id : ids) EXPECT_TRUE(card(id.c_str())->isVisible()) << id;
}

// Two cards a row when two fit, else one; the cards are kept, only placed again.
TEST_F(PeopleViewTest, OneColumnWhenTwoCardsDoNotFit)
{
    // The page runs here without a main window, so its width can be set exactly. The context
    // supplies what it needs from outside.
    PageContext context;
    const ojson doc = stored();
    // Hands out a reference to doc, which therefore has to outlive the view; it is declared
    // earlier and so destroyed later.
    context.config = [&doc]() -> const ojson& { return doc; };
    // Accepts any kind of change and reports that nothing was saved; this test makes no edits.
    context.apply_change = [](const auto&) { return false; };
    context.toast = [](const QString&, bool) {};
    PeopleView view(context);
    const int builds = view.card_builds();
    // 954 pixels still gives two columns and the 953 below gives one, so the pair pins down the
    // exact limit.
    view.resize(2 * 470 + 14, 600);
    view.show();
    settle();
    EXPECT_EQ(view.columns(), 2);
    auto* grid = qobject_cast<QGridLayout*>(view.findChild<QWidget*>(QStringLiteral("peopleGroup:active"))->layout());
    int row = -1, column = -1, span = 0;
    // Index 1 is the second card, Bob's. It shares row 0 with Ann's in two columns and moves to
    // row 1 in one. The spans are not needed, so both go into the same variable.
    grid->getItemPosition(1, &row, &column, &span, &span);
    EXPECT_EQ(row, 0);

    view.resize(2 * 470 + 13, 600);
    settle();
    EXPECT_EQ(view.columns(), 1);
    // Fetched again so that the check reads the layout now in use, even if placing the cards anew
    // has replaced it.
    grid = qobject_cast<QGridLayout*>(view.findChild<QWidget*>(QStringLiteral("peopleGroup:active"))->layout());
    grid->getItemPosition(1, &row, &column, &span, &span);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(view.card_builds(), builds);
}

}  // namespace
}  // namespace sortwell::ui
