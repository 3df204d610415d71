// sortwell-page-timing: opens the real main window (offscreen unless QT_QPA_PLATFORM says
// otherwise) over a data directory and measures, for each settings page of its table:
//   - first shown: from render_view until the page has painted;
//   - a clock refresh with nothing changed: its time and the widgets it created;
//   - the page's own actions (for People: a state click until saved and shown);
//   - the idle window's CPU with the page shown against an empty page.
//
//   sortwell-page-timing [--make-fixture DIR] [--seconds N] [--page NAME]
//
// The data directory is SORTWELL_DATA_DIR, or DIR when --make-fixture writes one there: 50
// people (20 with working hours), 5 special rules, one a round robin over all 50. Nothing
// routes and no router lock is claimed.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLayout>
#include <QPointer>
#include <QTimer>

#include "control_panel/backend.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "ui/main_window.h"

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

// Processes events until `done` or `timeout_ms`; false on time-out.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 5000)
{
    const auto start = Clock::now();
    while (!done()) {
        if (ms_since(start) > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop untouched for `seconds`; the share of one core it used.
double idle_share(double seconds)
{
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    return (cpu_seconds() - cpu_before) / wall;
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

// --- the table of pages and their actions ---------------------------------------------------

struct PageAction {
    const char* name;
    // Runs the action on the page on show and prints what it measured.
    std::function<void(MainWindow&)> run;
};

struct PageCase {
    QString page;
    std::vector<PageAction> actions;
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
    if (!card) {
        std::printf("  state click: no active person to click\n");
        return;
    }
    const QString card_name = card->objectName();
    const std::string id = card_name.section(QLatin1Char(':'), 1).toStdString();
    // Back and forth a few times: one click can meet a slow disk.
    std::map<std::string, std::vector<double>> times;
    bool timed_out = false;
    for (int round = 0; round < 5 && !timed_out; ++round) {
        for (const char* state : {"available", "active"}) {
            auto button_of = [&]() -> QAbstractButton* {
                QWidget* c = current_page(window)->findChild<QWidget*>(card_name);
                return c ? c->findChild<QAbstractButton*>(QStringLiteral("stateButton:") + QLatin1String(state)) : nullptr;
            };
            QAbstractButton* button = button_of();
            if (!button) return;
            const auto start = Clock::now();
            button->click();
            // Saved, and the card with its new state placed and on show (it may have moved to
            // a group below the visible part of the page, where nothing paints).
            timed_out = !wait_for([&] {
                QAbstractButton* b = button_of();
                if (!b || !b->isChecked() || !b->isVisible()) return false;
                const ojson stored = sortwell::backend::load_config();
                return sortwell::str_member(stored["people"][id], "availability") == state;
            });
            times[state].push_back(ms_since(start));
        }
    }
    for (auto& [state, list] : times) {
        std::sort(list.begin(), list.end());
        std::printf("  state click to %s until saved and shown: median %.1f ms, worst %.1f ms over %zu%s "
                    "(goal < 200 ms)\n",
                    state.c_str(), list[list.size() / 2], list.back(), list.size(), timed_out ? " (timed out)" : "");
    }
}

const std::vector<PageCase>& page_cases()
{
    static const std::vector<PageCase> cases = {
        {QStringLiteral("People"), {{"state click", people_state_click}}},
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
    const bool painted = wait_for([&] { return watch.painted(); });
    std::printf("  first shown (until painted): %.1f ms%s, of which building %.1f ms (goal < 300 ms)\n",
                ms_since(start), painted ? "" : " (never painted)", built_ms);
    std::printf("  widgets on the page: %d, page width %d\n", static_cast<int>(page->findChildren<QWidget*>().size()),
                page->width());

    // A clock refresh with nothing changed, where the page has one.
    if (page->metaObject()->indexOfMethod("refresh_clock()") >= 0) {
        wait_for([] { return false; }, 200);
        std::vector<double> times;
        std::size_t created = 0;
        for (int i = 0; i < 20; ++i) {
            const std::set<QWidget*> before = all_widgets();
            const auto t0 = Clock::now();
            QMetaObject::invokeMethod(page, "refresh_clock", Qt::DirectConnection);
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
        window.render_view(page_case.page);
        wait_for([] { return false; }, 1000);
        const double shown = idle_share(idle_seconds);
        window.render_view(QStringLiteral("(empty)"));
        wait_for([] { return false; }, 1000);
        const double empty = idle_share(idle_seconds);
        std::printf("  idle CPU over %.0f s: page %.2f %%, empty page %.2f %% of one core, difference %.2f points "
                    "(goal within 0.5)\n",
                    idle_seconds, 100 * shown, 100 * empty, 100 * (shown - empty));
    }
}

// --- the fixture ----------------------------------------------------------------------------

ojson fixture_document()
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
    return {{"mode", "live"},
            {"shared_inbox", "shared@example.com"},
            {"passes", 1},
            {"sleep_seconds", 0},
            {"dry_run", true},
            {"master_control", {{"enabled", false}, {"days", {"mon", "tue", "wed", "thu", "fri"}},
                                {"start", "09:00"}, {"end", "17:30"}}},
            {"people", people},
            {"rules", rules},
            {"move_to_allocated", true},
            {"colour_code_original", true}};
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0;
    QString only_page;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--make-fixture" && i + 1 < argc) {
            const fs::path dir = argv[++i];
            fs::create_directories(dir);
            ::setenv("SORTWELL_DATA_DIR", dir.c_str(), 1);
            sortwell::backend::save_config(fixture_document());
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--page" && i + 1 < argc) {
            only_page = QString::fromUtf8(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: sortwell-page-timing [--make-fixture DIR] [--seconds N] [--page NAME]\n");
            return 2;
        }
    }
    // The heartbeat must never reach a real service from here.
    ::setenv("SORTWELL_ROUTER_LOCK_URL", "http://127.0.0.1:1", 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Offscreen, on a screen of a desktop's size, so the window opens at its initial size.
        const fs::path screen = fs::temp_directory_path() / "sortwell-page-timing-screen.json";
        std::ofstream(screen) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,
                                   "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray(screen.c_str()));
    }
    if (!fs::exists(sortwell::config_path())) {
        std::fprintf(stderr, "no config.json in the data directory: set SORTWELL_DATA_DIR or use --make-fixture DIR\n");
        return 2;
    }
    std::printf("data directory %s, idle %.0f s per case\n", sortwell::config_path().parent_path().c_str(), seconds);

    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    wait_for([] { return false; }, 1000);
    for (const PageCase& page_case : page_cases())
        if (only_page.isEmpty() || only_page == page_case.page) measure_page(window, page_case, seconds);
    return 0;
}
