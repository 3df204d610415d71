// The main window's routing header: the status line and its pulse, Start and Stop, the
// schedule and its enforcement, the Test mode and action switches, Reconnect Microsoft, the
// router-lock claim and heartbeat, and the close and quit confirmations while routing. The
// decisions live in routing_controls and router_lock; this file applies them to the widgets.

#include <exception>
#include <string>
#include <utility>

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimeLine>
#include <QTimer>

#include "control_panel/backend.h"
#include "control_panel/platform_utils.h"
#include "control_panel/router_lock.h"
#include "core/clock.h"
#include "core/paths.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/schedule_dialog.h"
#include "ui/task_runner.h"
#include "ui/text_util.h"
#include "ui/widgets/toggle_switch.h"

namespace sortwell::ui {

namespace {

namespace rc = routing_controls;

// A warning box with a single "OK" button.
void warn(QWidget* parent, const std::string& title, const std::string& text, const std::string& informative)
{
    auto box = message_box::create(parent, qstr(title), qstr(text), QMessageBox::Warning, qstr(informative));
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    message_box::exec(*box);
}

}  // namespace

void MainWindow::connect_header()
{
    connect(start_button_, &QPushButton::clicked, this, &MainWindow::start_clicked);
    connect(stop_button_, &QPushButton::clicked, this, &MainWindow::stop_clicked);
    connect(reconnect_button_, &QPushButton::clicked, this, &MainWindow::reconnect_clicked);
    connect(edit_schedule_button_, &QPushButton::clicked, this, &MainWindow::edit_schedule_clicked);
    connect(test_mode_.toggle, &widgets::ToggleSwitch::toggled, this, &MainWindow::test_mode_changed);
    connect(schedule_.toggle, &widgets::ToggleSwitch::toggled, this, &MainWindow::schedule_changed);
    connect(move_.toggle, &widgets::ToggleSwitch::toggled, this,
            [this](bool on) { apply_change([on](ojson& doc) { doc["move_to_allocated"] = on; }); });
    connect(prefix_.toggle, &widgets::ToggleSwitch::toggled, this,
            [this](bool on) { apply_change([on](ojson& doc) { doc["colour_code_original"] = on; }); });
}

// --- header from the configuration ---------------------------------------------------------

void MainWindow::set_header_from_config()
{
    const rc::HeaderSettings h = rc::header_settings(cfg_);
    test_mode_.toggle->setChecked(h.dry_run);
    move_.toggle->setChecked(h.move_to_allocated);
    prefix_.toggle->setChecked(h.colour_code_original);
    schedule_.toggle->setChecked(h.schedule_enabled);
    schedule_summary_->setText(QString::fromStdString(h.schedule_summary));
    // The summary beside the switch is what a listener hears after its state.
    schedule_.toggle->setAccessibleDescription(schedule_summary_->text());

    const bool locked = h.test_mode_lockout;
    for (const HeaderToggle* t : {&move_, &prefix_, &schedule_}) {
        t->toggle->setEnabled(!locked);
        set_dimmed(t->group, locked);
    }
    if (routing_busy_) schedule_.toggle->setEnabled(false);
    edit_schedule_button_->setEnabled(!locked);
    set_dimmed(schedule_summary_, locked);
    set_dimmed(edit_schedule_button_, locked);
}

// --- status line ---------------------------------------------------------------------------

void MainWindow::set_status_dot(rc::DotColour colour)
{
    // The status refresh sets the colour every 1.5 s: a style sheet set again, even the same,
    // styles the dot anew and lays the header out again.
    const QString style = QStringLiteral("color: %1; font-size: 14px;").arg(qstr(rc::dot_colour_hex(colour)));
    if (status_dot_->styleSheet() != style) status_dot_->setStyleSheet(style);
}

void MainWindow::start_pulse()
{
    if (status_pulse_->state() != QTimeLine::Running) status_pulse_->start();
}

void MainWindow::stop_pulse()
{
    status_pulse_->stop();
    status_dot_effect_->setOpacity(1.0);
}

void MainWindow::refresh_status()
{
    // Runs from a timer: a failure must not escape into the event loop.
    try {
        show_status();
    } catch (const std::exception&) {
    }
}

void MainWindow::show_status()
{
    EngineStatus engine;  // a failed request counts as stopped
    try {
        engine = engine_->get_status();
    } catch (const std::exception&) {
    }
    const LocalDateTime now = current_clock().local_now();
    const double now_unix = current_clock().unix_seconds();
    const rc::StatusLine line =
        rc::status_line(engine, backend::load_runtime_status(), rc::schedule_status(cfg_, now));

    state_text_->setText(QString::fromStdString(line.state_text));
    set_status_dot(line.dot);
    if (line.pulse == rc::Pulse::start) start_pulse();
    else stop_pulse();
    detail_text_->setText(QString::fromStdString(line.detail_text));
    detail_text_->setVisible(line.detail_visible);
    if (line.reconnect_button != rc::Visibility::keep)
        reconnect_button_->setVisible(line.reconnect_button == rc::Visibility::show);

    // An action under way keeps the controls that would start another one disabled.
    test_mode_.toggle->setEnabled(line.test_mode_enabled && !routing_busy_);
    set_dimmed(test_mode_.group, line.test_mode_dimmed);
    start_button_->setEnabled(!routing_busy_);
    stop_button_->setEnabled(!routing_busy_);
    set_dimmed(start_button_, line.start_stop_dimmed);
    set_dimmed(stop_button_, line.start_stop_dimmed);

    const std::string activity =
        line.last_activity ? *line.last_activity : last_activity_.text(paths::routing_log(), now_unix);
    last_activity_text_->setText(QString::fromStdString(activity));
}

void MainWindow::show_stopping()
{
    state_text_->setText(qstr(rc::STATE_STOPPING));
    set_status_dot(rc::DotColour::amber);
    stop_pulse();
}

bool MainWindow::engine_running()
{
    try {
        return engine_->get_status().state == ENGINE_RUNNING;
    } catch (const std::exception&) {
        return false;
    }
}

// --- routing actions ------------------------------------------------------------------------

void MainWindow::begin_routing_action()
{
    routing_busy_ = true;
    start_button_->setEnabled(false);
    stop_button_->setEnabled(false);
    test_mode_.toggle->setEnabled(false);
    schedule_.toggle->setEnabled(false);
}

void MainWindow::end_routing_action()
{
    routing_busy_ = false;
    set_header_from_config();
    refresh_status();
    // A close or quit that waited for this action goes on now, and asks again if it must.
    if (std::exchange(close_pending_, false)) QTimer::singleShot(0, this, [this] { close(); });
    if (std::exchange(quit_pending_, false))
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

void MainWindow::stop_engine_async(double timeout, bool release_lock, std::function<void(EngineStatus)> then)
{
    tasks::run(
        this,
        [engine = engine_, timeout, release_lock, cfg = lock_config()] {
            EngineStatus result;
            try {
                result = engine->stop(timeout);
            } catch (const std::exception&) {
                result.state = ENGINE_CRASHED;  // not known to have stopped
            }
            if (release_lock) release_router_lock_quietly(cfg);
            return result;
        },
        [then = std::move(then)](TaskResult<EngineStatus> r) {
            EngineStatus result;
            if (r.value) result = *r.value;
            else result.state = ENGINE_CRASHED;
            then(result);
        });
}

// --- router lock ---------------------------------------------------------------------------

ojson MainWindow::lock_config() const
{
    try {
        return backend::load_config();
    } catch (const std::exception&) {
        return cfg_;
    }
}

namespace {

// What a start off the GUI thread found: the claim's outcome, and the engine's state when the
// claim allowed a start.
struct StartOutcome {
    ClaimOutcome claim;
    std::optional<EngineStatus> engine;
};

}  // namespace

void MainWindow::start_with_lock(bool by_schedule, std::function<void(std::optional<EngineStatus>)> then)
{
    tasks::run(
        this,
        [engine = engine_, cfg = lock_config()] {
            StartOutcome out;
            out.claim = claim_before_start(cfg);
            if (!out.claim.may_start) return out;
            EngineStatus result;
            try {
                result = engine->start();
            } catch (const std::exception& e) {
                result.state = ENGINE_STOPPED;
                result.start_error = e.what();
            }
            if (result.state != ENGINE_RUNNING) release_router_lock_quietly(cfg);
            out.engine = result;
            return out;
        },
        [this, by_schedule, then = std::move(then)](TaskResult<StartOutcome> r) {
            if (!r.value) r.value.emplace().claim = claim_failure_outcome(platform_utils::other_machine_label());
            const ClaimOutcome& outcome = r.value->claim;
            if (outcome.may_start) {
                schedule_claim_box_shown_.clear();
            } else {
                // The schedule retries every few seconds; the same refusal is told once.
                const std::string box_key = outcome.box_title + '\n' + outcome.box_informative;
                if (!by_schedule || box_key != schedule_claim_box_shown_) {
                    if (by_schedule) schedule_claim_box_shown_ = box_key;
                    warn(this, outcome.box_title, outcome.box_text, outcome.box_informative);
                }
                if (!outcome.toast.empty()) toast(QString::fromStdString(outcome.toast), true);
            }
            then(r.value->engine);
        });
}

void MainWindow::router_lock_heartbeat()
{
    if (routing_busy_ || !engine_running()) return;
    begin_routing_action();
    tasks::run(
        this, [cfg = lock_config()] { return check_router_lock(cfg); },
        [this](TaskResult<HeartbeatResult> r) {
            // No answer is not a loss: routing goes on and the next heartbeat asks again.
            if (!r.value || *r.value != HeartbeatResult::Lost) {
                end_routing_action();
                return;
            }
            const RouterLockLostTexts texts = router_lock_lost_texts();
            state_text_->setText(QString::fromStdString(texts.state_text));
            set_status_dot(rc::DotColour::amber);
            stop_pulse();
            // Another computer holds the lock now: it is not ours to release.
            stop_engine_async(rc::QUIT_STOP_TIMEOUT_SECONDS, false, [this, texts](EngineStatus) {
                refresh_status();
                warn(this, texts.box_title, texts.box_text, texts.box_informative);
                end_routing_action();
            });
        });
}

// --- Start, Stop, schedule -----------------------------------------------------------------

void MainWindow::start_clicked()
{
    if (schedule_.toggle->isChecked()) {
        toast(qstr(rc::TOAST_SCHEDULE_CONTROLS_START), true);
        return;
    }
    if (routing_busy_) return;
    begin_routing_action();
    start_with_lock(false, [this](std::optional<EngineStatus> result) {
        refresh_status();
        if (result) toast(qstr(rc::start_result_toast(*result)));
        end_routing_action();
    });
}

void MainWindow::stop_clicked()
{
    if (schedule_.toggle->isChecked()) {
        toast(qstr(rc::TOAST_SCHEDULE_CONTROLS_STOP), true);
        return;
    }
    if (routing_busy_) return;
    begin_routing_action();
    show_stopping();
    stop_engine_async(rc::STOP_TIMEOUT_SECONDS, true, [this](EngineStatus result) {
        refresh_status();
        toast(qstr(rc::stop_result_toast(result)));
        end_routing_action();
    });
}

void MainWindow::enforce_schedule()
{
    if (routing_busy_) return;
    const Clock& clock = current_clock();
    const rc::EnforcementAction action = rc::schedule_enforcement(
        cfg_, clock.local_now(), clock.unix_seconds(), schedule_toggle_changed_at_, engine_running());
    switch (action) {
    case rc::EnforcementAction::none: return;
    case rc::EnforcementAction::start:
        begin_routing_action();
        start_with_lock(true, [this](std::optional<EngineStatus>) { end_routing_action(); });
        return;
    case rc::EnforcementAction::stop:
        begin_routing_action();
        stop_engine_async(rc::STOP_TIMEOUT_SECONDS, true, [this](EngineStatus) { end_routing_action(); });
        return;
    }
}

void MainWindow::schedule_changed(bool on)
{
    apply_change([on](ojson& doc) { rc::store_schedule_enabled(doc, on); });
    schedule_toggle_changed_at_ = current_clock().unix_seconds();
    schedule_claim_box_shown_.clear();
    if (on) QTimer::singleShot(rc::SCHEDULE_ON_ENFORCE_DELAY_MS, this, &MainWindow::enforce_schedule);
}

void MainWindow::edit_schedule_clicked()
{
    ScheduleDialog dialog(cfg_, this);
    if (dialog.exec() != QDialog::Accepted) return;
    const ScheduleDialog::Value value = dialog.value();
    apply_change([&value](ojson& doc) { rc::store_schedule(doc, value.days, value.start, value.end); });
}

void MainWindow::test_mode_changed(bool on)
{
    // A routing session keeps the mode it started with.
    if (routing_busy_ || engine_running()) {
        set_header_from_config();
        toast(qstr(rc::TOAST_TEST_MODE_LOCKED), true);
        return;
    }
    apply_change([on](ojson& doc) { doc["dry_run"] = on; });
}

void MainWindow::reconnect_clicked()
{
    const rc::ReconnectPlan plan = rc::reconnect_plan(backend::load_runtime_status());
    if (plan.code) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(*plan.code));
    }
    if (plan.url) {
        try {
            if (open_url_) open_url_(*plan.url);
            else platform_utils::open_url(*plan.url);
        } catch (const std::exception&) {
        }
    }
    toast(qstr(plan.toast));
}

// --- closing and quitting ------------------------------------------------------------------

bool MainWindow::confirm_stop_routing(bool quit)
{
    const rc::RoutingCloseTexts texts = rc::routing_close_texts(quit);
    auto box = message_box::create(this, qstr(texts.title), qstr(texts.text), QMessageBox::Warning,
                                   qstr(texts.informative));
    QPushButton* stop = box->addButton(qstr(texts.destructive_button), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(qstr(rc::ROUTING_CLOSE_CANCEL), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    message_box::size_routing_close_warning(*box);
    message_box::exec(*box);
    return box->clickedButton() == stop;
}

void MainWindow::stop_for_quit_async(std::function<void()> then)
{
    begin_routing_action();
    show_stopping();
    stop_engine_async(rc::QUIT_STOP_TIMEOUT_SECONDS, true, [this, then = std::move(then)](EngineStatus) {
        end_routing_action();
        then();
    });
}

void MainWindow::stop_for_quit()
{
    // The event loop is ending: nothing can be delivered any more, so wait here. An action
    // still under way (a start, say) finishes first, or it could leave an engine behind.
    tasks::wait_for_work(static_cast<int>((ROUTER_LOCK_TIMEOUT_SECONDS + rc::QUIT_STOP_TIMEOUT_SECONDS + 5) * 1000));
    quit_stop_done_ = true;
    if (!engine_running()) return;
    show_stopping();
    try {
        (void)engine_->stop(rc::QUIT_STOP_TIMEOUT_SECONDS);
    } catch (const std::exception&) {
    }
    release_router_lock_quietly(lock_config());
    refresh_status();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (routing_busy_) {
        // Wait for the action under way; asking first when routing, as a close always does.
        if (!quitting_ && engine_running()) {
            if (!confirm_stop_routing(false)) {
                event->ignore();
                return;
            }
            quitting_ = true;
        }
        close_pending_ = true;
        event->ignore();
        return;
    }
    if (quit_stop_done_ || !engine_running()) {
        event->accept();
        return;
    }
    if (!quitting_ && !confirm_stop_routing(false)) {
        event->ignore();
        return;
    }
    quitting_ = true;
    event->ignore();
    stop_for_quit_async([this] {
        quit_stop_done_ = true;
        close();
    });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Every event of the application passes here: look at nothing but a quit request.
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance())
        return QMainWindow::eventFilter(watched, event);
    if (routing_busy_) {
        // Held until the action under way ends; asked first when routing.
        if (!quitting_ && engine_running()) {
            if (!confirm_stop_routing(true)) return true;
            quitting_ = true;
        }
        quit_pending_ = true;
        return true;
    }
    if (quit_stop_done_ || !engine_running()) return QMainWindow::eventFilter(watched, event);
    if (!quitting_ && !confirm_stop_routing(true)) return true;  // dropped: the application keeps running
    quitting_ = true;
    stop_for_quit_async([this] {
        quit_stop_done_ = true;
        QCoreApplication::quit();
    });
    return true;
}

}  // namespace sortwell::ui
