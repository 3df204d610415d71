// The routing header of the main window against the real router-lock service (sortwell-lockd on
// 127.0.0.1) and a stand-in engine process: Start and Stop by hand and by the schedule, the
// status line for every supervisor state and runtime status, the Test mode lock-out, a refused
// or unreachable claim, a lost lock, Reconnect Microsoft, Edit schedule, and closing or quitting
// while routing.

#include "ui/main_window.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QGraphicsOpacityEffect>
#include <QTimeLine>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <httplib.h>

#include "control_panel/backend.h"
#include "control_panel/engine_supervisor.h"
#include "control_panel/process_launcher.h"
#include "core/clock.h"
#include "core/paths.h"
#include "core/platform.h"
#include "support/lockd_process.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/schedule_dialog.h"
#include "ui/widgets/toggle_switch.h"

// Readable failures: QString shown as text.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using testing::LockdProcess;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Checks what the header shows and does against a lock service process and an engine process, both
// observed from outside the window. A test writes the config, usually calls serve_lock(), then
// open(), acts through buttons or the methods that timers call, and waits with settle() before it
// looks. Engine state is read through separate supervisors, and lock ownership by claiming the
// inbox as another computer. Message boxes are recorded and answered by the fixture, and the
// panel's time is a fixed clock that tests advance by hand.
const char* const INBOX = "shared@example.com";
// Looked for as text inside style sheets. The dot is green while routing, amber outside the
// schedule, red when something needs attention and grey when stopped; red also marks a toast that
// reports a refusal.
const char* const GREEN = "#16A34A";
const char* const AMBER = "#F59E0B";
const char* const RED = "#DC2626";
const char* const GREY = "#9CA3AF";

fs::path fake_engine()
{
    return fs::path(SORTWELL_BIN_DIR) / "sortwell-fake-engine";
}

// Live mode; the schedule as given (an object's members, or "off").
std::string config_with_schedule(const std::string& master_control, bool dry_run = false)
{
    // The inbox is written with capitals and a trailing space on purpose, while
    // other_computer_claims() uses the plain lower-case form. The two collide at the service only
    // if the panel normalises the address. The schedule is pasted in as it stands and must be
    // valid JSON.
    return std::string(R"({"shared_inbox": "Shared@Example.com ", "dry_run": )") + (dry_run ? "true" : "false") +
           R"(, "master_control": )" + master_control +
           R"(, "people": {"ann": {"name": "Ann", "email": "ann@example.com", "active": true}},
               "rules": [{"type": "round_robin"}]})";
}

// An empty day list does not block the schedule: with the office hours below, the fixed Wednesday
// at 10:00 counts as inside.
const std::string SCHEDULE_OFF = R"({"enabled": false, "days": [], "start": "09:00", "end": "18:00"})";
const std::string SCHEDULE_OFFICE_HOURS = R"({"enabled": true, "days": [], "start": "09:00", "end": "18:00"})";

// A message box the window showed, and what the answerer did with it.
struct SeenBox {
    // The answerer fills this struct by position, so a field added or moved here must be moved
    // there too.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QString informative;
    QStringList buttons;
    QString default_button;
};

// Wednesday 16 December 2026, 10:00 local time.
LocalDateTime wednesday_at(int hour, int minute = 0)
{
    // Only the hour and minute vary; the other fields that are not set keep their defaults.
    LocalDateTime t;
    t.year = 2026;
    t.month = 12;
    t.day = 16;
    t.hour = hour;
    t.minute = minute;
    return t;
}

class RoutingHeaderTest : public testing::DataDirTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(fake_engine())) << "build the sortwell-fake-engine target";
        // A test that needs another schedule overwrites this before open(), or afterwards follows
        // it with apply_change() so that the window takes it over.
        write_file(config_path(), config_with_schedule(SCHEDULE_OFF));
    }

    void TearDown() override
    {
        // The window goes first, so none of its timers can act on the engine while it is being
        // stopped.
        window_.reset();
        test::flush_deferred_deletes();
        // Whatever a failure left running ends here.
        EngineSupervisor(fake_engine()).stop(1.0);
    }

    MainWindow& open()
    {
        MainWindow::Services services;
        services.engine = std::make_unique<EngineSupervisor>(fake_engine());
        // Addresses are collected in opened_urls instead of being handed to a browser.
        services.open_url = [this](const std::string& url) { opened_urls.push_back(url); };
        // The window is not shown. Tests that check isVisible() or need layout events call show()
        // themselves.
        window_ = std::make_unique<MainWindow>(std::move(services));
        return *window_;
    }

    // Starts the service for this test; the panel is pointed at it.
    LockdProcess& serve_lock(int lease_seconds = 180)
    {
        // The store lies in the test's own directory, so no lease is carried over from another
        // test.
        lockd_ = std::make_unique<LockdProcess>(tmp.path() / "lockd-store.json", lease_seconds);
        lock_url_.reset();  // first, or it would put its own earlier value back over ours
        lock_url_ = std::make_unique<ScopedEnv>("SORTWELL_ROUTER_LOCK_URL", lockd_->base_url());
        // Handed back so that a test can stop the service while the panel is still routing.
        return *lockd_;
    }

    // Another installation's claim of the same inbox, as its panel would make it.
    bool other_computer_claims()
    {
        // This is a real claim and not a question: when it returns true, the other computer holds
        // the lock from then on. Tests therefore use it at the end to show that the lock was free,
        // or in the middle to take an expired lease away.
        httplib::Client client(lockd_->base_url());
        const auto answer = client.Post("/claim",
                                        R"({"shared_inbox": "shared@example.com", "instance_id": "other-install",
                                            "machine_label": "FRONT-DESK", "app_version": "9.8.7"})",
                                        "application/json");
        // No answer and a refusal both return false, so a missing answer is also recorded as a
        // failure; otherwise it would pass for "the panel holds the lock".
        if (!answer || answer->status != 200) ADD_FAILURE() << "claim of the other computer failed";
        return answer && json::parse(answer->body).value("allowed", false);
    }

    // A new supervisor each time, so the state is found independently of the one the window owns.
    EngineStatus engine_status() { return EngineSupervisor(fake_engine()).get_status(); }
    bool engine_is_running() { return engine_status().state == std::string(ENGINE_RUNNING); }

    static QString dot_style(const MainWindow& w) { return w.status_dot()->styleSheet(); }
    // Waits for the routing action under way (its calls run off the GUI thread) to end.
    static void settle(MainWindow& w)
    {
        // Returns at once if nothing is under way. A timeout fails the test but returns only from
        // settle(), and the caller continues.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.routing_action_running(); }, 20000));
    }
    QStringList box_titles() const
    {
        QStringList titles;
        for (const SeenBox& b : boxes) titles << b.title + QStringLiteral(": ") + b.text;
        return titles;
    }
    // A dot without an opacity effect gives -1, which fails both the lower bound and the
    // comparison with 1.0.
    static double dot_opacity(const MainWindow& w)
    {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w.status_dot()->graphicsEffect());
        return effect ? effect->opacity() : -1;
    }
    static bool pulsing(const MainWindow& w)
    {
        return w.status_pulse()->state() == QTimeLine::Running;
    }

    // Every box is recorded; the answer clicks the button with this text (none: no click).
    QString answer_with;
    // In the order in which the boxes opened, including one that opens inside another.
    std::vector<SeenBox> boxes;
    // Runs once while the next box is open, as a click or a timer would then.
    std::function<void()> while_box_open;
    // Stands in for the user at each box. It notes the contents first, then runs while_box_open,
    // then clicks, so a box opened in between is listed after this one.
    ScopedMessageBoxAnswerer answerer_{[this](QMessageBox& box) {
        SeenBox seen{box.icon(), box.windowTitle(), box.text(), box.informativeText(), {}, {}};
        for (QAbstractButton* b : box.buttons()) seen.buttons << b->text();
        // A box may have no default button; its text is then left empty in the record.
        if (box.defaultButton()) seen.default_button = box.defaultButton()->text();
        boxes.push_back(seen);
        // The exchange clears the hook before calling it. Without that, a box opened by the hook
        // would run the hook again and nest without end.
        if (auto during = std::exchange(while_box_open, nullptr)) during();
        for (QAbstractButton* b : box.buttons())
            if (b->text() == answer_with) b->click();
        return int(QMessageBox::Ok);
    }};

    // Stands still at 10:00 unless a test advances it. Real waiting with QTest does not move it,
    // and the lock service, a process of its own, does not follow it.
    std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(FixedClock::at_local(wednesday_at(10)));
    ScopedClock scoped_clock_{clock_};
    // Nothing reaches the vendor's service; a test that needs one starts its own.
    std::unique_ptr<ScopedEnv> lock_url_ =
        std::make_unique<ScopedEnv>("SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1"));
    std::unique_ptr<LockdProcess> lockd_;
    std::vector<std::string> opened_urls;
    // Declared last and so destroyed first, while the clock, the service and the answerer are
    // still there.
    std::unique_ptr<MainWindow> window_;
};

// ---- Start and Stop --------------------------------------------------------------------------

TEST_F(RoutingHeaderTest, StartAndStopByHandHoldAndReleaseTheLock)
{
    // Before the start, as the address set by the fixture leads to no service and the claim would
    // be refused.
    serve_lock();
    MainWindow& w = open();
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));

    w.start_button()->click();
    settle(w);
    EXPECT_TRUE(engine_is_running());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell running"));
    EXPECT_THAT(dot_style(w).toStdString(), HasSubstr(GREEN));
    EXPECT_TRUE(pulsing(w));
    // 0.3 s is an eighth of the 2.4 s fade, so the opacity must still be near its lower end.
    QTest::qWait(300);
    EXPECT_GE(dot_opacity(w), 0.45);
    EXPECT_LT(dot_opacity(w), 0.9) << "the dot fades in from 0.45 over 2.4 s";
    EXPECT_EQ(w.toast_label()->text(), QStringLiteral("Sortwell started."));
    EXPECT_THAT(w.toast_label()->styleSheet().toStdString(), HasSubstr("#5B2EA6")) << "normal style";
    // The refused claim leaves the lock with the panel, so the stop below still has something to
    // release.
    EXPECT_FALSE(other_computer_claims()) << "this computer holds the lock while routing";
    EXPECT_EQ(box_titles(), QStringList());

    w.stop_button()->click();
    settle(w);
    EXPECT_FALSE(engine_is_running());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
    EXPECT_THAT(dot_style(w).toStdString(), HasSubstr(GREY));
    EXPECT_FALSE(pulsing(w));
    // Stopping the pulse halfway would leave the dot faded, so the stop has to reset the opacity
    // as well.
    EXPECT_DOUBLE_EQ(dot_opacity(w), 1.0) << "stopped at full opacity";
    EXPECT_EQ(w.toast_label()->text(), QStringLiteral("Sortwell stopped."));
    EXPECT_TRUE(w.start_button()->isEnabled());
    EXPECT_TRUE(w.stop_button()->isEnabled());
    EXPECT_TRUE(other_computer_claims()) << "the lock is given back after the stop";
}

TEST_F(RoutingHeaderTest, WithTheScheduleOnStartAndStopOnlyAnswerWithAToast)
{
    serve_lock();
    // Outside the hours, so the schedule itself would not start anything either.
    write_file(config_path(),
               config_with_schedule(R"({"enabled": true, "days": [], "start": "12:00", "end": "13:00"})"));
    MainWindow& w = open();

    // The click goes through because the button stays enabled; the refusal is the toast, and no
    // claim is sent.
    w.start_button()->click();
    settle(w);
    EXPECT_EQ(w.toast_label()->text(),
              QStringLiteral("Schedule is controlling the engine. Turn Schedule off for manual control."));
    EXPECT_THAT(w.toast_label()->styleSheet().toStdString(), HasSubstr(RED));
    EXPECT_FALSE(engine_is_running());
    EXPECT_TRUE(other_computer_claims()) << "nothing was claimed";

    // An engine that runs anyway (started before the schedule was turned on) is not stopped.
    ASSERT_EQ(EngineSupervisor(fake_engine()).start().state, std::string(ENGINE_RUNNING));
    w.stop_button()->click();
    settle(w);
    EXPECT_EQ(w.toast_label()->text(), QStringLiteral("Schedule is on. Turn Schedule off to stop manually."));
    EXPECT_TRUE(engine_is_running());
    EXPECT_TRUE(w.start_button()->isEnabled()) << "dimmed, not disabled";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RoutingHeaderTest, ScheduleStartsInsideItsHoursAndStopsOutside)
{
    serve_lock();
    write_file(config_path(), config_with_schedule(SCHEDULE_OFFICE_HOURS));
    MainWindow& w = open();

    // 10:00 lies between 09:00 and 18:00, so this call alone claims the lock and starts the
    // engine.
    w.enforce_schedule();
    settle(w);
    EXPECT_TRUE(engine_is_running());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell running"));
    EXPECT_FALSE(other_computer_claims());

    clock_->advance(9 * 3600);  // 19:00
    // The refresh only reports: at 19:00 the line says paused while the engine still runs. The
    // stop comes from enforce_schedule() below.
    w.refresh_status();
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell paused • Outside schedule"));
    EXPECT_THAT(dot_style(w).toStdString(), HasSubstr(AMBER));
    w.enforce_schedule();
    settle(w);
    EXPECT_FALSE(engine_is_running());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
    EXPECT_TRUE(other_computer_claims()) << "the schedule's stop gives the lock back";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RoutingHeaderTest, StartEqualToEndNeverRunsAndStopsAtTheNextEnforcement)
{
    serve_lock();
    write_file(config_path(),
               config_with_schedule(R"({"enabled": true, "days": [], "start": "10:00", "end": "10:00"})"));
    MainWindow& w = open();
    // The clock stands at exactly 10:00, the start and the end at once, so this covers the
    // boundary: a span of no length contains not even its own start.
    ASSERT_EQ(EngineSupervisor(fake_engine()).start().state, std::string(ENGINE_RUNNING));
    w.enforce_schedule();
    settle(w);
    EXPECT_FALSE(engine_is_running());
    // A second pass with the engine already stopped must not start it again.
    w.enforce_schedule();
    settle(w);
    EXPECT_FALSE(engine_is_running());
}

TEST_F(RoutingHeaderTest, TurningTheScheduleOnStartsRoutingAfterTheDelay)
{
    serve_lock();
    MainWindow& w = open();
    EXPECT_FALSE(w.schedule_toggle()->isChecked());

    // The switch stores "master_control" "enabled"; the stored days and hours are kept.
    QTest::mouseClick(w.schedule_toggle(), Qt::LeftButton);
    // Read back from disk, so this checks what was stored and not what the window remembers.
    const ojson stored = backend::load_config();
    EXPECT_EQ(stored["master_control"]["enabled"], true);
    EXPECT_EQ(stored["master_control"]["start"], "09:00");
    // The time comes from the fixed clock, which is why the quiet period ends when the test
    // advances that clock.
    EXPECT_DOUBLE_EQ(w.schedule_toggle_changed_at(), clock_->unix_seconds());

    // Within the quiet period the regular enforcement leaves it to the delayed run.
    w.enforce_schedule();
    settle(w);
    EXPECT_FALSE(engine_is_running());

    // Two times are involved: the fixed clock has to pass the quiet period, and the delayed run
    // has to fire in real time, for which the wait allows 5 s.
    clock_->advance(2.1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine_is_running(); }, 5000)) << "started about 2.1 s later";
    // The engine can already be running while the start action is still finishing, and the status
    // text is checked only after that.
    settle(w);
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell running"));

    // Turning it off never stops a running engine by itself.
    QTest::mouseClick(w.schedule_toggle(), Qt::LeftButton);
    // Moves past the quiet period that this second click began, so the enforcement really runs and
    // finds the schedule off.
    clock_->advance(10);
    w.enforce_schedule();
    settle(w);
    EXPECT_TRUE(engine_is_running());
}

// ---- the router lock --------------------------------------------------------------------------

TEST_F(RoutingHeaderTest, AClaimRefusedByTheServiceShowsWhoRoutes)
{
    serve_lock();
    // The other computer claims first, so the panel's own claim meets a lease that is in force.
    ASSERT_TRUE(other_computer_claims());
    MainWindow& w = open();

    w.start_button()->click();
    settle(w);
    EXPECT_FALSE(engine_is_running());
    // Stronger than a check for "not running": an engine that was launched and ended again could
    // have left its process id file.
    EXPECT_FALSE(fs::exists(paths::router_pid())) << "no engine was launched";
    ASSERT_EQ(boxes.size(), 1u);
    const SeenBox& box = boxes[0];
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, QStringLiteral("Sortwell already running"));
    EXPECT_EQ(box.text, QStringLiteral("This shared inbox is already being routed."));
    // The expression must match the whole text. The time of "Last seen" varies, so that line may
    // hold anything that is not empty.
    EXPECT_THAT(box.informative.toStdString(),
                MatchesRegex("Sortwell is already routing this shared inbox on FRONT-DESK\\.\n\n"
                             "Last seen: [^\n]+\n\n"
                             "Stop Sortwell on the computer, then try again\\. "
                             "This prevents the same email being routed twice\\."));
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
    EXPECT_EQ(w.toast_label()->text(), QStringLiteral("Sortwell is already routing this inbox on another computer."));
    EXPECT_THAT(w.toast_label()->styleSheet().toStdString(), HasSubstr(RED));
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
}

TEST_F(RoutingHeaderTest, AnUnreachableServiceRefusesTheStartAndTheScheduleSaysSoOnce)
{
    write_file(config_path(), config_with_schedule(SCHEDULE_OFF));
    MainWindow& w = open();

    // serve_lock() is not called here, so the claim goes to the fixture's address, where nothing
    // answers.
    w.start_button()->click();
    settle(w);
    EXPECT_FALSE(engine_is_running());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Could not check router lock"));
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("Sortwell could not check whether this inbox is already routing on another computer."));
    EXPECT_EQ(boxes[0].informative, QStringLiteral("For email safety, Sortwell has not started routing. Please "
                                                   "check your internet connection and try again."));
    EXPECT_EQ(boxes[0].buttons, QStringList{QStringLiteral("OK")});

    // The schedule retries at every enforcement, but tells the same refusal once.
    write_file(config_path(), config_with_schedule(SCHEDULE_OFFICE_HOURS));
    // A change that alters nothing; it makes the window take over the schedule just written.
    w.apply_change([](ojson&) {});
    // Drops the box of the manual start, so that the count below covers the schedule alone. Three
    // refused enforcements then give one box.
    boxes.clear();
    for (int i = 0; i < 3; ++i) {
        w.enforce_schedule();
        settle(w);
    }
    EXPECT_FALSE(engine_is_running());
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(RoutingHeaderTest, ALostLockStopsTheEngineAndSaysWhy)
{
    serve_lock(1);  // a one-second lease, so another computer can take it over
    MainWindow& w = open();
    w.start_button()->click();
    settle(w);
    ASSERT_TRUE(engine_is_running());

    // The first heartbeat is answered while the lease still belongs to the panel, and nothing
    // visible happens.
    w.router_lock_heartbeat();  // still ours
    settle(w);
    EXPECT_TRUE(engine_is_running());
    EXPECT_TRUE(boxes.empty());

    // 1.3 s of real time outlasts the one-second lease, so the service gives the inbox to the next
    // claim.
    QTest::qWait(1300);
    ASSERT_TRUE(other_computer_claims());
    // This heartbeat learns that the lease has gone; the panel then stops the engine and tells the
    // user.
    w.router_lock_heartbeat();
    settle(w);
    EXPECT_FALSE(engine_is_running());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Router lock lost"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("Sortwell has stopped routing."));
    EXPECT_EQ(boxes[0].informative,
              QStringLiteral("This computer no longer holds the routing lock for this shared inbox. This can happen "
                             "if routing was started on another computer. Your emails will remain safely in Outlook."));
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
}

// A box waits in a nested event loop where clicks and timers still arrive: none of the routing
// actions may start inside another one.
TEST_F(RoutingHeaderTest, NoRoutingActionRunsWhileAnotherOnesBoxIsOpen)
{
    serve_lock(1);
    MainWindow& w = open();
    w.start_button()->click();
    settle(w);
    ASSERT_TRUE(engine_is_running());
    // Lets the one-second lease run out, so that the claim below succeeds and the next heartbeat
    // finds the lock lost.
    QTest::qWait(1300);
    ASSERT_TRUE(other_computer_claims());

    bool ran = false;
    // Runs inside the open box, where a user's click and the two timers could arrive. Each of the
    // three calls has to return without doing anything.
    while_box_open = [&] {
        ran = true;
        w.start_button()->click();
        w.router_lock_heartbeat();
        w.enforce_schedule();
    };
    w.router_lock_heartbeat();  // the lock is lost: the engine stops and a box says why
    settle(w);
    // Without this the test could pass with the box never opened and the three calls never made.
    ASSERT_TRUE(ran);
    EXPECT_FALSE(engine_is_running()) << "Start ran inside the lost-lock box";
    ASSERT_EQ(boxes.size(), 1u) << "a second box opened inside the first";
    EXPECT_EQ(boxes[0].title, QStringLiteral("Router lock lost"));

    // Once the box is closed, Start acts again (and is refused: the other computer holds the lock).
    w.start_button()->click();
    // The count goes from 1 to 2: the second box is the refusal of this new start, which shows
    // that the block ended with the first box.
    settle(w);
    EXPECT_FALSE(engine_is_running());
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(RoutingHeaderTest, HeartbeatsWithoutAnAnswerKeepRouting)
{
    LockdProcess& lockd = serve_lock();
    MainWindow& w = open();
    w.start_button()->click();
    settle(w);
    ASSERT_TRUE(engine_is_running());
    // The service is gone, so the heartbeat gets no reply. That is not treated as a lost lock: the
    // engine stops only when the service says that the lock is no longer held.
    lockd.stop();
    w.router_lock_heartbeat();
    settle(w);
    EXPECT_TRUE(engine_is_running());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell running"));
}

// ---- the status line ----------------------------------------------------------------------------

TEST_F(RoutingHeaderTest, StatusLineForEverySupervisorStateAndRuntimeStatus)
{
    // Crashed means that the process id file names a process that no longer exists; stopped means
    // that the supervisor ended the engine.
    enum class Engine { running, stopped, crashed };
    struct Row {
        const char* name;
        Engine engine;
        // The JSON of "master_control", passed to config_with_schedule() as it is.
        std::string schedule;
        std::string runtime_status;  // "" for no document
        QString state;
        const char* dot;
        bool pulse;
        QString detail;  // "" for hidden
        bool reconnect_shown;
        QString activity;  // "" for the text of the log
    };
    // The clock stands at 10:00, before this span begins. The schedule below it has "9am", which
    // is not in the hour and minute form of the others.
    const std::string outside = R"({"enabled": true, "days": [], "start": "12:00", "end": "13:00"})";
    const std::string unreadable = R"({"enabled": true, "days": [], "start": "9am", "end": "18:00"})";
    // All rows run in this order in one window, so each also checks that nothing of the row before
    // shows through. The Microsoft unreachable row uses R"j( as its delimiter because its text
    // contains a closing bracket followed by a quote, which would end a plain raw string early.
    const Row rows[] = {
        {"running, schedule off", Engine::running, SCHEDULE_OFF, "", "Sortwell running", GREEN, true, "", false, ""},
        {"running inside the hours", Engine::running, SCHEDULE_OFFICE_HOURS, R"({"state": "running"})",
         "Sortwell running", GREEN, true, "", false, ""},
        {"running outside the hours", Engine::running, outside, "", "Sortwell paused • Outside schedule", AMBER, true,
         "", false, ""},
        {"running, hours unreadable", Engine::running, unreadable, "", "Schedule needs attention", RED, true, "",
         false, ""},
        {"running, sign-in with a code", Engine::running, SCHEDULE_OFF,
         R"({"auth_required": true, "auth_code": " F7K2Q9 ", "auth_url": "https://microsoft.com/devicelogin"})",
         "Microsoft sign-in required", RED, false, "Code: F7K2Q9", true, "Routing paused"},
        {"running, sign-in without a code", Engine::running, SCHEDULE_OFF, R"({"auth_required": true})",
         "Microsoft sign-in required", RED, false, "Click Reconnect Microsoft to continue.", true, "Routing paused"},
        {"running with a plain note", Engine::running, SCHEDULE_OFF, R"({"engine_note": "  Polling inbox  "})",
         "Sortwell running", GREEN, true, "Polling inbox", false, ""},
        {"running with a loop error", Engine::running, SCHEDULE_OFF,
         R"({"engine_note": "Loop error: token expired"})", "Sortwell running", GREEN, true,
         "Microsoft sign-in required. Please reconnect Sortwell.", false, ""},
        {"running, Microsoft unreachable", Engine::running, SCHEDULE_OFF,
         R"j({"engine_note": "Couldn't connect to server (login.microsoftonline.com)"})j", "Sortwell running", GREEN,
         true, "Connection issue. Sortwell could not reach Microsoft. Emails will remain safely in the inbox.", false,
         ""},
        {"crashed without a status document", Engine::crashed, SCHEDULE_OFF, "", "Sortwell stopped", GREY, false, "",
         false, ""},
        {"crashed with a status document", Engine::crashed, SCHEDULE_OFF, R"({"engine_note": "Polling inbox"})",
         "Connection issue", RED, false, "Polling inbox", false, ""},
        {"stopped", Engine::stopped, SCHEDULE_OFF, R"({"state": "stopped"})", "Sortwell stopped", GREY, false, "",
         false, ""},
        {"stopped with a note", Engine::stopped, SCHEDULE_OFF, R"({"engine_note": "something odd"})",
         "Sortwell stopped", GREY, false, "something odd", false, ""},
    };

    // The last routing entry was written 26 hours ago; a manual action after it does not count.
    fs::create_directories(paths::logs_dir());
    // Two entries, one of 26 hours ago and one of a minute ago. If the manual action were counted,
    // the line would speak of a minute and not of 26 hr.
    write_file(paths::routing_log(), "{\"ts\": " + std::to_string(clock_->unix_seconds() - 26 * 3600) +
                                         ", \"subject\": \"Invoice\"}\n"
                                         "{\"ts\": " + std::to_string(clock_->unix_seconds() - 60) +
                                         ", \"ui_action\": true}\n");
    // A process id that is certainly gone.
    const pid_t child = ::fork();
    // _exit leaves without running the exit handlers or destructors copied from the test program.
    // The parent then waits for the child, because an ended process that has not been collected
    // still occupies its id.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);

    MainWindow& w = open();
    EngineSupervisor supervisor(fake_engine());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(config_path(), config_with_schedule(row.schedule));
        w.apply_change([](ojson&) {});  // the window takes the schedule of the row
        // No document and an empty one are different cases, so the file is removed instead of
        // being written empty.
        if (row.runtime_status.empty()) fs::remove(paths::runtime_status());
        else write_file(paths::runtime_status(), row.runtime_status);
        if (row.engine == Engine::running) {
            // Neighbouring rows both want a running engine; start() must report running in that
            // case as well.
            ASSERT_EQ(supervisor.start().state, std::string(ENGINE_RUNNING));
        } else {
            supervisor.stop(1.0);
            // Written after the stop, so the supervisor ends the real engine of an earlier row
            // before the file names the dead process.
            if (row.engine == Engine::crashed) write_file(paths::router_pid(), std::to_string(child));
        }
        // What the last row left behind is kept or hidden as the Part says.
        w.reconnect_button()->setVisible(false);

        w.refresh_status();
        EXPECT_EQ(w.state_text()->text(), row.state);
        EXPECT_THAT(dot_style(w).toStdString(), HasSubstr(row.dot));
        EXPECT_THAT(dot_style(w).toStdString(), HasSubstr("14px"));
        EXPECT_EQ(pulsing(w), row.pulse);
        // The window is not shown, so isVisible() would be false for each widget. isVisibleTo()
        // tells whether the label would appear if the window did.
        EXPECT_EQ(w.detail_text()->isVisibleTo(&w), !row.detail.isEmpty());
        if (!row.detail.isEmpty()) {
            // The expected texts are trimmed: "  Polling inbox  " in the document becomes "Polling
            // inbox" here.
            EXPECT_EQ(w.detail_text()->text(), row.detail);
        }
        EXPECT_EQ(w.reconnect_button()->isVisibleTo(&w), row.reconnect_shown);
        EXPECT_EQ(w.last_activity_text()->text(),
                  row.activity.isEmpty() ? QStringLiteral("Last activity: 26 hr ago") : row.activity);
        const bool running = row.engine == Engine::running;
        EXPECT_EQ(w.test_mode_toggle()->isEnabled(), !running) << "Test mode only changes while nothing routes";
        EXPECT_TRUE(w.start_button()->isEnabled());
        EXPECT_TRUE(w.stop_button()->isEnabled());
    }
    supervisor.stop(1.0);
}

// The status refresh runs every 1.5 s for as long as the window is open: when nothing it shows
// changed, it restyles nothing and lays nothing out again.
TEST_F(RoutingHeaderTest, AStatusRefreshThatFindsNothingNewChangesNoWidget)
{
    // Counts events and passes them on unchanged. Being a local, it is destroyed before the
    // window, and Qt then removes the filter.
    struct Count : QObject {
        int style_changes = 0, layouts = 0;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::StyleChange) ++style_changes;
            if (event->type() == QEvent::LayoutRequest) ++layouts;
            return QObject::eventFilter(watched, event);
        }
    };
    MainWindow& w = open();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // One refresh and one round of events before counting, so changes left over from opening the
    // window are not charged to the refreshes below.
    w.refresh_status();
    QCoreApplication::processEvents();

    Count count;
    for (const char* name : {"routerStatusDot", "routerStatusWrap", "headerSurface"}) {
        QWidget* watched = w.findChild<QWidget*>(QString::fromLatin1(name));
        // A renamed widget fails here by name; otherwise it would be left out of the counting
        // unnoticed.
        ASSERT_NE(watched, nullptr) << name;
        watched->installEventFilter(&count);
    }
    for (int i = 0; i < 3; ++i) {
        w.refresh_status();
        // Layout requests are posted and not delivered at once, so the queue is emptied after each
        // refresh to let the filter see them.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(count.style_changes, 0);
    EXPECT_EQ(count.layouts, 0);
    EXPECT_THAT(dot_style(w).toStdString(), HasSubstr(GREY)) << "the dot keeps its colour";
}

TEST_F(RoutingHeaderTest, CrashedOrStoppedKeepsTheReconnectButtonAsItWas)
{
    write_file(paths::runtime_status(), R"({"auth_required": true, "auth_code": "X1"})");
    MainWindow& w = open();
    EngineSupervisor supervisor(fake_engine());
    ASSERT_EQ(supervisor.start().state, std::string(ENGINE_RUNNING));
    w.refresh_status();
    EXPECT_TRUE(w.reconnect_button()->isVisibleTo(&w));
    // The document still asks for sign-in after the engine has ended. The state line turns to
    // stopped, but the button is left as the last running refresh set it.
    supervisor.stop(1.0);
    w.refresh_status();
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
    EXPECT_TRUE(w.reconnect_button()->isVisibleTo(&w)) << "only a running refresh without sign-in hides it";
    // An empty document asks for no sign-in, and with the engine running again the refresh may
    // hide the button.
    write_file(paths::runtime_status(), R"({})");
    ASSERT_EQ(supervisor.start().state, std::string(ENGINE_RUNNING));
    w.refresh_status();
    EXPECT_FALSE(w.reconnect_button()->isVisibleTo(&w));
}

TEST_F(RoutingHeaderTest, ReconnectCopiesTheCodeAndOpensTheSignInPage)
{
    struct Row {
        const char* name;
        std::string runtime_status;
        // "untouched" is what the test puts there first, so finding it again shows that nothing
        // was copied.
        QString clipboard;  // what the clipboard holds afterwards
        std::vector<std::string> opened;
        QString toast;
    };
    const Row rows[] = {
        {"code and address",
         R"({"auth_required": true, "auth_code": "F7K2Q9", "auth_url": "https://microsoft.com/devicelogin"})",
         "F7K2Q9", {"https://microsoft.com/devicelogin"}, "Microsoft login opened. Code copied to clipboard."},
        {"address only", R"({"auth_required": true, "auth_url": "https://microsoft.com/devicelogin"})", "untouched",
         {"https://microsoft.com/devicelogin"}, "Microsoft login opened."},
        {"no status document", "", "untouched", {}, "Microsoft login opened."},
    };
    MainWindow& w = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The window is shared by the rows, so the list of opened addresses and the clipboard are
        // reset for each.
        opened_urls.clear();
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        if (row.runtime_status.empty()) fs::remove(paths::runtime_status());
        else write_file(paths::runtime_status(), row.runtime_status);
        // Called directly, since no refresh has run here to bring the button up. With no document
        // nothing is opened or copied, though the toast is the same.
        w.reconnect_clicked();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), row.clipboard);
        EXPECT_EQ(opened_urls, row.opened);
        EXPECT_EQ(w.toast_label()->text(), row.toast);
    }
}

// ---- switches and the schedule dialog -------------------------------------------------------------

TEST_F(RoutingHeaderTest, TestModeCannotChangeWhileRouting)
{
    MainWindow& w = open();
    EXPECT_FALSE(w.test_mode_toggle()->isChecked());
    // Started past the window, which learns of it at the refresh below and then locks the switch.
    ASSERT_EQ(EngineSupervisor(fake_engine()).start().state, std::string(ENGINE_RUNNING));
    w.refresh_status();
    EXPECT_FALSE(w.test_mode_toggle()->isEnabled());

    const std::string before = read_file(config_path());
    // The switch is disabled and ignores clicks, so its handler is called directly to test the
    // second barrier behind it.
    w.test_mode_changed(true);  // a flip that got through anyway
    EXPECT_EQ(read_file(config_path()), before) << "nothing is saved";
    EXPECT_FALSE(w.test_mode_toggle()->isChecked()) << "the switch is set back";
    EXPECT_EQ(w.toast_label()->text(), QStringLiteral("Stop Sortwell before changing Test mode."));
    EXPECT_THAT(w.toast_label()->styleSheet().toStdString(), HasSubstr(RED));

    EngineSupervisor(fake_engine()).stop(1.0);
    w.refresh_status();
    ASSERT_TRUE(w.test_mode_toggle()->isEnabled());
    // With the engine stopped and the status refreshed, the same change goes through by an
    // ordinary click and is stored.
    QTest::mouseClick(w.test_mode_toggle(), Qt::LeftButton);
    EXPECT_EQ(backend::load_config()["dry_run"], true);
    // Test mode locks the action switches, Schedule and "Edit schedule" out.
    EXPECT_FALSE(w.move_toggle()->isEnabled());
    EXPECT_FALSE(w.schedule_toggle()->isEnabled());
    EXPECT_FALSE(w.edit_schedule_button()->isEnabled());
}

TEST_F(RoutingHeaderTest, EditScheduleStoresTheDialogsChoice)
{
    // No hours are stored here. The summary shows the day alone, and saving the dialog adds 09:00
    // and 18:00 to the config.
    write_file(config_path(), config_with_schedule(R"({"enabled": true, "days": ["sat"]})"));
    MainWindow& w = open();
    EXPECT_EQ(w.schedule_summary()->text(), QStringLiteral("Sat"));

    bool saw_dialog = false;
    // The click below does not return while the dialog is open. This zero timer fires in the
    // dialog's own event loop, where it can press the buttons.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<ScheduleDialog*>(QApplication::activeModalWidget());
        // If something else or nothing is open, it gives up, and the check of saw_dialog reports
        // it.
        if (!dialog) return;
        saw_dialog = true;
        // The weekdays button replaces the selection and does not add to it: "sat" is gone from
        // the stored days.
        dialog->findChild<QPushButton*>(QStringLiteral("scheduleWeekdays"))->click();
        dialog->findChild<QPushButton*>(QStringLiteral("scheduleSave"))->click();
    });
    w.edit_schedule_button()->click();
    ASSERT_TRUE(saw_dialog);
    const ojson stored = backend::load_config();
    EXPECT_EQ(stored["master_control"]["days"], ojson::array({"mon", "tue", "wed", "thu", "fri"}));
    EXPECT_EQ(stored["master_control"]["start"], "09:00");
    EXPECT_EQ(stored["master_control"]["end"], "18:00");
    EXPECT_EQ(stored["master_control"]["enabled"], true);
    EXPECT_EQ(w.schedule_summary()->text(), QStringLiteral("Mon–Fri · 09:00–18:00"));

    // Cancel stores nothing.
    const std::string before = read_file(config_path());
    // Queued before the click for the same reason as above; reject() is what Cancel does.
    QTimer::singleShot(0, [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    w.edit_schedule_button()->click();
    EXPECT_EQ(read_file(config_path()), before);
}

// ---- closing and quitting while routing --------------------------------------------------------

TEST_F(RoutingHeaderTest, ClosingWhileRoutingAsksAndStopsWhenAgreed)
{
    serve_lock();
    MainWindow& w = open();
    // Shown, because the test follows isVisible() to see whether the window has closed.
    w.show();
    w.start_button()->click();
    settle(w);
    ASSERT_TRUE(engine_is_running());

    answer_with = QStringLiteral("Cancel");
    // False means that the close event was refused, which is what keeps the window open after
    // Cancel.
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(engine_is_running()) << "refused: routing goes on";
    EXPECT_FALSE(w.quitting());
    ASSERT_EQ(boxes.size(), 1u);
    const SeenBox& box = boxes[0];
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, QStringLiteral("Close Sortwell?"));
    EXPECT_EQ(box.text, QStringLiteral("Sortwell is currently routing emails."));
    EXPECT_EQ(box.informative, QStringLiteral("Closing Sortwell will stop email routing.\n\nNo new emails will be "
                                              "routed until Sortwell is opened and started again."));
    EXPECT_THAT(box.buttons, UnorderedElementsAre(QStringLiteral("Stop Routing and Close"), QStringLiteral("Cancel")));
    EXPECT_EQ(box.default_button, QStringLiteral("Cancel"));

    answer_with = QStringLiteral("Stop Routing and Close");
    w.close();  // the window goes once the stop, off the GUI thread, is over
    EXPECT_TRUE(w.quitting());
    // close() returns before the stop is done, so the test waits for the window to disappear
    // before it looks at the engine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 20000));
    EXPECT_FALSE(engine_is_running());
    EXPECT_TRUE(other_computer_claims()) << "the lock is given back";
    // One box for each of the two attempts: the close that follows the finished stop does not ask
    // again.
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(RoutingHeaderTest, ClosingWithoutRoutingDoesNotAsk)
{
    MainWindow& w = open();
    w.show();
    // With nothing to stop, the close is accepted at once and needs no settle().
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RoutingHeaderTest, QuitRequestWhileRoutingAsks)
{
    serve_lock();
    MainWindow& w = open();
    w.show();
    w.start_button()->click();
    settle(w);
    ASSERT_TRUE(engine_is_running());

    // Refused: the request is dropped and the application keeps running; the loop is ended
    // here without a quit request.
    answer_with = QStringLiteral("Cancel");
    QTimer fallback;
    fallback.setSingleShot(true);
    // Exit code 7 marks a loop that the test had to end, in contrast to the 0 of a quit that went
    // through.
    QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    // Queued so that the quit arrives once exec() is running; a quit asked for before the loop
    // starts would have no effect on it.
    QTimer::singleShot(0, QApplication::instance(), &QCoreApplication::quit);
    // Time for the quit request to be asked about and refused before the loop is ended.
    fallback.start(800);
    EXPECT_EQ(QApplication::exec(), 7);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Quit Sortwell?"));
    EXPECT_EQ(boxes[0].informative, QStringLiteral("Quitting Sortwell will stop email routing.\n\nNo new emails "
                                                   "will be routed until Sortwell is opened and started again."));
    EXPECT_THAT(boxes[0].buttons,
                UnorderedElementsAre(QStringLiteral("Stop Routing and Quit"), QStringLiteral("Cancel")));
    EXPECT_TRUE(engine_is_running());
    EXPECT_FALSE(w.quitting());

    // Agreed: routing stops and the quit goes through, closing the window without asking again.
    answer_with = QStringLiteral("Stop Routing and Quit");
    QTimer::singleShot(0, QApplication::instance(), &QCoreApplication::quit);
    // Here the timer is only a limit: if the stop and the quit take longer than 5 s, exec()
    // returns 7 and the check fails instead of hanging.
    fallback.start(5000);
    EXPECT_EQ(QApplication::exec(), 0) << "the quit request went through";
    // The timer has not fired when the quit succeeds, so it is stopped before it can end a later
    // loop.
    fallback.stop();
    // The last window closing asked to quit once more; that request belongs to this test only.
    QCoreApplication::removePostedEvents(QApplication::instance(), QEvent::Quit);
    EXPECT_TRUE(w.quitting());
    EXPECT_FALSE(engine_is_running());
    EXPECT_FALSE(w.isVisible());
    // One box for each quit request. Closing the window as part of the second one did not ask a
    // third time.
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(other_computer_claims());
}

}  // namespace
}  // namespace sortwell::ui
