// sortwell-page-timing: opens the real main window (offscreen unless QT_QPA_PLATFORM says
// otherwise) over a data directory and measures, for each settings page of its table:
//   - first shown: from render_view until the page has painted;
//   - a clock refresh with nothing changed: its time and the widgets it created;
//   - the page's own actions (for People: a state click until saved and shown);
//   - the idle window's CPU with the page shown against an empty page.
//
//   sortwell-page-timing [--make-fixture DIR | --make-big-fixture DIR] [--seconds N] [--page NAME]
//                        [--fixture-only] [--wakeups]
//
// The data directory is SORTWELL_DATA_DIR, or DIR when --make-fixture writes one there: 50
// people (20 with working hours), 5 special rules, one a round robin over all 50;
// --make-big-fixture adds 50 filter rules of 20 phrases and extraction and exclusion lists of
// 500 entries each; with --fixture-only the program ends once it is written. The Sticky page
// is also opened once the state files hold 100,000 sticky owners (written, then removed).
// Nothing routes and no router lock is claimed. --wakeups lists, after each idle measurement,
// the events that woke the window (timers, queued calls, layouts, style changes, paints) by
// receiver.
//
// The window has the main window's default size, whatever the screen. A measurement that
// cannot be made (a control missing, an action not saved and shown within the time limit)
// prints "could not run: <why>" instead of a figure, and the program then ends with status 1.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

#include "control_panel/backend.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "ui/main_window.h"
#include "ui/views/options_view.h"
#include "ui/views/people_view.h"
#include "ui/views/rule_list_page.h"
#include "ui/views/sticky_view.h"
#include "ui/widgets/chip_editor.h"
#include "ui/widgets/list_editor.h"
#include "ui/widgets/toggle_switch.h"

namespace fs = std::filesystem;
using sortwell::ojson;
using sortwell::ui::MainWindow;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// How long one action may take before its measurement counts as not made.
constexpr int ACTION_LIMIT_MS = 5000;

// Processes events until `done` or `timeout_ms`; false on time-out.
bool wait_for(const std::function<bool()>& done, int timeout_ms = ACTION_LIMIT_MS)
{
    const auto start = Clock::now();
    while (!done()) {
        if (ms_since(start) > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// What woke the idle window: the events that mean work (timers, layouts, style changes,
// paints), counted by type and receiver, for --wakeups.
class WakeupCount : public QObject {
public:
    WakeupCount() { QCoreApplication::instance()->installEventFilter(this); }
    ~WakeupCount() override { QCoreApplication::instance()->removeEventFilter(this); }

    void print(const char* title) const
    {
        std::vector<std::pair<int, std::string>> rows;
        for (const auto& [key, n] : counts_) rows.emplace_back(n, key);
        std::sort(rows.rbegin(), rows.rend());
        std::printf("    what woke the window %s (events, by type and receiver):\n", title);
        if (rows.empty()) std::printf("      nothing\n");
        for (std::size_t i = 0; i < rows.size() && i < 12; ++i)
            std::printf("      %5d  %s\n", rows[i].first, rows[i].second.c_str());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const char* type = nullptr;
        switch (event->type()) {
        case QEvent::Timer: type = "timer"; break;
        case QEvent::MetaCall: type = "queued call"; break;
        case QEvent::LayoutRequest: type = "layout"; break;
        case QEvent::StyleChange: type = "style change"; break;
        case QEvent::Paint: type = "paint"; break;
        case QEvent::Resize: type = "resize"; break;
        default: break;
        }
        if (type) {
            std::string key = std::string(type) + "  " + watched->metaObject()->className();
            if (!watched->objectName().isEmpty()) key += "#" + watched->objectName().toStdString();
            ++counts_[key];
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::map<std::string, int> counts_;
};

bool show_wakeups = false;

// Runs the event loop untouched for `seconds`; the share of one core it used.
double idle_share(double seconds, const char* title)
{
    std::optional<WakeupCount> wakeups;
    if (show_wakeups) wakeups.emplace();
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double share = (cpu_seconds() - cpu_before) / wall;
    if (wakeups) wakeups->print(title);
    return share;
}

std::set<QWidget*> all_widgets()
{
    const QWidgetList list = QApplication::allWidgets();
    return {list.begin(), list.end()};
}

// The page on show: the first widget of the window's view container.
QWidget* current_page(MainWindow& window)
{
    auto* container = window.findChild<QWidget*>(QStringLiteral("viewContainer"));
    QLayoutItem* item = container && container->layout() ? container->layout()->itemAt(0) : nullptr;
    return item ? item->widget() : nullptr;
}

// Notes the first paint of a widget or any of its children.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* root) { install(root); }
    bool painted() const { return painted_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) painted_ = true;
        return QObject::eventFilter(watched, event);
    }

private:
    void install(QWidget* w)
    {
        w->installEventFilter(this);
        for (QWidget* child : w->findChildren<QWidget*>()) child->installEventFilter(this);
    }
    bool painted_ = false;
};

// --- reporting -------------------------------------------------------------------------------

// How many measurements could not be made; the exit status says whether there were any.
int not_run = 0;

void could_not_run(const char* what, const std::string& why)
{
    ++not_run;
    std::printf("  %s: could not run: %s\n", what, why.c_str());
}

std::string time_limit_text(const std::string& what)
{
    return what + " within " + std::to_string(ACTION_LIMIT_MS / 1000) + " s";
}

// The median and worst of the times, or the reason there are none.
void report_times(const char* what, std::vector<double> times, const char* goal, const std::string& failure = {})
{
    if (!failure.empty()) return could_not_run(what, failure);
    if (times.empty()) return could_not_run(what, "nothing was measured");
    std::sort(times.begin(), times.end());
    std::printf("  %s: median %.1f ms, worst %.1f ms over %zu (goal %s)\n", what, times[times.size() / 2],
                times.back(), times.size(), goal);
}

// --- the table of pages and their actions ---------------------------------------------------

struct PageAction {
    const char* name;
    // Runs the action on the page on show and prints what it measured.
    std::function<void(MainWindow&)> run;
};

struct PageCase {
    QString page;
    std::vector<PageAction> actions;
    int first_shown_goal_ms = 300;
};

// People: a click on the first active person's "Available" until the file holds it and the
// card shows it, then back to "Active".
void people_state_click(MainWindow& window)
{
    QWidget* page = current_page(window);
    QWidget* group = page ? page->findChild<QWidget*>(QStringLiteral("peopleGroup:active")) : nullptr;
    QWidget* card = nullptr;
    if (group)
        for (QWidget* w : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->objectName().startsWith(QStringLiteral("personCard:"))) card = w;
    if (!card) return could_not_run("state click", "no active person to click");
    const QString card_name = card->objectName();
    const std::string id = card_name.section(QLatin1Char(':'), 1).toStdString();
    // Back and forth a few times: one click can meet a slow disk.
    std::map<std::string, std::vector<double>> timings;
    std::string failure;
    for (int round = 0; round < 5 && failure.empty(); ++round) {
        for (const char* state : {"available", "active"}) {
            auto button_of = [&]() -> QAbstractButton* {
                QWidget* c = current_page(window)->findChild<QWidget*>(card_name);
                return c ? c->findChild<QAbstractButton*>(QStringLiteral("stateButton:") + QLatin1String(state)) : nullptr;
            };
            QAbstractButton* button = button_of();
            if (!button) {
                failure = "the card has no \"" + std::string(state) + "\" button";
                break;
            }
            const auto start = Clock::now();
            button->click();
            // Saved, and the card with its new state placed and on show (it may have moved to
            // a group below the visible part of the page, where nothing paints).
            const bool done = wait_for([&] {
                QAbstractButton* b = button_of();
                if (!b || !b->isChecked() || !b->isVisible()) return false;
                const ojson stored = sortwell::backend::load_config();
                return sortwell::str_member(stored["people"][id], "availability") == state;
            });
            if (!done) {
                failure = time_limit_text("the click to " + std::string(state) + " was not saved and shown");
                break;
            }
            timings[state].push_back(ms_since(start));
        }
    }
    for (const char* state : {"active", "available"}) {
        const std::string what = "state click to " + std::string(state) + " until saved and shown";
        report_times(what.c_str(), timings[state], "< 200 ms", failure);
    }
}

// The stored list of one filter rule's phrases.
std::size_t stored_phrase_count(std::size_t row)
{
    const ojson doc = sortwell::backend::load_config();
    std::size_t n = 0;
    for (const auto& r : doc["rules"])
        if (r.value("type", "") == "filter" && n++ == row) return r.contains("phrases") ? r["phrases"].size() : 0;
    return 0;
}

// Filter: selecting another rule until its details show; adding a phrase until saved and shown.
void filter_actions(MainWindow& window)
{
    auto list = [&] { return current_page(window)->findChild<QListWidget*>(QStringLiteral("ruleList")); };
    if (!list() || list()->count() == 0) {
        could_not_run("selecting a rule until its details show", "the page lists no rules");
        could_not_run("adding a phrase until saved and shown", "the page lists no rules");
        return;
    }
    std::vector<double> select_times;
    std::string failure;
    for (int i = 1; i <= 10 && failure.empty(); ++i) {
        const int row = (i * 7) % list()->count();
        const QString name = list()->item(row)->text().section(QLatin1Char('.'), 1).section(QLatin1Char('|'), 0, 0).trimmed();
        const auto start = Clock::now();
        list()->setCurrentRow(row);
        if (!wait_for([&] {
                auto* edit = current_page(window)->findChild<QLineEdit*>(QStringLiteral("ruleNameEdit"));
                return edit && edit->isVisible() && edit->text() == name;
            }))
            failure = time_limit_text("the details of rule " + std::to_string(row + 1) + " did not show");
        else select_times.push_back(ms_since(start));
    }
    report_times("selecting a rule until its details show", select_times, "< 50 ms", failure);

    std::vector<double> add_times;
    failure.clear();
    for (int i = 0; i < 10 && failure.empty(); ++i) {
        const auto row = static_cast<std::size_t>(list()->currentRow());
        const std::size_t before = stored_phrase_count(row);
        auto* editor = current_page(window)->findChild<sortwell::ui::ChipEditor*>(QStringLiteral("phraseEditor"));
        if (!editor || !editor->input()->isVisible()) {
            failure = "the selected rule shows no phrase input";
            break;
        }
        const QString phrase = QStringLiteral("timing phrase %1").arg(i);
        const auto start = Clock::now();
        editor->input()->setText(phrase);
        QMetaObject::invokeMethod(editor->input(), "returnPressed");
        if (!wait_for([&] {
                auto* e = current_page(window)->findChild<sortwell::ui::ChipEditor*>(QStringLiteral("phraseEditor"));
                return e && e->items().contains(phrase) && stored_phrase_count(row) == before + 1;
            }))
            failure = time_limit_text("the phrase was not saved and shown");
        else add_times.push_back(ms_since(start));
    }
    report_times("adding a phrase until saved and shown", add_times, "< 100 ms", failure);
}

// Sticky: adding one exclusion and removing one, until saved and shown.
void sticky_actions(MainWindow& window)
{
    auto editor = [&] { return current_page(window)->findChild<sortwell::ui::ListEditor*>(QStringLiteral("stickyExclusions")); };
    auto stored_count = [] {
        const ojson doc = sortwell::backend::load_config();
        return doc.contains("sticky_ignore") ? doc["sticky_ignore"].size() : std::size_t{0};
    };
    std::vector<double> add_times, remove_times;
    std::string add_failure, remove_failure;
    if (!editor() || !editor()->input()->isVisible()) add_failure = remove_failure = "the page shows no exclusion input";
    for (int i = 0; i < 10 && add_failure.empty() && remove_failure.empty(); ++i) {
        const std::size_t before = stored_count();
        const QString entry = QStringLiteral("timing%1@example.com").arg(i);
        const auto start = Clock::now();
        editor()->input()->setText(entry);
        QMetaObject::invokeMethod(editor()->input(), "returnPressed");
        if (!wait_for([&] { return editor()->items().contains(entry) && stored_count() == before + 1; })) {
            add_failure = time_limit_text("the exclusion was not saved and shown");
            remove_failure = "no exclusion was added to remove";
            break;
        }
        add_times.push_back(ms_since(start));

        const int row = editor()->shown_items().size() / 2;
        const QRect where = editor()->remove_rect(row);
        if (!where.isValid()) {
            remove_failure = "the list shows no remove button for its middle entry";
            break;
        }
        const auto start_remove = Clock::now();
        QMouseEvent press(QEvent::MouseButtonPress, where.center(), editor()->pills()->viewport()->mapToGlobal(where.center()),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, where.center(),
                            editor()->pills()->viewport()->mapToGlobal(where.center()), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(editor()->pills()->viewport(), &press);
        QCoreApplication::sendEvent(editor()->pills()->viewport(), &release);
        if (!wait_for([&] { return stored_count() == before; })) {
            remove_failure = time_limit_text("the removal was not saved");
            break;
        }
        remove_times.push_back(ms_since(start_remove));
    }
    report_times("adding one exclusion until saved and shown", add_times, "< 50 ms", add_failure);
    report_times("removing one exclusion until saved", remove_times, "< 50 ms", remove_failure);
}

// Options: a switch until saved and the page built again with the new value.
void options_actions(MainWindow& window)
{
    std::vector<double> times;
    std::string failure;
    for (int i = 0; i < 10 && failure.empty(); ++i) {
        auto* before = qobject_cast<sortwell::ui::OptionsView*>(current_page(window));
        auto* toggle = before ? before->option_switch("routing_header_enabled") : nullptr;
        if (!toggle) {
            failure = "the page has no \"routing_header_enabled\" switch";
            break;
        }
        const bool want = !toggle->isChecked();
        const auto start = Clock::now();
        emit toggle->toggled(want);
        if (!wait_for([&] {
                auto* now = qobject_cast<sortwell::ui::OptionsView*>(current_page(window));
                return now && now != before && now->option_switch("routing_header_enabled")->isChecked() == want;
            }))
            failure = time_limit_text("the switch was not saved and the page rebuilt");
        else times.push_back(ms_since(start));
    }
    report_times("a switch until saved and the page rebuilt", times, "< 30 ms", failure);
}

// Sticky's first show again once the engine's state holds 100,000 sticky owners: the page never
// reads the state, so it must cost the same.
void sticky_with_big_state(MainWindow& window)
{
    sortwell::json state = sortwell::json::object();
    sortwell::json sticky = sortwell::json::object();
    for (int i = 0; i < 100000; ++i)
        sticky["sender:customer" + std::to_string(i) + "@example.com"] = {{"assignee", "person_1"}, {"ts", 1.7e9}};
    state["sticky"] = std::move(sticky);
    for (bool dry : {false, true}) std::ofstream(sortwell::paths::state_file(dry)) << state.dump(2);
    std::vector<double> times;
    std::string failure;
    for (int i = 0; i < 5 && failure.empty(); ++i) {
        window.render_view(QStringLiteral("(empty)"));
        wait_for([] { return false; }, 100);
        const auto start = Clock::now();
        window.render_view(QStringLiteral("Sticky"));
        PaintWatch watch(current_page(window));
        if (!wait_for([&] { return watch.painted(); })) failure = time_limit_text("the page did not paint");
        else times.push_back(ms_since(start));
    }
    report_times("first shown with a 100,000-entry state file", times, "same as without", failure);
    for (bool dry : {false, true}) fs::remove(sortwell::paths::state_file(dry));
}

const std::vector<PageCase>& page_cases()
{
    static const std::vector<PageCase> cases = {
        {QStringLiteral("People"), {{"state click", people_state_click}}, 300},
        {QStringLiteral("Special"), {}, 300},
        {QStringLiteral("Filter"), {{"select and add", filter_actions}}, 200},
        {QStringLiteral("Sticky"), {{"add and remove", sticky_actions}, {"big state", sticky_with_big_state}}, 200},
        {QStringLiteral("Options"), {{"switch", options_actions}}, 200},
    };
    return cases;
}

void measure_page(MainWindow& window, const PageCase& page_case, double idle_seconds)
{
    std::printf("%s\n", page_case.page.toUtf8().constData());

    // Another page first, so the page is built from scratch.
    window.render_view(QStringLiteral("(empty)"));
    wait_for([] { return false; }, 300);
    const auto start = Clock::now();
    window.render_view(page_case.page);
    const double built_ms = ms_since(start);
    QWidget* page = current_page(window);
    PaintWatch watch(page);
    if (!wait_for([&] { return watch.painted(); })) {
        could_not_run("first shown (until painted)", time_limit_text("the page did not paint"));
    } else {
        std::printf("  first shown (until painted): %.1f ms, of which building %.1f ms (goal < %d ms)\n",
                    ms_since(start), built_ms, page_case.first_shown_goal_ms);
    }
    // A large team's cards below the first screenful follow once the page is shown.
    if (auto* people = qobject_cast<sortwell::ui::PeopleView*>(page); people && people->cards_pending() > 0) {
        if (wait_for([&] { return people->cards_pending() == 0; }))
            std::printf("  every card built: %.1f ms after the page was asked for\n", ms_since(start));
        else could_not_run("every card built", time_limit_text("the cards below the first screenful were not built"));
    }
    std::printf("  widgets on the page: %d, page width %d\n", static_cast<int>(page->findChildren<QWidget*>().size()),
                page->width());

    // A clock refresh with nothing changed, where the page has one.
    auto* rule_page = qobject_cast<sortwell::ui::RuleListPage*>(page);
    const bool has_refresh = page->metaObject()->indexOfMethod("refresh_clock()") >= 0 ||
                             (rule_page && rule_page->refresh_timer()->isActive());
    if (has_refresh) {
        wait_for([] { return false; }, 200);
        std::vector<double> times;
        std::size_t created = 0;
        for (int i = 0; i < 20; ++i) {
            const std::set<QWidget*> before = all_widgets();
            const auto t0 = Clock::now();
            if (rule_page) (void)rule_page->clock_refresh();
            else QMetaObject::invokeMethod(page, "refresh_clock", Qt::DirectConnection);
            times.push_back(ms_since(t0));
            QCoreApplication::processEvents();
            for (QWidget* w : all_widgets())
                if (!before.contains(w)) ++created;
        }
        std::sort(times.begin(), times.end());
        std::printf("  refresh with nothing changed: median %.2f ms, worst %.2f ms, widgets created %zu "
                    "(goal < 5 ms, none)\n",
                    times[times.size() / 2], times.back(), created);
    } else {
        std::printf("  refresh: the page has no clock refresh\n");
    }

    for (const PageAction& action : page_case.actions) action.run(window);

    if (idle_seconds > 0) {
        // Both measured alike: after the toasts of the actions above have gone (each empties the
        // header when it ends), so neither counts what the actions left behind.
        const int settle_ms = sortwell::ui::TOAST_MS + 1000;
        window.render_view(page_case.page);
        wait_for([] { return false; }, settle_ms);
        const double shown = idle_share(idle_seconds, "with the page shown");
        window.render_view(QStringLiteral("(empty)"));
        wait_for([] { return false; }, settle_ms);
        const double empty = idle_share(idle_seconds, "with an empty page");
        std::printf("  idle CPU over %.0f s: page %.2f %%, empty page %.2f %% of one core, difference %.2f points "
                    "(goal within 0.5)\n",
                    idle_seconds, 100 * shown, 100 * empty, 100 * (shown - empty));
    }
}

// --- the fixture ----------------------------------------------------------------------------

ojson fixture_document(bool with_lists)
{
    static const char* const names[] = {"Amy", "Ben", "Cara", "Dan", "Eve", "Finn", "Gail", "Hugo", "Iris", "Jack"};
    static const char* const dots[] = {"🔴", "🔵", "🟢", "🟡", "🟠", "🟣", "⚫", "⚪"};
    ojson people = ojson::object();
    ojson everyone = ojson::array();
    for (int i = 0; i < 50; ++i) {
        const std::string name = std::string(names[i % 10]) + " " + std::to_string(i / 10 + 1);
        const std::string id = "person_" + std::to_string(i + 1);
        const char* availability = i % 7 == 3 ? "available" : i % 11 == 5 ? "off" : "active";
        ojson person = {{"name", name},
                        {"email", id + "@example.com"},
                        {"availability", availability},
                        {"active", std::string(availability) == "active"},
                        {"dot", dots[i % 8]},
                        {"auto_hours_enabled", i < 20},
                        {"work_hours",
                         {{"days", {"mon", "tue", "wed", "thu", "fri"}},
                          {"start", i % 2 ? "08:00" : "09:00"},
                          {"end", i % 2 ? "16:30" : "17:30"}}}};
        people[id] = person;
        everyone.push_back(id);
    }
    ojson rules = ojson::array({{{"type", "direct_override"}}});
    for (int r = 0; r < 4; ++r) {
        const std::string target = "person_" + std::to_string(r * 3 + 2);
        rules.push_back({{"type", "special"},
                         {"name", "Specialist " + std::to_string(r + 1)},
                         {"enabled", true},
                         {"keywords", {"topic " + std::to_string(r + 1)}},
                         {"route_mode", "single"},
                         {"target", target},
                         {"target_group", ojson::array()},
                         {"special_only_members", r % 2 ? ojson::array({target}) : ojson::array()}});
    }
    rules.push_back({{"type", "special"},
                     {"name", "Everyone"},
                     {"enabled", true},
                     {"keywords", {"general enquiry"}},
                     {"route_mode", "round_robin"},
                     {"target", ""},
                     {"target_group", everyone},
                     {"special_only_members", ojson::array()}});
    rules.push_back({{"type", "sticky_thread"}, {"enabled", true}, {"ttl_hours", 48}});
    rules.push_back({{"type", "round_robin"}});
    // 50 filter rules of 20 phrases each.
    for (int f = 0; f < (with_lists ? 50 : 0); ++f) {
        ojson phrases = ojson::array();
        for (int p = 0; p < 20; ++p) phrases.push_back("filter " + std::to_string(f) + " phrase " + std::to_string(p));
        rules.push_back({{"type", "filter"},
                         {"name", "Filter " + std::to_string(f + 1)},
                         {"enabled", true},
                         {"phrases", phrases},
                         {"prefix", f % 2 ? "[JUNK]" : ""},
                         {"forward_to", f % 5 ? ojson::array() : ojson::array({"desk@example.com"})}});
    }
    // Extraction and exclusion lists of 500 entries each.
    ojson senders = ojson::array(), subjects = ojson::array(), domains = ojson::array(), ignore = ojson::array();
    for (int i = 0; i < (with_lists ? 500 : 0); ++i) {
        senders.push_back("forms" + std::to_string(i) + "@webforms.example");
        subjects.push_back("enquiry form " + std::to_string(i));
        domains.push_back("staff" + std::to_string(i) + ".example");
        ignore.push_back("noreply" + std::to_string(i) + "@mailer.example");
    }
    return {{"mode", "live"},
            {"shared_inbox", "shared@example.com"},
            {"passes", 1},
            {"sleep_seconds", 0},
            {"dry_run", true},
            {"master_control", {{"enabled", false}, {"days", {"mon", "tue", "wed", "thu", "fri"}},
                                {"start", "09:00"}, {"end", "17:30"}}},
            {"people", people},
            {"rules", rules},
            {"extract_sticky",
             {{"enabled", true},
              {"only_if_sender_contains", senders},
              {"only_if_subject_contains", subjects},
              {"ignore_domains", domains}}},
            {"sticky_ignore", ignore},
            {"move_to_allocated", true},
            {"colour_code_original", true}};
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0;
    QString only_page;
    bool fixture_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--make-fixture" || arg == "--make-big-fixture") && i + 1 < argc) {
            const fs::path dir = argv[++i];
            fs::create_directories(dir);
            ::setenv("SORTWELL_DATA_DIR", dir.c_str(), 1);
            sortwell::backend::save_config(fixture_document(arg == "--make-big-fixture"));
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--wakeups") {
            show_wakeups = true;
        } else if (arg == "--fixture-only") {
            fixture_only = true;
        } else if (arg == "--page" && i + 1 < argc) {
            only_page = QString::fromUtf8(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: sortwell-page-timing [--make-fixture DIR | --make-big-fixture DIR] [--seconds N] "
                                 "[--page NAME] [--fixture-only] [--wakeups]\n");
            return 2;
        }
    }
    if (fixture_only) return 0;
    // The heartbeat must never reach a real service from here.
    ::setenv("SORTWELL_ROUTER_LOCK_URL", "http://127.0.0.1:1", 1);
    // The size the main window opens at on a screen that holds it; the pages are measured at it.
    const QSize default_size = sortwell::ui::window_sizes(sortwell::ui::ui_platform(), QSize()).initial;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Offscreen, on a screen just large enough for that size.
        const fs::path screen = fs::temp_directory_path() / "sortwell-page-timing-screen.json";
        std::ofstream(screen) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": )" << default_size.width()
                              << R"(, "height": )" << default_size.height()
                              << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray(screen.c_str()));
    }
    if (!fs::exists(sortwell::config_path())) {
        std::fprintf(stderr, "no config.json in the data directory: set SORTWELL_DATA_DIR or use --make-fixture DIR\n");
        return 2;
    }

    QApplication app(argc, argv);
    MainWindow window;
    // A smaller screen (a bare "offscreen" platform is 800 x 600) would cut the window down to
    // it, and the pages would be measured in a column nobody sees.
    window.setMinimumSize(window.minimumSize().expandedTo(default_size));
    window.resize(default_size);
    window.show();
    wait_for([] { return false; }, 1000);
    std::printf("data directory %s, window %d x %d, idle %.0f s per case\n",
                sortwell::config_path().parent_path().c_str(), window.width(), window.height(), seconds);
    if (window.size() != default_size) {
        std::printf("could not run: the window is %d x %d, not the main window's default %d x %d\n", window.width(),
                    window.height(), default_size.width(), default_size.height());
        return 1;
    }
    for (const PageCase& page_case : page_cases())
        if (only_page.isEmpty() || only_page == page_case.page) measure_page(window, page_case, seconds);
    if (not_run > 0) {
        std::printf("%d measurement%s could not run\n", not_run, not_run == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
