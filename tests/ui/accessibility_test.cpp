// What assistive technology and a keyboard get from the control panel: every interactive control
// of the main window's pages, the header, the activity column, the dialogs, the message boxes and
// the setup wizard is in the accessibility tree with a role, a name that is not a glyph, and a
// place in the Tab chain; Tab walks the main window in reading order, reaching every switch, and
// comes back to where it started; dialogs and the wizard are walked top to bottom; Escape closes
// a dialog and Enter presses its default button.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/scoped_env.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/activity_detail_dialog.h"
#include "ui/activity_panel.h"
#include "ui/clickable_activity_row.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/rotation_card.h"
#include "ui/schedule_dialog.h"
#include "ui/task_runner.h"
#include "ui/views/people_dialogs.h"
#include "ui/widgets/card.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/wizard/inbox_option_card.h"
#include "ui/wizard/inbox_selection_page.h"
#include "ui/wizard/team_setup_page.h"
#include "ui/wizard/wizard_page.h"
#include "ui/wizard/wizard_window.h"
#include "ui/wizard_fakes.h"

namespace sortwell::ui {
namespace {

using testing::ScopedEnv;
using testing::write_file;

// A live team with every kind of control on show: a person on a schedule, a filter rule with a
// phrase and an address, a single-person and a round-robin special rule, sticky lists with
// entries.
const char* const TEAM_CONFIG = R"({
  "shared_inbox": "office@firm.test",
  "dry_run": false,
  "move_to_allocated": true,
  "colour_code_original": true,
  "master_control": {"enabled": false, "days": ["mon", "tue", "wed", "thu", "fri"], "start": "09:00", "end": "18:00"},
  "extract_sticky": {"enabled": true, "only_if_sender_contains": ["@forms.test"], "only_if_subject_contains": [],
                     "ignore_domains": ["firm.test"]},
  "sticky_ignore": ["noreply@"],
  "people": {
    "amy": {"name": "Amy", "email": "amy@firm.test", "active": true, "availability": "active", "dot": "🔴",
            "auto_hours_enabled": true, "work_hours": {"days": ["mon", "tue", "wed", "thu", "fri"], "start": "00:00",
            "end": "23:59"}},
    "ben": {"name": "Ben", "email": "ben@firm.test", "active": true, "availability": "active", "dot": "🔵"},
    "cara": {"name": "Cara", "email": "cara@firm.test", "active": false, "availability": "off", "dot": "🟢"}
  },
  "rules": [
    {"type": "filter", "name": "News", "enabled": true, "phrases": ["unsubscribe"], "prefix": "",
     "forward_to": ["acc@firm.test"]},
    {"type": "special", "name": "Invoices", "enabled": true, "keywords": ["invoice"], "route_mode": "single",
     "target": "cara", "target_group": [], "special_only_members": []},
    {"type": "special", "name": "Big jobs", "enabled": true, "keywords": ["quote"], "route_mode": "round_robin",
     "target": "", "target_group": ["amy", "ben"], "special_only_members": ["ben"]},
    {"type": "sticky_thread", "enabled": true, "ttl_hours": 48},
    {"type": "round_robin"}
  ]
})";

const char* const LOG_ENTRY =
    R"({"ts": 1704448800, "message_id": "m1", "subject": "[AMY] Leaking tap", "matched_rule": "RR", "assignee": "amy",
        "display_sender": "Jo Customer <jo@home.test>", "dry_run": false})";

// ---- the check, written once -----------------------------------------------------------------

bool is_switch(const QWidget* w)
{
    return qobject_cast<const widgets::ToggleSwitch*>(w) || qobject_cast<const components::ToggleSwitch*>(w);
}

bool switch_checked(const QWidget* w)
{
    if (auto* s = qobject_cast<const widgets::ToggleSwitch*>(w)) return s->isChecked();
    if (auto* s = qobject_cast<const components::ToggleSwitch*>(w)) return s->isChecked();
    return false;
}

// The controls a user acts on; scroll bars are part of their area, not controls of the page.
bool is_interactive(const QWidget* w)
{
    if (qobject_cast<const QScrollBar*>(w)) return false;
    return is_switch(w) || qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractItemView*>(w) ||
           qobject_cast<const ClickableActivityRow*>(w) || qobject_cast<const InboxOptionCard*>(w);
}

// A name a listener can use: words, not a lone glyph ("i", "×", "🔴") or a glyph in front of
// the words ("♙  People").
bool meaningful_name(const QString& raw)
{
    const QString name = raw.trimmed();
    if (name.isEmpty()) return false;
    const QChar::Category first = name.at(0).category();
    if (first >= QChar::Symbol_Math && first <= QChar::Symbol_Other) return false;
    if (name.at(0).isSurrogate()) return false;
    int letters = 0;
    for (QChar c : name) letters += c.isLetter() ? 1 : 0;
    return letters >= 2;
}

// What a listener hears the control called: its name, or the label it is labelled by (on Linux
// a drop-down's name is the choice it shows, and its label comes through the relation).
QString heard_name(QAccessibleInterface* iface)
{
    const QString name = iface->text(QAccessible::Name);
    if (meaningful_name(name)) return name;
    for (const auto& [label, relation] : iface->relations(QAccessible::Label))
        if (label && meaningful_name(label->text(QAccessible::Name))) return label->text(QAccessible::Name);
    return name;
}

bool role_fits(const QWidget* w, QAccessible::Role role)
{
    using R = QAccessible;
    if (is_switch(w)) return role == R::CheckBox;
    if (qobject_cast<const ClickableActivityRow*>(w)) return role == R::ListItem;
    if (qobject_cast<const InboxOptionCard*>(w)) return role == R::RadioButton || role == R::ListItem;
    if (qobject_cast<const QAbstractButton*>(w))
        return role == R::Button || role == R::CheckBox || role == R::RadioButton || role == R::ListItem ||
               role == R::PageTab;
    if (qobject_cast<const QLineEdit*>(w)) return role == R::EditableText;
    if (qobject_cast<const QComboBox*>(w)) return role == R::ComboBox;
    if (qobject_cast<const QAbstractItemView*>(w)) return role == R::List || role == R::Table || role == R::Tree;
    return false;
}

QString describe(const QWidget* w, QAccessibleInterface* iface)
{
    return QStringLiteral("%1 \"%2\" (%3)")
        .arg(QString::fromLatin1(w->metaObject()->className()), heard_name(iface), w->objectName());
}

struct AuditResult {
    int controls = 0;
    int passing = 0;
    QStringList problems;
};

void audit_control(QWidget* w, QAccessibleInterface* iface, AuditResult& out)
{
    QStringList wrong;
    const QAccessible::State state = iface->state();
    if (!role_fits(w, iface->role()))
        wrong << QStringLiteral("role %1").arg(QString::fromLatin1(qAccessibleRoleString(iface->role())));
    if (!meaningful_name(heard_name(iface))) wrong << QStringLiteral("no name");
    if (!state.focusable || !(w->focusPolicy() & Qt::TabFocus)) wrong << QStringLiteral("not reachable by Tab");
    if (is_switch(w) && (!state.checkable || bool(state.checked) != switch_checked(w)))
        wrong << QStringLiteral("on/off state not announced");
    ++out.controls;
    if (wrong.isEmpty()) ++out.passing;
    else out.problems << describe(w, iface) + QStringLiteral(": ") + wrong.join(QStringLiteral(", "));
}

void walk(QAccessibleInterface* iface, AuditResult& out, std::set<const QWidget*>& seen)
{
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (!child || child->state().invisible) continue;
        auto* w = qobject_cast<QWidget*>(child->object());
        if (w && !w->isVisible()) continue;
        if (w && is_interactive(w) && seen.insert(w).second) audit_control(w, child, out);
        walk(child, out, seen);
    }
}

// Walks the accessibility tree of `root`; every visible interactive control must be in it with
// a fitting role, a name and a place in the Tab chain.
AuditResult audit(QWidget* root)
{
    AuditResult out;
    std::set<const QWidget*> seen;
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(root);
    if (!top) {
        out.problems << QStringLiteral("no accessibility tree");
        return out;
    }
    walk(top, out, seen);
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->window() != root->window() || !is_interactive(w) || seen.count(w)) continue;
        ++out.controls;
        out.problems << QStringLiteral("%1 (%2): missing from the accessibility tree")
                            .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
    }
    return out;
}

// ---- the keyboard ----------------------------------------------------------------------------

// Presses Tab (or Shift+Tab) from `start` until the focus comes back to it; what got the focus,
// in order. More than `limit` steps, or a widget reached twice before that, is a trap.
// With `focus_shows`, each stop must look different while it has the focus.
std::vector<QWidget*> tab_walk(QWidget* start, bool forward = true, bool focus_shows = false, int limit = 600)
{
    start->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> out{QApplication::focusWidget()};
    for (int i = 0; i < limit; ++i) {
        QWidget* from = QApplication::focusWidget();
        if (!from) break;
        const QImage focused = focus_shows ? from->grab().toImage() : QImage();
        QTest::keyClick(from, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        QWidget* now = QApplication::focusWidget();
        if (focus_shows && now != from) {
            EXPECT_NE(from->grab().toImage(), focused)
                << from->metaObject()->className() << " " << from->objectName().toStdString() << " \""
                << from->accessibleName().toStdString() << "\" shows no focus";
        }
        if (!now || now == out.front()) return out;
        // A label's links take the focus in turn inside the label.
        if (now == from) continue;
        if (std::find(out.begin(), out.end(), now) != out.end()) {
            ADD_FAILURE() << "the focus went round without coming back to the start, at "
                          << now->objectName().toStdString();
            return out;
        }
        out.push_back(now);
    }
    ADD_FAILURE() << "Tab never came back to where it started";
    return out;
}

QRect global_rect(const QWidget* w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// `b` comes after `a` when read line by line: it starts below `a`, or on the same line to its
// right.
bool reads_after(const QWidget* a, const QWidget* b)
{
    const QRect ra = global_rect(a), rb = global_rect(b);
    const bool same_line = rb.top() < ra.bottom() && ra.top() < rb.bottom();
    return same_line ? rb.left() > ra.left() : rb.top() >= ra.top();
}

std::string name_of(const QWidget* w)
{
    const QString name = w->objectName().isEmpty() ? w->accessibleName() : w->objectName();
    return (QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + name).toStdString();
}

// Consecutive stops inside one card (or one dialog) follow its lines.
void expect_reading_order(const std::vector<QWidget*>& walk, const std::function<QWidget*(QWidget*)>& group_of)
{
    for (std::size_t i = 1; i < walk.size(); ++i) {
        QWidget* group = group_of(walk[i]);
        if (!group || group != group_of(walk[i - 1])) continue;
        EXPECT_TRUE(reads_after(walk[i - 1], walk[i]))
            << name_of(walk[i]) << " is reached after " << name_of(walk[i - 1]) << " but reads before it";
    }
}

QWidget* card_of(QWidget* w)
{
    for (QWidget* p = w; p; p = p->parentWidget())
        if (qobject_cast<Card*>(p) || qobject_cast<QDialog*>(p)) return p;
    return nullptr;
}

bool contains(const std::vector<QWidget*>& walk, const QWidget* w)
{
    return std::find(walk.begin(), walk.end(), w) != walk.end();
}

std::ptrdiff_t position(const std::vector<QWidget*>& walk, const QWidget* w)
{
    return std::find(walk.begin(), walk.end(), w) - walk.begin();
}

// ---- the windows -----------------------------------------------------------------------------

// Shows `w` and makes it the active window, as a click on it would: the offscreen platform leaves
// a dialog shown over an active main window inactive.
void activate(QWidget* w)
{
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    w->activateWindow();
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitFor([w] { return QApplication::activeWindow() == w; }, 5000));
}

class AccessibilityTest : public testing::DataDirTest {
protected:
    void SetUp() override
    {
        write_file(config_path(), TEAM_CONFIG);
        std::filesystem::create_directories(paths::routing_log().parent_path());
        // One line, as the engine writes it.
        std::ofstream(paths::routing_log()) << ojson::parse(LOG_ENTRY).dump() << '\n';
    }

    void TearDown() override
    {
        window_.reset();
        (void)QTest::qWaitFor([] { return tasks::pending() == 0; }, 10000);
        test::flush_deferred_deletes();
    }

    MainWindow& open_window()
    {
        window_ = std::make_unique<MainWindow>(MainWindow::Services{});
        // The size it opens at on a large screen; the offscreen one is small.
        window_->resize(1960, 1100);
        activate(window_.get());
        return *window_;
    }

    // Audits `root` and counts it in the totals.
    void check(const QString& what, QWidget* root)
    {
        SCOPED_TRACE(what.toStdString());
        QCoreApplication::processEvents();
        const AuditResult r = audit(root);
        controls_ += r.controls;
        passing_ += r.passing;
        std::cout << "[ a11y    ] " << what.toStdString() << ": " << r.passing << " of " << r.controls
                  << " controls pass\n";
        EXPECT_GT(r.controls, 0) << "nothing to act on was found";
        for (const QString& p : r.problems) ADD_FAILURE() << p.toStdString();
    }

    // Audits the next message box the code shows, then answers it with `answer`.
    std::function<int(QMessageBox&)> audit_box(const QString& what, QMessageBox::StandardButton answer, int* seen)
    {
        return [this, what, answer, seen](QMessageBox& box) {
            box.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
            check(what, &box);
            ++*seen;
            box.hide();
            if (QAbstractButton* b = box.button(answer)) b->click();
            return static_cast<int>(answer);
        };
    }

    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1")};
    std::unique_ptr<MainWindow> window_;
    int controls_ = 0;
    int passing_ = 0;
};

template <class W>
W* child(QWidget* root, const char* name)
{
    auto* w = root->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

TEST_F(AccessibilityTest, EveryControlHasARoleANameAndAPlaceInTheTabChain)
{
    MainWindow& window = open_window();

    // The six pages, with the header, the sidebar and the activity column around them.
    for (const QString& page : MainWindow::view_names()) {
        window.render_view(page);
        check(QStringLiteral("main window, %1 page").arg(page), &window);
    }
    // The round-robin details of a special rule.
    window.render_view(QStringLiteral("Special"));
    if (auto* rules = child<QListWidget>(&window, "ruleList")) rules->setCurrentRow(1);
    check(QStringLiteral("main window, Special page, round-robin rule"), &window);

    // Dialogs.
    {
        ScheduleDialog dialog(window.cfg(), &window);
        dialog.show();
        check(QStringLiteral("Edit schedule dialog"), &dialog);
    }
    const auto refuse = [](const std::function<void(ojson&)>&) { return false; };
    const ojson& people = window.cfg()["people"];
    {
        HoursDialog dialog("amy", people["amy"], refuse, &window);
        dialog.show();
        check(QStringLiteral("Work hours dialog"), &dialog);
    }
    {
        AddPersonDialog dialog(window.cfg(), refuse, &window);
        dialog.show();
        check(QStringLiteral("Add person dialog"), &dialog);
    }
    {
        ChooseIconDialog dialog(window.cfg(), "amy", refuse, &window);
        dialog.show();
        check(QStringLiteral("Choose icon dialog"), &dialog);
    }
    {
        ActivityDetailDialog dialog(window.cfg(), ojson::parse(LOG_ENTRY), &window);
        dialog.show();
        check(QStringLiteral("Activity detail dialog"), &dialog);
    }

    // Message boxes, as the pages show them.
    int boxes = 0;
    {
        ScopedMessageBoxAnswerer answer(audit_box(QStringLiteral("Reset rotation box"), QMessageBox::No, &boxes));
        window.activity_panel()->rotation_card()->reset_button()->click();
    }
    window.render_view(QStringLiteral("People"));
    {
        ScopedMessageBoxAnswerer answer(audit_box(QStringLiteral("Delete user box"), QMessageBox::No, &boxes));
        if (auto* remove = child<QPushButton>(&window, "deleteButton")) remove->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return boxes == 2; }, 5000));
    }
    window.render_view(QStringLiteral("Filter"));
    {
        ScopedMessageBoxAnswerer answer(audit_box(QStringLiteral("Delete rule box"), QMessageBox::No, &boxes));
        if (auto* remove = child<QPushButton>(&window, "deleteRuleButton")) remove->click();
    }
    EXPECT_EQ(boxes, 3);

    // The setup wizard, page by page, and its warning box.
    auto fake = std::make_shared<test::FakeWizardServices>();
    WizardWindow wizard(fake);
    wizard.show();
    auto* stack = wizard.findChild<QStackedWidget*>();
    ASSERT_NE(stack, nullptr);
    for (int i = 0; i < WizardWindow::PAGE_COUNT; ++i) {
        stack->setCurrentIndex(i);
        wizard.page(i)->on_enter();
        if (auto* team = qobject_cast<TeamSetupPage*>(wizard.page(i))) {
            team->name_input()->setText(QStringLiteral("Sam Green"));
            team->email_input()->setText(QStringLiteral("sam@firm.test"));
            team->add_button()->click();
        }
        check(QStringLiteral("wizard, step %1 (%2)").arg(i + 1).arg(wizard.page(i)->title()), &wizard);
    }
    stack->setCurrentIndex(1);
    {
        ScopedMessageBoxAnswerer answer(audit_box(QStringLiteral("wizard warning box"), QMessageBox::Ok, &boxes));
        wizard.next();
    }
    EXPECT_EQ(boxes, 4);
    {
        WizardContext context;
        fake->mailboxes = {{"Your inbox", "owner@firm.test", "Your main mailbox"},
                           {"Shared inbox", "office@firm.test", "Shared team mailbox"}};
        context.services = fake;
        context.access_token = "token";
        InboxSelectionPage page(context);
        page.show();
        page.on_enter();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 10000));
        check(QStringLiteral("wizard, inbox choices"), &page);
    }

    std::cout << "[ a11y    ] all windows: " << passing_ << " of " << controls_ << " controls pass\n";
}

// What a listener hears for the sidebar, an activity entry and the people's cards.
TEST_F(AccessibilityTest, TheSidebarIsAListOfPagesEntriesAreListItemsAndCardsAreGroups)
{
    MainWindow& window = open_window();
    window.render_view(QStringLiteral("People"));
    test::flush_deferred_deletes();

    // The sidebar: a list whose items are the pages by name, the glyph left out; the page shown
    // is the selected one.
    QPushButton* people = window.nav_buttons().at(QStringLiteral("People"));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(people->parentWidget());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    QStringList heard;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* item = list->child(i);
        if (!item || item->role() != QAccessible::ListItem) continue;
        heard << item->text(QAccessible::Name);
        EXPECT_EQ(bool(item->state().selected), item->object() == people) << item->text(QAccessible::Name).toStdString();
    }
    EXPECT_EQ(heard, MainWindow::view_names());

    // An activity entry: a list item read as sender, person, subject.
    window.activity_panel()->refresh_now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.findChildren<ClickableActivityRow*>().isEmpty(); }, 10000));
    QAccessibleInterface* entry =
        QAccessible::queryAccessibleInterface(window.findChildren<ClickableActivityRow*>().front());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->role(), QAccessible::ListItem);
    const QString name = entry->text(QAccessible::Name);
    const qsizetype sender = name.indexOf(QStringLiteral("Jo Customer"));
    const qsizetype person = name.indexOf(QStringLiteral("Amy"));
    const qsizetype subject = name.indexOf(QStringLiteral("Leaking tap"));
    EXPECT_TRUE(sender == 0 && sender < person && person < subject) << name.toStdString();

    // The People page: one group per person, named after the person.
    QStringList groups;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->objectName().startsWith(QStringLiteral("personCard:"))) continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        if (iface && iface->role() == QAccessible::Grouping) groups << iface->text(QAccessible::Name);
    }
    groups.sort();
    EXPECT_EQ(groups, (QStringList{"Amy", "Ben", "Cara"}));
}

TEST_F(AccessibilityTest, TabWalksTheMainWindowInReadingOrderAndReachesEverySwitch)
{
    MainWindow& window = open_window();
    const std::vector<QWidget*> header = {window.start_button(), window.stop_button(),    window.test_mode_toggle(),
                                          window.move_toggle(),  window.prefix_toggle(), window.schedule_toggle(),
                                          window.edit_schedule_button()};
    QWidget* content = window.findChild<QWidget*>(QStringLiteral("viewContainer"));
    ASSERT_NE(content, nullptr);

    for (const QString& page : MainWindow::view_names()) {
        SCOPED_TRACE(page.toStdString());
        // The page is chosen from the keyboard, and the walk starts on its sidebar entry.
        QPushButton* nav = window.nav_buttons().at(page);
        nav->setFocus(Qt::TabFocusReason);
        QTest::keyClick(nav, Qt::Key_Space);
        ASSERT_EQ(window.current_view(), page);
        test::flush_deferred_deletes();
        QCoreApplication::processEvents();

        const std::vector<QWidget*> walk = tab_walk(nav, true, true);
        for (QWidget* w : header) EXPECT_TRUE(contains(walk, w)) << name_of(w) << " is never reached";
        for (std::size_t i = 1; i < header.size(); ++i)
            EXPECT_LT(position(walk, header[i - 1]), position(walk, header[i])) << name_of(header[i]);

        // Every switch of the page is reached, after the header and before the activity column.
        int switches = 0;
        for (QWidget* w : content->findChildren<QWidget*>()) {
            if (!is_switch(w) || !w->isVisible() || !w->isEnabled()) continue;
            ++switches;
            EXPECT_TRUE(contains(walk, w)) << name_of(w) << " is never reached";
            EXPECT_GT(position(walk, w), position(walk, window.edit_schedule_button())) << name_of(w);
            EXPECT_LT(position(walk, w), position(walk, window.activity_panel()->search_field())) << name_of(w);
        }
        if (page != QLatin1String("Account")) {
            EXPECT_GT(switches, 0);
        }

        // Inside each card the stops follow its lines.
        expect_reading_order(walk, card_of);

        // Shift+Tab walks the same stops backwards.
        std::vector<QWidget*> back = tab_walk(nav, false);
        ASSERT_EQ(back.size(), walk.size());
        EXPECT_TRUE(std::equal(walk.begin() + 1, walk.end(), back.rbegin(), back.rend() - 1));
    }
}

TEST_F(AccessibilityTest, DialogsAndTheWizardAreWalkedTopToBottomAndEscapeClosesDialogs)
{
    MainWindow& window = open_window();
    const auto refuse = [](const std::function<void(ojson&)>&) { return false; };
    const ojson& people = window.cfg()["people"];

    struct Row {
        const char* name;
        std::function<QDialog*()> open;
        const char* default_button;  // what Enter presses; null: none
    };
    const Row rows[] = {
        {"Edit schedule", [&] { return new ScheduleDialog(window.cfg(), &window); }, "scheduleSave"},
        {"Work hours", [&] { return new HoursDialog("amy", people["amy"], refuse, &window); }, "workHoursSave"},
        {"Add person", [&] { return new AddPersonDialog(window.cfg(), refuse, &window); }, "addPersonSave"},
        {"Choose icon", [&] { return new ChooseIconDialog(window.cfg(), "amy", refuse, &window); }, nullptr},
        {"Activity detail", [&] { return new ActivityDetailDialog(window.cfg(), ojson::parse(LOG_ENTRY), &window); },
         "detailClose"},
    };
    // Opens the dialog of `row` with the focus on its first Tab stop; that stop.
    const auto open_dialog = [](const Row& row, std::unique_ptr<QDialog>& dialog) -> QWidget* {
        dialog.reset(row.open());
        activate(dialog.get());
        QWidget* first = dialog->nextInFocusChain();
        while (first != dialog.get() && !(first->focusPolicy() & Qt::TabFocus && first->isVisible()))
            first = first->nextInFocusChain();
        first->setFocus(Qt::TabFocusReason);
        return first;
    };
    // Boxes a refused save shows are answered.
    ScopedMessageBoxAnswerer ok([](QMessageBox&) { return static_cast<int>(QMessageBox::Ok); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<QDialog> dialog;
        QWidget* first = open_dialog(row, dialog);
        const std::vector<QWidget*> walk = tab_walk(first, true, true);
        EXPECT_FALSE(walk.empty());
        for (QWidget* w : walk) EXPECT_TRUE(dialog->isAncestorOf(w)) << name_of(w) << " is outside the dialog";
        expect_reading_order(walk, [&](QWidget* w) -> QWidget* { return dialog->isAncestorOf(w) ? dialog.get() : nullptr; });

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_FALSE(dialog->isVisible()) << "Escape closes the dialog";
        EXPECT_EQ(dialog->result(), QDialog::Rejected);

        if (!row.default_button) continue;
        first = open_dialog(row, dialog);
        auto* button = child<QPushButton>(dialog.get(), row.default_button);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isDefault());
        int pressed = 0;
        QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
        QTest::keyClick(first, Qt::Key_Return);
        EXPECT_EQ(pressed, 1) << "Enter presses the default button";
    }

    // Message boxes: Escape gives the answer that changes nothing.
    struct BoxRow {
        const char* name;
        std::function<void(QMessageBox&)> buttons;
        QMessageBox::ButtonRole escape_answer;
    };
    const BoxRow boxes[] = {
        {"a question",
         [](QMessageBox& box) {
             box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
             box.setDefaultButton(QMessageBox::No);
         },
         QMessageBox::NoRole},
        {"the stop-routing confirmation",
         [](QMessageBox& box) {
             box.addButton(QStringLiteral("Stop Routing and Close"), QMessageBox::DestructiveRole);
             box.setDefaultButton(box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole));
         },
         QMessageBox::RejectRole},
        {"a notice", [](QMessageBox& box) { box.setStandardButtons(QMessageBox::Ok); }, QMessageBox::AcceptRole},
    };
    for (const BoxRow& row : boxes) {
        SCOPED_TRACE(row.name);
        auto box = message_box::create(&window, QStringLiteral("Title"), QStringLiteral("Text"), QMessageBox::Warning);
        row.buttons(*box);
        activate(box.get());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_FALSE(box->isVisible());
        ASSERT_NE(box->clickedButton(), nullptr);
        EXPECT_EQ(box->buttonRole(box->clickedButton()), row.escape_answer);
    }

    auto fake = std::make_shared<test::FakeWizardServices>();
    WizardWindow wizard(fake);
    activate(&wizard);
    auto* stack = wizard.findChild<QStackedWidget*>();
    ASSERT_NE(stack, nullptr);
    for (int i = 0; i < WizardWindow::PAGE_COUNT; ++i) {
        SCOPED_TRACE(wizard.page(i)->title().toStdString());
        stack->setCurrentIndex(i);
        wizard.page(i)->on_enter();
        if (auto* team = qobject_cast<TeamSetupPage*>(wizard.page(i)); team && team->email_input()->text().isEmpty()) {
            team->name_input()->setText(QStringLiteral("Sam Green"));
            team->email_input()->setText(QStringLiteral("sam@firm.test"));
            team->add_button()->click();
        }
        QCoreApplication::processEvents();
        QWidget* start = wizard.back_button()->isEnabled() ? static_cast<QWidget*>(wizard.back_button())
                                                           : static_cast<QWidget*>(wizard.next_button());
        if (i == WizardWindow::PAGE_COUNT - 1) start = wizard.finish_button();
        const std::vector<QWidget*> walk = tab_walk(start, true, true);
        // Everything the page offers is reached, in its lines, before the navigation row.
        for (QWidget* w : wizard.page(i)->findChildren<QWidget*>()) {
            if (!is_interactive(w) || !w->isVisible() || !w->isEnabled()) continue;
            EXPECT_TRUE(contains(walk, w)) << name_of(w) << " is never reached";
        }
        std::vector<QWidget*> on_page;
        for (QWidget* w : walk)
            if (wizard.page(i)->isAncestorOf(w)) on_page.push_back(w);
        expect_reading_order(on_page, [&](QWidget*) -> QWidget* { return wizard.page(i); });
    }
}

}  // namespace
}  // namespace sortwell::ui
