// Activity panel: the list against a real routing log (manual entries, broken lines, search,
// limits, rows), when the list is rebuilt and when it must stay put under a reader, the detail
// dialog, and the rotation card with Reset and Skip against a real state file.

#include "ui/activity_panel.h"

#include <QComboBox>
#include <QEnterEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "control_panel/activity_rotation.h"
#include "core/clock.h"
#include "core/paths.h"
#include "core/state_store.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/activity_detail_dialog.h"
#include "ui/assets.h"
#include "ui/clickable_activity_row.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/rotation_card.h"
#include "ui/task_runner.h"

// Readable failure messages for Qt strings.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
// GoogleTest finds PrintTo() through the namespace of its argument, so the function has to stand
// in QString's own one. The two macros open and close it where Qt was built with a namespace.
QT_END_NAMESPACE

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::read_file;
using testing::write_file;

// 2024-01-05 is a Friday.
std::shared_ptr<FixedClock> clock_at(const char* when)
{
    // EXPECT, as ASSERT cannot be used in a function that returns a value; a date that cannot be
    // read is reported together with its text.
    LocalDateTime local;
    EXPECT_TRUE(parse_local_datetime(when, local)) << when;
    return std::make_shared<FixedClock>(FixedClock::at_local(local));
}

// Three people in the general pool, in an order the rotation tests count on: pointer 0 is Amy, 1
// is Bob, 2 is Cat. Cat has no dot, so names with and without one both occur.
ojson team()
{
    return ojson::parse(R"({
        "dry_run": false,
        "master_control": {"enabled": false},
        "people": {
            "amy": {"name": "Amy", "email": "amy@team.test", "availability": "active", "dot": "🔴"},
            "bob": {"name": "Bob", "email": "bob@team.test", "availability": "active", "dot": "🔵"},
            "cat": {"name": "Cat", "email": "cat@team.test", "availability": "active"}
        },
        "rules": [{"type": "round_robin"}]
    })");
}

// A routing entry as the engine writes it; `extra` adds or replaces keys.
ojson entry(const std::string& id, std::int64_t ts, const std::string& sender, const std::string& subject,
            const std::string& rule = "RR", const ojson& extra = ojson::object())
{
    ojson e = {{"ts", ts},          {"message_id", id},    {"subject", subject},
               {"matched_rule", rule}, {"assignee", "amy"}, {"display_sender", sender},
               {"dry_run", false}};
    // Runs after the defaults, so a key in `extra` wins: {"dry_run", true} turns the entry into a
    // simulated one, and an unknown key such as "forward_to" is added.
    for (const auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

// Fifteen and a half minutes before the fixture's clock. London is on UTC in January, so the rows
// show the same 10:00.
const std::int64_t T0 = 1704448800;  // 2024-01-05 10:00 in London

void append_line(const std::string& line)
{
    // An output stream does not create missing folders; it would just fail to open and the line
    // would be lost. Binary mode keeps the line break a single character on Windows. The text is
    // not checked, which lets the tests write broken lines, and the file is closed on return, so
    // the next refresh sees the whole line.
    fs::create_directories(paths::routing_log().parent_path());
    std::ofstream out(paths::routing_log(), std::ios::app | std::ios::binary);
    out << line << '\n';
}

void append(const ojson& e)
{
    // dump() without an indent stays on one line, which a log with one entry per line needs.
    append_line(e.dump());
}

// `n` routing entries from "sender 0" (oldest) up.
void append_many(int n, int first = 0)
{
    // The loop index goes into the id, the time and the sender alike: append_many(3) gives m0 to
    // m2 at T0 to T0 + 2, with "sender 2" the newest and so the top row.
    for (int i = first; i < first + n; ++i)
        append(entry("m" + std::to_string(i), T0 + i, "sender " + std::to_string(i), "Subject " + std::to_string(i)));
}

// Goes through the layout and not through findChildren(), because the layout gives the order on
// the screen and leaves out replaced rows that still wait for their deletion. Spacers have no
// widget, and qobject_cast passes a null on.
std::vector<ClickableActivityRow*> rows_of(const ActivityPanel& panel)
{
    std::vector<ClickableActivityRow*> out;
    QLayout* layout = panel.list_widget()->layout();
    for (int i = 0; i < layout->count(); ++i)
        if (auto* row = qobject_cast<ClickableActivityRow*>(layout->itemAt(i)->widget())) out.push_back(row);
    return out;
}

// The text of the row's label with that object name; nullopt when the row has none.
std::optional<std::string> part(const QWidget* row, const char* name)
{
    // Keeps "no such label" apart from "label with empty text"; the row tests depend on the
    // difference.
    auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
    if (!label) return std::nullopt;
    return label->text().toStdString();
}

std::vector<std::string> senders(const ActivityPanel& panel)
{
    std::vector<std::string> out;
    // A row without a sender label shows up as "?" in the comparison instead of being skipped, so
    // the number of rows stays right.
    for (ClickableActivityRow* row : rows_of(panel)) out.push_back(part(row, "rowSender").value_or("?"));
    return out;
}

// The lone label the list shows instead of rows ("" when it shows rows).
std::string list_message(const ActivityPanel& panel)
{
    QLayout* layout = panel.list_widget()->layout();
    for (int i = 0; i < layout->count(); ++i)
        if (auto* label = qobject_cast<QLabel*>(layout->itemAt(i)->widget())) return label->text().toStdString();
    return {};
}

// Gives each test a data directory, a clock that stands still and at most one panel of its own.
// The log and the state are real files, so a test writes them first and then opens or refreshes
// the panel.
class ActivityPanelTest : public testing::DataDirTest {
protected:
    void TearDown() override
    {
        // The panel reads files in the data directory and asks the clock, so it has to be gone,
        // deferred deletions included, before either of them is.
        panel_.reset();
        test::flush_deferred_deletes();
    }

    // Replaces the panel of an earlier call, so references to that one and to its rows are invalid
    // afterwards. The content is there on return, without a refresh_now().
    ActivityPanel& open(const ojson& cfg = team(), int limit = 15, QSize size = QSize(500, 900))
    {
        ActivityPanel::Options options;
        options.cfg = cfg;
        options.limit = limit;
        // Without a timer, a change in the list can only come from a step in the test.
        options.refresh_ms = 0;  // the tests refresh by hand
        panel_ = std::make_unique<ActivityPanel>(std::move(options));
        panel_->resize(size);
        panel_->show();
        // Visibility, row heights and the range of the scroll bar are real only once the window is
        // on the screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
        return *panel_;
    }

    // Takes raw text so that a test can leave out fields, as most states here do.
    static void write_state(const std::string& text, bool dry_run = false)
    {
        write_file(paths::state_file(dry_run), text);
    }
    // Reads the file afresh at each call, so it tells what was saved and not what the panel
    // believes.
    static json disk_state(bool dry_run = false) { return json::parse(read_file(paths::state_file(dry_run))); }

    // The time every "refreshed 10:15:30" in these tests comes from.
    ScopedClock clock_{clock_at("2024-01-05T10:15:30")};
    std::unique_ptr<ActivityPanel> panel_;
};

// ---- the list --------------------------------------------------------------------------------

TEST_F(ActivityPanelTest, ShowsRoutingEntriesNewestFirstWithoutManualEntriesOrBrokenLines)
{
    // The two broken lines differ: one stops in the middle of a string, the other is valid JSON
    // but not an object. Both stand between good entries, so reading has to go on after them.
    append(entry("m1", T0, "one@shop.test", "First"));
    append_line("{\"ts\": 1704448801, \"message_id\": \"cut off");
    append(entry("m2", T0 + 60, "two@shop.test", "Second"));
    append_line("[\"not\", \"an\", \"object\"]");
    append(entry("m3", T0 + 120, "three@shop.test", "Third"));
    // Manual action entries at the end: never shown, counted or searched.
    const char* manual = R"({"ts": 1704448990, "ui_action": true, "action": "skip_rotation", "dry_run": false,
        "ptr_before": 0, "ptr_after": 1, "next_before": "amy", "next_after": "bob", "pool": ["amy", "bob"],
        "source": "manual-skip-marker"})";
    // Its time is 190 seconds after T0, later than the third message, so it would be the top row
    // if it were not left out.
    append(ojson::parse(manual));
    append(ojson::parse(manual));

    ActivityPanel& panel = open();
    EXPECT_EQ(panel.objectName(), QStringLiteral("activityPanel"));
    EXPECT_THAT(senders(panel), ElementsAre("three@shop.test", "two@shop.test", "one@shop.test"));
    EXPECT_EQ(panel.subtitle()->text(), QStringLiteral("Showing latest 3 activity items · refreshed 10:15:30"));

    // This text is in the log, but only inside the manual entries. A search over raw lines would
    // find it.
    QTest::keyClicks(panel.search_field(), "manual-skip-marker");
    EXPECT_TRUE(rows_of(panel).empty());
    EXPECT_EQ(list_message(panel), "No matching activity");
    EXPECT_EQ(panel.subtitle()->text(), QStringLiteral("Showing latest 0 activity items · refreshed 10:15:30"));
}

TEST_F(ActivityPanelTest, EmptyOrMissingLogAndTestModeSubtitle)
{
    struct Row {
        const char* name;
        std::optional<std::string> log;
        bool dry_run;
        const char* subtitle;
    };
    // A log with nothing but blank and manual lines has to look just like a missing one: the
    // message is "No recent activity", not the "No matching activity" of a search.
    const Row rows[] = {
        {"no log", std::nullopt, false, "Showing latest 0 activity items · refreshed 10:15:30"},
        {"only manual and blank lines", "\n  \n{\"ui_action\": true, \"action\": \"reset_rotation\"}\n", false,
         "Showing latest 0 activity items · refreshed 10:15:30"},
        {"test mode", std::nullopt, true, "Showing latest 0 activity items · Test mode · refreshed 10:15:30"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // The form with an error code does not throw, whatever becomes of the removal.
        fs::remove(paths::routing_log(), ec);
        if (row.log) write_file(paths::routing_log(), *row.log);
        ojson cfg = team();
        cfg["dry_run"] = row.dry_run;
        ActivityPanel& panel = open(cfg);
        EXPECT_TRUE(rows_of(panel).empty());
        EXPECT_EQ(list_message(panel), "No recent activity");
        EXPECT_EQ(panel.subtitle()->text().toStdString(), row.subtitle);
    }
}

TEST_F(ActivityPanelTest, SearchFiltersAndClearingShowsTheLatestAgain)
{
    append(entry("m1", T0, "amy.customer@shop.test", "Invoice 17"));
    append(entry("m2", T0 + 1, "bob@shop.test", "Delivery"));
    append(entry("m3", T0 + 2, "carl@shop.test", "Another INVOICE", "RR", {{"forward_to", {"x@acc.test", "y@acc.test"}}}));
    ActivityPanel& panel = open();

    struct Row {
        const char* typed;
        std::vector<std::string> senders;
        const char* message;
    };
    // Letter case and outer spaces do not count, so the first two rows give the same two entries,
    // newest first. A search of spaces only is no search.
    const Row rows[] = {
        {"invoice", {"carl@shop.test", "amy.customer@shop.test"}, ""},
        {"  InVoIcE  ", {"carl@shop.test", "amy.customer@shop.test"}, ""},
        {"y@acc.test", {"carl@shop.test"}, ""},
        {"nothing like this", {}, "No matching activity"},
        {"", {"carl@shop.test", "bob@shop.test", "amy.customer@shop.test"}, ""},
        {"   ", {"carl@shop.test", "bob@shop.test", "amy.customer@shop.test"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("search \"") + row.typed + "\"");
        // clear() alone brings back the full list. For the empty row keyClicks() sends nothing, so
        // that row tests the clearing itself.
        panel.search_field()->clear();
        QTest::keyClicks(panel.search_field(), QString::fromUtf8(row.typed));
        EXPECT_EQ(senders(panel), row.senders);
        EXPECT_EQ(list_message(panel), row.message);
        EXPECT_EQ(panel.subtitle()->text(), QStringLiteral("Showing latest %1 activity items · refreshed 10:15:30")
                                                .arg(row.senders.size()));
    }
}

TEST_F(ActivityPanelTest, LimitChoices)
{
    append_many(60);
    // Fewer than the 60 entries in the log, so the limit passed in must already hold for the first
    // list.
    ActivityPanel& panel = open(team(), 50);
    QStringList choices;
    for (int i = 0; i < panel.limit_box()->count(); ++i) choices << panel.limit_box()->itemText(i);
    EXPECT_EQ(choices, (QStringList{"15", "30", "50", "100"}));
    EXPECT_EQ(panel.limit_box()->currentText(), QStringLiteral("50"));
    EXPECT_EQ(rows_of(panel).size(), 50u);
    // The drop-down's own arrow image is built into the program.
    EXPECT_FALSE(QPixmap(asset_path(QStringLiteral("chevron_down.png"))).isNull());
    EXPECT_TRUE(panel.limit_box()->styleSheet().contains(asset_path(QStringLiteral("chevron_down.png"))));

    // Choice and resulting rows. 100 shows all 60 there are, and going on to 30 shows that the
    // list also gets shorter again.
    for (auto [choice, shown] : {std::pair{"15", 15}, {"100", 60}, {"30", 30}}) {
        SCOPED_TRACE(choice);
        panel.limit_box()->setCurrentText(QString::fromLatin1(choice));
        EXPECT_EQ(panel.limit(), QString::fromLatin1(choice).toInt());
        // ASSERT, because front() and back() below must not be called on an empty vector.
        ASSERT_EQ(rows_of(panel).size(), static_cast<size_t>(shown));
        EXPECT_EQ(part(rows_of(panel).front(), "rowSender"), "sender 59");
        // The limit cuts off the oldest entries: with 15 rows the last one is sender 45, with all
        // 60 it is sender 0.
        EXPECT_EQ(part(rows_of(panel).back(), "rowSender"), "sender " + std::to_string(60 - shown));
    }
    // The limit also holds for a search.
    QTest::keyClicks(panel.search_field(), "sender");
    // All 60 entries match this word, so the 30 comes from the last choice in the loop.
    EXPECT_EQ(rows_of(panel).size(), 30u);
}

TEST_F(ActivityPanelTest, RowParts)
{
    struct Row {
        const char* name;
        ojson entry;
        std::optional<std::string> headline, subject, status, badge;
    };
    // One real warning and one blank; the blank one must not get in the way of the badge.
    const ojson warnings = {{"action_warnings", {"Move failed: 503", "  "}}};
    // nullopt means that the label is not there at all, so an empty headline or subject must not
    // leave an empty label behind. A held message has a status in place of the headline, whatever
    // the case of its rule, and its warnings give no badge. "Simulated" is added to whichever of
    // the two lines the row has.
    const Row rows[] = {
        {"prefix, rule, rest of subject", entry("a", T0, "s@x.test", "[🔴 Amy] Re: order"),
         "[🔴 Amy] · Assigned by general rotation", "Re: order", std::nullopt, std::nullopt},
        {"simulated without prefix", entry("b", T0, "s@x.test", "Hello", "STICKY_THREAD", {{"dry_run", true}}),
         "Assigned to previous thread owner · 🧪 Simulated", "Hello", std::nullopt, std::nullopt},
        {"no rule, no prefix, no subject", entry("c", T0, "s@x.test", "", ""), std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
        {"warnings give the badge", entry("d", T0, "s@x.test", "Hi", "FILTER:Spam", warnings),
         "Handled by filter rule", "Hi", std::nullopt, "⚠ Needs attention"},
        {"held with warnings: status, no badge", entry("e", T0, "s@x.test", "[X] Waiting", "no_effective_active_users", warnings),
         std::nullopt, "Waiting", "Held — waiting for availability", std::nullopt},
        {"held in test mode", entry("f", T0, "s@x.test", "", "NO_EFFECTIVE_ACTIVE_USERS", {{"dry_run", true}}),
         std::nullopt, std::nullopt, "Held — waiting for availability · 🧪 Simulated", std::nullopt},
        {"markup in a subject stays text", entry("g", T0, "<b>x</b>@x.test", "<i>hi</i>", "CC_DIRECT"),
         "Assigned because a team member was copied in", "<i>hi</i>", std::nullopt, std::nullopt},
    };
    // A person due back later, for the held rows' tool tip.
    ojson cfg = team();
    // Off now and due on Monday. The clock stands on Friday 5 January 2024, so the next start is
    // "Mon at 09:00"; the others have no hours and do not appear in the tip.
    cfg["people"]["dan"] = ojson::parse(R"({"name": "Dan", "availability": "off", "auto_hours_enabled": true,
        "work_hours": {"days": ["mon"], "start": "09:00", "end": "17:00"}})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove(paths::routing_log(), ec);
        append(row.entry);
        ActivityPanel& panel = open(cfg);
        ASSERT_EQ(rows_of(panel).size(), 1u);
        QWidget* r = rows_of(panel).front();
        // Takes the expected sender from the same function that the log code offers, so this
        // checks that the row shows its result, not how it cleans an address.
        EXPECT_EQ(part(r, "rowSender"), activity::clean_sender(row.entry));
        EXPECT_EQ(part(r, "rowTime"), "05/01 | 10:00");
        EXPECT_EQ(part(r, "rowHeadline"), row.headline);
        EXPECT_EQ(part(r, "rowSubject"), row.subject);
        EXPECT_EQ(part(r, "rowStatus"), row.status);
        EXPECT_EQ(part(r, "rowBadge"), row.badge);
        if (row.status) {
            EXPECT_EQ(r->findChild<QLabel*>("rowStatus")->toolTip(), QStringLiteral("Dan: Starts Mon at 09:00"));
        }
        // Sender and subject come from incoming mail. A label left to detect the format by itself
        // would render the tags of the last row.
        for (QLabel* label : r->findChildren<QLabel*>()) {
            if (label->objectName() != "rowBadge") {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }
    }
}

// ---- when the list is rebuilt ------------------------------------------------------------------

TEST_F(ActivityPanelTest, RebuiltOnlyWhenTheNewestEntryOrTheCountChanges)
{
    append_many(3);
    ActivityPanel& panel = open();
    QPointer<ClickableActivityRow> first = rows_of(panel).front();
    // Id and time of the newest shown entry, then the number of shown entries. The refresh
    // compares this text to decide on a rebuild.
    EXPECT_EQ(panel.signature(), "m2|" + std::to_string(T0 + 2) + "|3");

    // Nothing new, or only lines the panel does not show: the same row widgets stay.
    panel.refresh_now();
    // The log grows by two lines, but neither is shown, so the signature stays as it is.
    append_line(R"({"ui_action": true, "action": "reset_rotation"})");
    append_line("not json");
    panel.refresh_now();
    // Compares widgets, not texts: a rebuild with the same content would make new rows and lose
    // hover and scroll position.
    EXPECT_EQ(rows_of(panel).front(), first.data());

    append(entry("m9", T0 + 9, "new@shop.test", "New"));
    panel.refresh_now();
    // The old rows are deleted later, through the event loop; without the flush `first` could
    // still be set.
    test::flush_deferred_deletes();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(senders(panel).front(), "new@shop.test");
    EXPECT_EQ(panel.signature(), "m9|" + std::to_string(T0 + 9) + "|4");
}

TEST_F(ActivityPanelTest, NeverMovesTheListUnderAReaderInTheMiddle)
{
    append_many(30);
    // The limit of 50 is above the 32 entries this test ends with, so a new row does not push an
    // old one out and change the heights.
    ActivityPanel& panel = open(team(), 50, QSize(500, 700));
    QScrollBar* bar = panel.scroll_area()->verticalScrollBar();
    // Also makes sure that the middle is well away from the few pixels at either end that count as
    // top and bottom.
    ASSERT_GT(bar->maximum(), 200) << "the list must be longer than its view";

    // Reading in the middle: a new entry only updates the count.
    const int middle = bar->maximum() / 2;
    bar->setValue(middle);
    QPointer<ClickableActivityRow> first = rows_of(panel).front();
    append(entry("m30", T0 + 30, "newest@shop.test", "New"));
    panel.refresh_now();
    // Before the check and not after it: had the list been rebuilt, this is what would delete the
    // old row and make the next lines fail.
    test::flush_deferred_deletes();
    EXPECT_EQ(bar->value(), middle);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(rows_of(panel).front(), first.data());
    // The count already says 31 while the list still holds its 30 rows, so the reader can tell
    // that something new has arrived.
    EXPECT_EQ(panel.subtitle()->text(), QStringLiteral("Showing latest 31 activity items · refreshed 10:15:30"));

    // Back at the top: the new entry appears, and the list stays at its top.
    bar->setValue(0);
    // Nothing was appended since the last refresh. The entry held back earlier must still count as
    // new, so skipping a rebuild may not record it as shown.
    panel.refresh_now();
    EXPECT_EQ(senders(panel).front(), "newest@shop.test");
    EXPECT_EQ(bar->value(), 0);

    // At the bottom (within 4 px of it): rebuilt and kept at the new bottom.
    bar->setValue(bar->maximum() - 3);
    append(entry("m31", T0 + 31, "later@shop.test", "Later"));
    panel.refresh_now();
    EXPECT_EQ(senders(panel).front(), "later@shop.test");
    EXPECT_EQ(rows_of(panel).size(), 32u);
    // The new row made the range longer, so the bar has to follow to the new maximum; keeping its
    // old value would leave the last row cut off.
    EXPECT_EQ(bar->value(), bar->maximum());

    // A search typed while reading in the middle shows its results from their top.
    bar->setValue(bar->maximum() / 2);
    // Typing is the reader's own action, so it goes before the rule that the list stays put.
    QTest::keyClicks(panel.search_field(), "later@");
    EXPECT_THAT(senders(panel), ElementsAre("later@shop.test"));
    EXPECT_EQ(bar->value(), 0);
}

// ---- rows and the detail dialog ----------------------------------------------------------------

TEST_F(ActivityPanelTest, RowHoverAndClickOpensTheDetail)
{
    append(entry("m1", T0, "one@shop.test", "[🔴 Amy] Re: order"));
    ActivityPanel& panel = open();
    ClickableActivityRow* row = rows_of(panel).front();
    EXPECT_EQ(row->cursor().shape(), Qt::PointingHandCursor);

    // Made by hand, so the result does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->property("hover").toBool());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->property("hover").toBool());

    QTest::mouseClick(row, Qt::RightButton);
    EXPECT_EQ(panel.findChild<ActivityDetailDialog*>(), nullptr);
    QTest::mouseClick(row, Qt::LeftButton);
    auto* dialog = panel.findChild<ActivityDetailDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Activity detail"));
    // 620 × 420 at first; taller only where the rows need more.
    EXPECT_EQ(dialog->width(), 620);
    EXPECT_GE(dialog->height(), 420);
    EXPECT_EQ(dialog->why_label()->text(), QStringLiteral("Next in rotation → assigned to Amy"));

    // The list refreshing underneath does not disturb the open dialog.
    append(entry("m2", T0 + 1, "two@shop.test", "Two"));
    // This rebuilds the list and deletes the row that was clicked. The dialog survives only if it
    // does not belong to that row.
    panel.refresh_now();
    test::flush_deferred_deletes();
    ASSERT_NE(panel.findChild<ActivityDetailDialog*>(), nullptr);

    QPointer<ActivityDetailDialog> guard = dialog;
    QTest::mouseClick(dialog->findChild<QPushButton*>("detailClose"), Qt::LeftButton);
    // Closing must destroy the dialog, not just hide it, or each click on a row would leave one
    // more behind in the panel.
    test::flush_deferred_deletes();
    EXPECT_TRUE(guard.isNull());
}

// Needs no fixture: the dialog works from the configuration and the entry it is given, without the
// log or the state file.
TEST(ActivityDetailDialog, WhyWarningsAndFieldRows)
{
    using Fields = QList<QPair<QString, QString>>;
    const ojson cfg = team();
    struct Row {
        const char* name;
        ojson entry;
        QString why;  // "" when the section is left out
        QString warnings;
        Fields fields;
    };
    // People are found by id or by address in any letter case, and an unknown address is shown as
    // it stands. Only the part of the rule before "|" gives the routing result here. The time may
    // be a number or ISO text. A field the entry lacks leaves out its row, so a null assignee
    // gives no "Assignee", while a missing dry_run reads as "No". The last row has an empty
    // forward_to list, which counts as missing too.
    const Row rows[] = {
        {"routed",
         ojson::parse(R"({"ts": 1704448800, "subject": "[🔴 Amy] Re: order", "matched_rule": "RR|STICKY_SKIPPED_INACTIVE",
            "assignee": "AMY@team.test", "extracted_sender": "cust@shop.test", "original_sender": "web@form.test",
            "dry_run": false})"),
         "Next in rotation → assigned to Amy",
         "",
         {{"Time", "05/01 | 10:00"},
          {"Sender", "cust@shop.test via web@form.test"},
          {"Prefix", "[🔴 Amy]"},
          {"Subject", "Re: order"},
          {"Routing result", "Assigned by general rotation"},
          {"Assignee", "Amy"},
          {"Simulated", "No"}}},
        {"returned",
         ojson::parse(R"({"ts": "2024-03-05T14:07:00Z", "subject": "VAT", "matched_rule": "RETURN_TO_ROTATION",
            "assignee": "cat", "returned_by": "bob@team.test", "original_assignee": "bob", "special_rule": "VAT",
            "special_keyword": "vat return", "display_sender": "c@shop.test", "dry_run": true,
            "action_warnings": ["Forward failed", "Move failed"]})"),
         "Returned to general rotation by Bob → reassigned to Cat",
         " • Forward failed\n • Move failed",
         {{"Time", "05/03 | 14:07"},
          {"Sender", "c@shop.test"},
          {"Subject", "VAT"},
          {"Routing result", "Returned to general rotation"},
          {"Returned by", "Bob"},
          {"Originally assigned to", "Bob"},
          {"Original Special rule", "VAT"},
          {"Triggered by", "vat return"},
          {"Reassigned to", "Cat"},
          {"Simulated", "Yes"}}},
        {"returned, nobody available",
         ojson::parse(R"({"matched_rule": "RETURN_TO_ROTATION_NO_USERS", "assignee": null, "returned_by": "amy"})"),
         "Returned to rotation, but no one was available → email held in inbox",
         "",
         {{"Routing result", "Returned to rotation, but no one was available"},
          {"Returned by", "Amy"},
          {"Simulated", "No"}}},
        {"special",
         ojson::parse(R"({"matched_rule": "SPECIAL_RR: Payroll ", "assignee": "dee@else.test",
            "special_keyword": "payslip", "from": {"emailAddress": {"address": " hr@co.test "}}})"),
         "Matched a Special rule → assigned to dee@else.test",
         "",
         {{"Sender", "hr@co.test"},
          {"Routing result", "Assigned by Special Round Robin"},
          {"Special rule", "Payroll"},
          {"Triggered by", "payslip"},
          {"Assignee", "dee@else.test"},
          {"Simulated", "No"}}},
        {"filtered to several addresses",
         ojson::parse(R"({"matched_rule": "FILTER:Invoices", "assignee": null, "subject": "Invoice <7>",
            "forward_to": ["acc@firm.test", "boss@firm.test"]})"),
         "",
         "",
         {{"Subject", "Invoice <7>"},
          {"Routing result", "Handled by filter rule"},
          {"Forward to", "acc@firm.test, boss@firm.test"},
          {"Simulated", "No"}}},
        {"filtered to nobody",
         ojson::parse(R"({"matched_rule": "FILTER:Spam", "forward_to": []})"),
         "",
         "",
         {{"Routing result", "Handled by filter rule"}, {"Simulated", "No"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ActivityDetailDialog dialog(cfg, row.entry);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Activity detail"));
        // A section that is left out has no label, so the accessor gives null; both are compared
        // as an empty string.
        EXPECT_EQ(dialog.why_label() ? dialog.why_label()->text() : QString(), row.why);
        EXPECT_EQ(dialog.warnings_label() ? dialog.warnings_label()->text() : QString(), row.warnings);
        // Compares captions, values and their order, so an extra or misplaced row fails as well.
        EXPECT_EQ(dialog.field_rows(), row.fields);
        QStringList captions;
        for (QLabel* l : dialog.findChildren<QLabel*>("detailCaption")) captions << l->text();
        // A caption may appear only together with its text; a heading over nothing would be found
        // here.
        QStringList expected_captions;
        if (!row.why.isEmpty()) expected_captions << QStringLiteral("Why this was assigned");
        if (!row.warnings.isEmpty()) expected_captions << QStringLiteral("Needs attention");
        EXPECT_EQ(captions, expected_captions);
        for (QLabel* value : dialog.findChildren<QLabel*>("detailFieldValue")) {
            EXPECT_EQ(value->textFormat(), Qt::PlainText);
            EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
    }
}

// ---- rotation card ---------------------------------------------------------------------------

TEST_F(ActivityPanelTest, RotationCardShowsTheSnapshot)
{
    // Puts Cat on the list of special-only members, which takes her out of the general pool and
    // into the "Excluded" line.
    const char* special = R"({"type": "special", "name": "VAT", "keywords": ["vat"], "target": "cat",
                              "special_only_members": ["cat"]})";
    struct Row {
        const char* name;
        std::function<void(ojson&)> edit;
        const char* state;
        bool excluded_shown;
        QString excluded;
    };
    // The pointer 5 in the second row lies beyond a pool of two and must still give a chain. In
    // the third row the pointer says Amy but the stored name says Cat, and the name decides.
    const Row rows[] = {
        {"all in the pool", [](ojson&) {}, R"({"ptr": 1})", false, ""},
        {"special-only member excluded", [&](ojson& c) { c["rules"].push_back(ojson::parse(special)); },
         R"({"ptr": 5})", true, "Excluded from general RR: Cat"},
        {"stored next wins", [](ojson&) {}, R"({"ptr": 0, "rr_next_general": "cat"})", false, ""},
        {"nobody eligible", [&](ojson& c) {
             // With the special rule added, each person drops out for a reason of their own: Cat
             // is special-only, Amy is off, and Bob has a value other than the "active" used
             // everywhere else.
             c["rules"].push_back(ojson::parse(special));
             c["people"]["amy"]["availability"] = "off";
             c["people"]["bob"]["availability"] = "available";
         },
         R"({"ptr": 1})", true, "Excluded from general RR: Cat"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ojson cfg = team();
        row.edit(cfg);
        write_state(row.state);
        ActivityPanel& panel = open(cfg);
        RotationCard* card = panel.rotation_card();
        EXPECT_EQ(card->objectName(), QStringLiteral("rrCard"));

        // The expected text comes from the functions the card draws on. So this test covers what
        // the card does with a snapshot, not how the pool is worked out.
        const activity::RotationSnapshot snap = activity::rotation_snapshot(cfg, false);
        const bool empty = snap.pool.empty();
        EXPECT_EQ(card->chain_label()->text(),
                  empty ? QStringLiteral("Order: No one is currently eligible for general rotation.")
                        : QStringLiteral("Order: ") +
                              QString::fromStdString(activity::rotation_chain(cfg, snap.pool, snap.next_pid)));
        // isVisible() is true only when the parents are on the screen as well, which open() sees
        // to.
        EXPECT_EQ(card->excluded_label()->isVisible(), row.excluded_shown);
        if (row.excluded_shown) {
            EXPECT_EQ(card->excluded_label()->text(), row.excluded);
        }
        EXPECT_EQ(card->reset_button()->isEnabled(), !empty);
        EXPECT_EQ(card->skip_button()->isEnabled(), !empty);
        EXPECT_FALSE(card->flashing()) << "the first refresh never flashes";
    }
}

// The chain's heights are kept between layouts (measuring its emoji dots is slow), so they must
// be what a label with the same text, look and width gives, also after the text changes.
TEST_F(ActivityPanelTest, ChainHeightFollowsItsTextAtEveryWidth)
{
    ojson cfg = team();
    // Enough names to wrap over many lines, so that a wrong width or an old text gives a clearly
    // different height.
    for (int i = 0; i < 30; ++i)
        cfg["people"]["p" + std::to_string(i)] = {{"name", "Person " + std::to_string(i)},
                                                  {"email", "p" + std::to_string(i) + "@team.test"},
                                                  {"availability", "active"},
                                                  {"dot", "🟢"}};
    ActivityPanel& panel = open(cfg);
    QLabel* chain = panel.rotation_card()->chain_label();
    // A fresh label has nothing kept from earlier, so it serves as the measure. It has to be
    // polished first, because the font and spacing of the style sheet take effect only then.
    auto plain_height = [&](int width) {
        QLabel same(chain->text());
        same.setTextFormat(chain->textFormat());
        same.setWordWrap(true);
        same.setStyleSheet(chain->styleSheet());
        same.ensurePolished();
        return same.heightForWidth(width);
    };
    // 120 comes twice with 300 in between: the second time the height may come from what was kept,
    // and it must be the one for 120 and not the latest.
    for (int width : {120, 300, 120, 440}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(chain->heightForWidth(width), plain_height(width));
    }
    const int long_height = chain->heightForWidth(300);
    // 300 was just measured for the long text, so a height kept by width alone would now be wrong.
    chain->setText(QStringLiteral("Order: Amy"));
    EXPECT_EQ(chain->heightForWidth(300), plain_height(300));
    EXPECT_LT(chain->heightForWidth(300), long_height) << "a shorter text is measured again";
}

TEST_F(ActivityPanelTest, CardFlashesOnceWhenTheNextPersonChanges)
{
    // Written before the panel opens, so the first refresh takes Amy as the person to compare with
    // later.
    write_state(R"({"ptr": 0})");
    ActivityPanel& panel = open();
    RotationCard* card = panel.rotation_card();
    EXPECT_FALSE(card->flashing());
    EXPECT_THAT(card->styleSheet().toStdString(), ::testing::HasSubstr("#E3E0E8"));

    panel.refresh_now();
    EXPECT_FALSE(card->flashing()) << "nothing changed";

    // The engine routed a message: the next person moved on.
    write_state(R"({"ptr": 1})");
    panel.refresh_now();
    EXPECT_TRUE(card->flashing());
    EXPECT_THAT(card->styleSheet().toStdString(), ::testing::HasSubstr("#8B5CF6"));
    EXPECT_THAT(card->styleSheet().toStdString(), ::testing::HasSubstr("#F5F4F7"));
    // The flash ends by a timer, so the event loop has to run; the macro does that while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(!card->flashing(), 2000);
    EXPECT_THAT(card->styleSheet().toStdString(), ::testing::HasSubstr("#E3E0E8"));

    panel.refresh_now();
    EXPECT_FALSE(card->flashing()) << "once per change";

    // A configuration change that makes someone else next counts too.
    ojson cfg = team();
    // Pointer 1 is Bob, so with Bob off somebody else is next although the state file has not
    // changed.
    cfg["people"]["bob"]["availability"] = "off";
    panel.set_config(cfg);
    panel.refresh_now();
    EXPECT_TRUE(card->flashing());
}

// Reset and Skip run as tasks: their outcome is on show once the task's result is delivered.
void settle()
{
    // Also runs the event loop, without which no result would be delivered. A failed ASSERT leaves
    // only this helper, so the test goes on to its own expectations.
    ASSERT_TRUE(QTest::qWaitFor([] { return tasks::pending() == 0; }, 10000));
}

TEST_F(ActivityPanelTest, ResetAsksFirstAndActsOnlyOnYes)
{
    // Pointer 2 is Cat, so a reset to Amy is a real change and has to flash.
    write_state(R"({"ptr": 2, "state_revision": 4, "sticky": {"k": 1}})");
    ActivityPanel& panel = open();
    QString asked_title, asked_text;
    // Captured by reference: assigning Yes further down changes the reply to the next question
    // without a second answerer.
    QMessageBox::StandardButton answer = QMessageBox::No;
    int asked = 0;
    ScopedMessageBoxAnswerer answerer([&](QMessageBox& box) {
        ++asked;
        asked_title = box.windowTitle();
        asked_text = box.text();
        // Clicks the real button besides returning its value, so the box also knows which button
        // was pressed.
        box.button(answer)->click();
        return static_cast<int>(answer);
    });

    QTest::mouseClick(panel.rotation_card()->reset_button(), Qt::LeftButton);
    // No waiting before this line: the question comes within the click itself, ahead of any task.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(asked_title, QStringLiteral("Reset rotation"));
    EXPECT_EQ(asked_text, QStringLiteral("Reset round robin to the beginning of the current active pool?\n\n"
                                         "This will:\n• Rebuild the pool\n• Set pointer to 0\n"
                                         "• Set next to first person\n\nContinue?"));
    EXPECT_EQ(disk_state()["ptr"], 2) << "No changes nothing";
    EXPECT_FALSE(panel.rotation_card()->flashing());

    answer = QMessageBox::Yes;
    QTest::mouseClick(panel.rotation_card()->reset_button(), Qt::LeftButton);
    settle();
    const json state = disk_state();
    EXPECT_EQ(state["ptr"], 0);
    EXPECT_EQ(state["rr_next_general"], "amy");
    // One saved change raises the revision by one, from the 4 in the file above.
    EXPECT_EQ(state["state_revision"], 5);
    EXPECT_TRUE(panel.rotation_card()->flashing());
    EXPECT_THAT(panel.rotation_card()->chain_label()->text().toStdString(),
                ::testing::HasSubstr("<b>[🔴 Amy]</b>"));
}

TEST_F(ActivityPanelTest, SkipMovesOnOnceForQuickClicksAndAsksNothing)
{
    write_state(R"({"ptr": 0})");
    ActivityPanel& panel = open();
    ScopedMessageBoxAnswerer no_boxes([](QMessageBox& box) {
        ADD_FAILURE() << "unexpected box: " << box.text().toStdString();
        return 0;
    });
    QPushButton* skip = panel.rotation_card()->skip_button();

    QTest::mouseClick(skip, Qt::LeftButton);
    EXPECT_FALSE(skip->isEnabled());
    // A refresh from the timer between two clicks must not end the hold early.
    panel.refresh_now();
    EXPECT_FALSE(skip->isEnabled());
    // With this and the click() below the button gets three clicks. In a pool of three, three
    // skips from 0 would lead back to 0, so the pointer 1 checked after settle() proves that
    // exactly one counted.
    QTest::mouseClick(skip, Qt::LeftButton);
    skip->click();
    settle();

    const json state = disk_state();
    EXPECT_EQ(state["ptr"], 1);
    EXPECT_EQ(state["rr_next_general"], "bob");
    EXPECT_TRUE(panel.rotation_card()->flashing());
    EXPECT_THAT(panel.rotation_card()->chain_label()->text().toStdString(), ::testing::HasSubstr("<b>[🔵 Bob]</b>"));

    // After a success the button stays off for a short hold and comes back by itself. The next
    // click is then a new skip, from Bob to Cat.
    QTRY_VERIFY_WITH_TIMEOUT(skip->isEnabled(), 2000);
    skip->click();
    settle();
    EXPECT_EQ(disk_state()["ptr"], 2);
}

TEST_F(ActivityPanelTest, ResetAndSkipWaitForTheEngineOffTheWindowsThread)
{
    // The two cases build on each other: the reset takes the pointer from 1 to 0, and the skip
    // takes it from that 0 back to 1.
    write_state(R"({"ptr": 1})");
    ActivityPanel& panel = open();
    ScopedMessageBoxAnswerer yes([](QMessageBox& box) {
        box.button(QMessageBox::Yes)->click();
        return static_cast<int>(QMessageBox::Yes);
    });
    struct Case {
        QPushButton* button;
        int ptr_after;
    };
    for (const Case& c : {Case{panel.rotation_card()->reset_button(), 0}, Case{panel.rotation_card()->skip_button(), 1}}) {
        SCOPED_TRACE(c.button->text().toStdString());
        // The engine is saving: the click returns, and the button cannot be clicked again meanwhile.
        std::optional<FileLock> engine_saving(state_file_lock(paths::state_file(false)));
        // This thread holds the lock. If the change ran here too, the click would wait for a lock
        // that only the lines below release.
        c.button->click();
        EXPECT_FALSE(c.button->isEnabled());
        panel.refresh_now();
        EXPECT_FALSE(c.button->isEnabled()) << "a refresh keeps a running change's button disabled";
        c.button->click();
        // Gives the task time to reach the lock. One pending task afterwards means that the second
        // click started none.
        QTest::qWait(200);
        EXPECT_EQ(tasks::pending(), 1);
        // Read while the lock is still held, which a plain read of the file does not need. It is
        // compared only after the release.
        const std::int64_t ptr_before = disk_state()["ptr"].get<std::int64_t>();

        engine_saving.reset();
        settle();
        // The pointer still had its old value while the lock was held, so the change did wait and
        // did not write past the lock.
        EXPECT_NE(ptr_before, c.ptr_after);
        EXPECT_EQ(disk_state()["ptr"], c.ptr_after);
        QTRY_VERIFY_WITH_TIMEOUT(c.button->isEnabled(), 2000);
    }
}

TEST_F(ActivityPanelTest, FailedResetAndSkipAreShown)
{
    // A folder where the state file belongs: it cannot be replaced.
    fs::create_directories(paths::state_file(false));
    ActivityPanel& panel = open();
    std::vector<std::pair<QString, QString>> shown;
    ScopedMessageBoxAnswerer answerer([&](QMessageBox& box) {
        // The question before a reset is answered with Yes and not recorded, so `shown` holds the
        // error boxes alone.
        if (box.windowTitle() == QStringLiteral("Reset rotation")) {
            box.button(QMessageBox::Yes)->click();
            return static_cast<int>(QMessageBox::Yes);
        }
        shown.emplace_back(box.windowTitle(), box.text());
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        return static_cast<int>(QMessageBox::Ok);
    });

    QPushButton* skip = panel.rotation_card()->skip_button();
    // A state that cannot be read must not disable the buttons; the pool comes from the
    // configuration.
    ASSERT_TRUE(skip->isEnabled());
    skip->click();
    settle();
    // The hold after a click is for changes that went through. After a failure the user can try
    // again without waiting.
    EXPECT_TRUE(skip->isEnabled()) << "enabled again at once after a failure";
    panel.rotation_card()->reset_button()->click();
    settle();

    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, QStringLiteral("Error"));
    EXPECT_THAT(shown[0].second.toStdString(), StartsWith("Failed to skip rotation:\n"));
    // Longer than the fixed beginning, so some reason follows it. The wording depends on the
    // system and is not compared.
    EXPECT_GT(shown[0].second.size(), QStringLiteral("Failed to skip rotation:\n").size());
    EXPECT_EQ(shown[1].first, QStringLiteral("Error"));
    EXPECT_THAT(shown[1].second.toStdString(), StartsWith("Failed to reset rotation:\n"));
    EXPECT_FALSE(panel.rotation_card()->flashing());
}

// ---- construction -----------------------------------------------------------------------------

TEST_F(ActivityPanelTest, DefaultsReadTheDataDirectoryAndRefreshOnATimer)
{
    write_file(config_path(), team().dump());
    append(entry("m1", T0, "one@shop.test", "First"));
    // Without arguments the panel takes its configuration from the file written above.
    ActivityPanel panel;
    EXPECT_EQ(panel.config(), team());
    EXPECT_EQ(panel.limit(), 15);
    EXPECT_EQ(panel.limit_box()->currentText(), QStringLiteral("15"));
    EXPECT_TRUE(panel.refresh_timer()->isActive());
    EXPECT_EQ(panel.refresh_timer()->interval(), 2000);
    // The panel has not been shown and no event has run, so the first refresh took place in the
    // constructor.
    EXPECT_THAT(senders(panel), ElementsAre("one@shop.test"));

    ActivityPanel given(team());
    EXPECT_EQ(given.limit(), 15);
    EXPECT_EQ(given.refresh_timer()->interval(), 2000);

    // The timer does the refreshing.
    ActivityPanel quick(team(), 15, 20);
    // Appended after the panel was built and read the log, so only its 20 ms timer can bring in
    // the second row.
    append(entry("m2", T0 + 1, "two@shop.test", "Second"));
    QTRY_COMPARE_WITH_TIMEOUT(rows_of(quick).size(), size_t{2}, 2000);
}

// In the main window the log is first read once the panel is on the screen, not on its way
// there: until then the panel says "Loading…".
TEST_F(ActivityPanelTest, AFirstRefreshWhenShownWaitsForTheShow)
{
    append_many(3);
    ActivityPanel::Options options;
    options.cfg = team();
    options.refresh_ms = 0;
    options.first_refresh_when_shown = true;
    ActivityPanel panel(std::move(options));
    // Gives a refresh that was merely put off to the event loop the chance to run, so that one
    // which does not wait for the show is caught here.
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.subtitle()->text(), QStringLiteral("Loading…"));
    EXPECT_TRUE(rows_of(panel).empty());
    EXPECT_TRUE(panel.rotation_card()->chain_label()->text().isEmpty());

    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // Waits, because the first read may come a moment after the window is exposed.
    QTRY_COMPARE_WITH_TIMEOUT(rows_of(panel).size(), size_t{3}, 2000);
    EXPECT_THAT(senders(panel), ElementsAre("sender 2", "sender 1", "sender 0"));
    EXPECT_THAT(panel.subtitle()->text().toStdString(), StartsWith("Showing latest 3 activity items"));
    EXPECT_THAT(panel.rotation_card()->chain_label()->text().toStdString(), StartsWith("Order: "));
}

}  // namespace
}  // namespace sortwell::ui
