// The routing header never blocks the event loop: the router-lock service and the engine are
// stand-ins that hold their answer until the test lets it go, and meanwhile a timer must fire,
// the window must paint "Sortwell stopping…", and the controls that would start a second action
// must stay disabled. Once the answer comes, the window ends in the state it always did.

#include "ui/main_window.h"

#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>

#include "control_panel/engine_supervisor.h"
#include "core/paths.h"
#include "support/fake_http_server.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "ui/message_box.h"
#include "ui/qt_test_main.h"
#include "ui/task_runner.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::write_file;

// Drives a real MainWindow through start, stop, heartbeat and close while the answers it waits for
// are held back. A click sends a request to a fake HTTP server, whose handler sits on a Gate until
// the test opens it; the engine process likewise delays its end until a file exists. A test calls
// hold() before the action, waits for someone_waiting() to know the request has arrived, checks
// the window, then opens the gate and calls settle(). The last test leaves the window out and
// checks tasks::run alone.
fs::path fake_engine()
{
    return fs::path(SORTWELL_BIN_DIR) / "sortwell-fake-engine";
}

// The schedule is off, so an engine that starts in these tests was started by a click.
const char* const CONFIG = R"({"shared_inbox": "shared@example.com", "dry_run": false,
    "master_control": {"enabled": false, "days": [], "start": "09:00", "end": "18:00"},
    "people": {"ann": {"name": "Ann", "email": "ann@example.com", "active": true}},
    "rules": [{"type": "round_robin"}]})";

// A request the service holds until the test opens the gate.
class Gate {
public:
    // Opening lasts: a request that reaches wait() later passes straight through.
    void open()
    {
        std::lock_guard<std::mutex> hold(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // The count goes up before the wait, so a test that sees someone_waiting() knows the request
    // has got this far. The predicate covers both a gate opened earlier and a spurious wake-up.
    void wait()
    {
        std::unique_lock<std::mutex> hold(mu_);
        ++waiting_;
        cv_.wait(hold, [&] { return open_; });
    }
    // The count is never lowered, so this stays true after the gate has opened. It is atomic
    // because it is read here without mu_.
    bool someone_waiting() const { return waiting_.load() > 0; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    std::atomic<int> waiting_{0};
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // Qt drops the filter when this object is destroyed, so a counter can be a local of the test.
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) ++count;
        // False passes the event on; true would swallow the paint and the label would not be
        // drawn.
        return false;
    }
};

class RoutingHeaderAsyncTest : public testing::DataDirTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(fake_engine()));
        write_file(config_path(), CONFIG);
        for (const char* path : {"/claim", "/heartbeat", "/release"}) {
            lock_.on("POST", path, [this, path = std::string(path)](const RecordedRequest&) {
                Gate* gate = path == "/claim" ? &claim_gate : path == "/heartbeat" ? &heartbeat_gate : &release_gate;
                // holding() gives mu_ back before the wait, so the test can still call hold() and
                // set_answer() while a request is held. The body is looked up after the wait,
                // which means that the answer in force when the gate opens is the one sent.
                if (holding(path)) gate->wait();
                std::lock_guard<std::mutex> hold(mu_);
                return FakeResponse::json(200, answers_[path]);
            });
        }
        // By default each call succeeds; a test replaces one body where it wants a refusal or a
        // lost lock.
        set_answer("/claim", R"({"allowed": true})");
        set_answer("/heartbeat", R"({"held": true})");
        set_answer("/release", R"({"released": true})");
    }

    void TearDown() override
    {
        // Whatever is still held is let go, so no task waits past the test.
        claim_gate.open();
        heartbeat_gate.open();
        release_gate.open();
        // The engine ends its stop once this file exists, so it is written before the wait for
        // pending tasks, one of which may be a stop.
        write_file(release_file_, "");
        (void)QTest::qWaitFor([] { return tasks::pending() == 0; }, 20000);
        window_.reset();
        test::flush_deferred_deletes();
        EngineSupervisor(fake_engine()).stop(1.0);
    }

    MainWindow& open()
    {
        MainWindow::Services services;
        services.engine = std::make_unique<EngineSupervisor>(fake_engine());
        window_ = std::make_unique<MainWindow>(std::move(services));
        // The offscreen screen is small; the window keeps the size it has on a desktop.
        window_->resize(1960, 980);
        // The paint test needs an exposed window, since a hidden one gets no paint events.
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        return *window_;
    }

    void hold(const std::string& path)
    {
        std::lock_guard<std::mutex> h(mu_);
        // Paths are not taken off the list again; opening the gate is what ends the hold.
        held_.push_back(path);
    }
    bool holding(const std::string& path)
    {
        std::lock_guard<std::mutex> h(mu_);
        return std::find(held_.begin(), held_.end(), path) != held_.end();
    }
    void set_answer(const std::string& path, const std::string& body)
    {
        std::lock_guard<std::mutex> h(mu_);
        answers_[path] = body;
    }

    // The event loop goes on while a call is held: a timer started now fires.
    static void expect_event_loop_runs()
    {
        bool fired = false;
        QTimer::singleShot(10, [&] { fired = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 5000)) << "the event loop is blocked";
    }

    static void settle(MainWindow& w)
    {
        // A timeout here ends settle() and marks the test failed, but the calling test goes on to
        // its next line. With no action under way it returns at once, so call it after the click.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.routing_action_running(); }, 20000));
    }

    // A new supervisor for each question, so the answer does not come from the window's own
    // supervisor object.
    bool engine_running() { return EngineSupervisor(fake_engine()).get_status().state == ENGINE_RUNNING; }

    // Declared before lock_, so the gates outlive the server whose handlers wait on them.
    Gate claim_gate, heartbeat_gate, release_gate;
    std::vector<QString> box_titles;
    QString answer_with;
    // The lambda writes to box_titles and reads answer_with, so both are declared above it and are
    // destroyed after it.
    ScopedMessageBoxAnswerer answerer_{[this](QMessageBox& box) {
        box_titles.push_back(box.windowTitle());
        for (QAbstractButton* b : box.buttons())
            if (b->text() == answer_with) b->click();
        return int(QMessageBox::Ok);
    }};
    // Order matters from here on: lock_url_ reads the server's address, engine_release_ reads
    // release_file_, and window_ comes after them all so that it is destroyed while the server and
    // the environment still stand.
    FakeHttpServer lock_;
    ScopedEnv lock_url_{"SORTWELL_ROUTER_LOCK_URL", lock_.base_url()};
    fs::path release_file_ = tmp.path() / "engine-may-stop";
    ScopedEnv engine_mode_{"SORTWELL_FAKE_ENGINE_MODE", std::string("hold_stop")};
    ScopedEnv engine_release_{"SORTWELL_FAKE_ENGINE_RELEASE", release_file_.string()};
    std::unique_ptr<MainWindow> window_;

private:
    std::mutex mu_;
    std::vector<std::string> held_;
    std::map<std::string, std::string> answers_;
};

TEST_F(RoutingHeaderAsyncTest, StartWaitsForTheClaimWithoutFreezingTheWindow)
{
    MainWindow& w = open();
    // The hold is set before the click; set later, the claim could already have been answered.
    hold("/claim");
    w.start_button()->click();

    ASSERT_TRUE(QTest::qWaitFor([&] { return claim_gate.someone_waiting(); }, 5000));
    expect_event_loop_runs();
    EXPECT_TRUE(w.routing_action_running());
    EXPECT_FALSE(w.start_button()->isEnabled());
    EXPECT_FALSE(w.stop_button()->isEnabled());
    EXPECT_FALSE(w.test_mode_toggle()->isEnabled());
    EXPECT_FALSE(engine_running()) << "no engine before the service allowed it";
    w.start_button()->click();  // a second start while the first is under way does nothing
    // Called as the timer would call it. Like the second click it must add no request, which the
    // count of 1 below confirms.
    w.enforce_schedule();

    claim_gate.open();
    settle(w);
    EXPECT_TRUE(engine_running());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell running"));
    EXPECT_EQ(w.toast_label()->text(), QStringLiteral("Sortwell started."));
    EXPECT_EQ(lock_.request_count(), 1u) << "one claim, no second start";
    EXPECT_TRUE(w.start_button()->isEnabled());
    EXPECT_TRUE(box_titles.empty());
}

TEST_F(RoutingHeaderAsyncTest, StopShowsStoppingAtOnceAndWaitsForTheEngineAndTheRelease)
{
    MainWindow& w = open();
    w.start_button()->click();
    settle(w);
    ASSERT_TRUE(engine_running());

    // Set after the start has settled, so the only held steps are the engine's end and the
    // release.
    hold("/release");
    // Installed before the click, so the paint of the new text cannot be missed.
    PaintCounter paints(w.state_text());
    w.stop_button()->click();
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopping…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }, 5000)) << "\"Sortwell stopping…\" was never painted";
    EXPECT_TRUE(engine_running()) << "the engine holds its stop";
    // The status refresh (every 1.5 s) keeps its hands off while the stop is under way.
    QTest::qWait(1700);
    // The 1.7 s wait is longer than the 1.5 s refresh interval, so at least one refresh fell due
    // before this check.
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopping…"));
    EXPECT_FALSE(w.start_button()->isEnabled());
    EXPECT_FALSE(w.stop_button()->isEnabled());

    // The stop has two steps: the file lets the engine end, and then the release request arrives
    // at its gate.
    write_file(release_file_, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return release_gate.someone_waiting(); }, 10000));
    expect_event_loop_runs();
    EXPECT_TRUE(w.routing_action_running()) << "the release is part of the stop";

    release_gate.open();
    settle(w);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
    EXPECT_EQ(w.toast_label()->text(), QStringLiteral("Sortwell stopped."));
    EXPECT_TRUE(w.start_button()->isEnabled());
    EXPECT_TRUE(w.stop_button()->isEnabled());
    EXPECT_TRUE(w.test_mode_toggle()->isEnabled());
}

TEST_F(RoutingHeaderAsyncTest, AHeldHeartbeatThatLosesTheLockStopsRouting)
{
    MainWindow& w = open();
    w.start_button()->click();
    settle(w);
    ASSERT_TRUE(engine_running());

    hold("/heartbeat");
    set_answer("/heartbeat", R"({"held": false})");
    w.router_lock_heartbeat();
    ASSERT_TRUE(QTest::qWaitFor([&] { return heartbeat_gate.someone_waiting(); }, 5000));
    expect_event_loop_runs();
    EXPECT_TRUE(engine_running());

    // Written before the gate opens: the lost lock leads to a stop, which would otherwise hang on
    // the engine until settle() times out.
    write_file(release_file_, "");
    heartbeat_gate.open();
    settle(w);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(box_titles, std::vector<QString>{QStringLiteral("Router lock lost")});
    EXPECT_EQ(w.state_text()->text(), QStringLiteral("Sortwell stopped"));
}

TEST_F(RoutingHeaderAsyncTest, ClosingDuringAStartAsksWhenRoutingAndClosesOnceStopped)
{
    MainWindow& w = open();
    hold("/claim");
    w.start_button()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return claim_gate.someone_waiting(); }, 5000));

    // Not routing yet: the close waits for the start instead of leaving an engine behind.
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    // Set before the claim is let go, because the question appears once the start has finished.
    answer_with = QStringLiteral("Stop Routing and Close");
    write_file(release_file_, "");
    claim_gate.open();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 20000));
    EXPECT_EQ(box_titles, std::vector<QString>{QStringLiteral("Close Sortwell?")});
    EXPECT_FALSE(engine_running()) << "no engine outlives the window";
    EXPECT_TRUE(w.quitting());
}

TEST_F(RoutingHeaderAsyncTest, AResultForAWindowThatIsGoneIsDropped)
{
    MainWindow& w = open();
    hold("/claim");
    // A refusal is chosen because it would open a box if it were still delivered, which makes a
    // stray result visible.
    set_answer("/claim", R"({"allowed": false})");
    w.start_button()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return claim_gate.someone_waiting(); }, 5000));
    // The task is still in flight here, and w refers to a destroyed window from now on.
    window_.reset();
    test::flush_deferred_deletes();

    claim_gate.open();
    ASSERT_TRUE(QTest::qWaitFor([] { return tasks::pending() == 0; }, 10000));
    // Gives a result that is already queued the chance to arrive, so that the empty list below
    // means dropped and not merely late.
    QCoreApplication::processEvents();
    EXPECT_TRUE(box_titles.empty()) << "the refused claim's box belonged to the window that is gone";
}

// The task mechanism itself: the work runs off the GUI thread and the result on it.
TEST(TaskRunnerTest, WorkRunsOffTheGuiThreadAndTheResultComesBackOnIt)
{
    QObject receiver;
    const auto gui = QThread::currentThread();
    QThread* worker = nullptr;
    std::optional<TaskResult<int>> got;
    // The thread pointer is compared and never followed. It is read only after the result has come
    // back, when the work has finished writing it.
    tasks::run(&receiver, [&] { worker = QThread::currentThread(); return 42; },
               [&](TaskResult<int> r) {
                   EXPECT_EQ(QThread::currentThread(), gui);
                   got = std::move(r);
               });
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 5000));
    EXPECT_NE(worker, gui);
    EXPECT_EQ(got->value, 42);

    // Work that returns nothing reports std::monostate as its value. An exception it throws does
    // not escape the worker: it comes back as a result with ok() false and the exception's text in
    // error.
    std::optional<TaskResult<std::monostate>> failed;
    tasks::run(&receiver, [] { throw std::runtime_error("no answer"); },
               [&](TaskResult<std::monostate> r) { failed = std::move(r); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.has_value(); }, 5000));
    EXPECT_FALSE(failed->ok());
    EXPECT_EQ(failed->error, "no answer");
    EXPECT_EQ(tasks::pending(), 0);
}

}  // namespace
}  // namespace sortwell::ui
