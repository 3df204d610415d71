#pragma once
// The control panel's main window: a sidebar of settings pages, the routing header above the
// page on show, and the activity column. It owns the working copy of config.json, the one path
// by which every page saves a change (apply_change), the engine supervisor and the header's
// timers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>

#include "control_panel/engine_supervisor.h"
#include "control_panel/routing_controls.h"
#include "core/json_util.h"
#include "ui/ui_platform.h"

class QCloseEvent;
class QEvent;
class QFrame;
class QGraphicsOpacityEffect;
class QLabel;
class QTimeLine;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTimer;
class QVBoxLayout;

namespace sortwell::ui {

namespace widgets {
class ToggleSwitch;
}
class InfoDot;
class ActivityPanel;

inline constexpr int SIDEBAR_WIDTH = 250;
inline constexpr int ACTIVITY_PANEL_WIDTH = 500;
inline constexpr int ACTIVITY_WRAP_WIDTH = 532;
inline constexpr int WINDOWS_SPLITTER_HANDLE_WIDTH = 16;
inline constexpr int WINDOWS_CONTENT_MIN_WIDTH = 560;
inline constexpr int WINDOWS_ACTIVITY_PANE_MIN_WIDTH = 240;
inline constexpr int WINDOWS_ACTIVITY_PANEL_MIN_WIDTH = 208;
inline constexpr int TOAST_MS = 5000;
inline constexpr double DIMMED_OPACITY = 0.45;
inline constexpr int STATUS_PULSE_MS = 2400;
inline constexpr double STATUS_PULSE_LOW = 0.45;
// The pulse's frame interval: 20 frames a second keep a 2.4 s fade smooth, and an idle window
// that is routing paints a third as often as at the animation framework's 60.
inline constexpr int STATUS_PULSE_FRAME_MS = 50;

// The activity column's row limit and refresh period.
inline constexpr int ACTIVITY_ROW_LIMIT = 15;
inline constexpr int ACTIVITY_REFRESH_MS = 2000;

struct WindowSizes {
    QSize minimum;
    QSize initial;
};

// The window's minimum and initial size for `platform`. A screen whose available area is
// smaller than either gets both cut down to it, so the window always fits on it.
WindowSizes window_sizes(UiPlatform platform, const QSize& available);

// Dimming fades a widget to DIMMED_OPACITY through an opacity effect; it does not disable it.
// Undimming sets an opacity effect back to 1.0 and removes any other effect.
void set_dimmed(QWidget* widget, bool dim);

// The image shown beside the name in the sidebar: the sortwell_logo.png resource.
QString logo_path();

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // A change to the configuration document, made in place.
    using Mutator = std::function<void(ojson&)>;
    // What the pages are handed: runs the change pipeline; true when the change was saved.
    using ApplyChange = std::function<bool(const Mutator&)>;
    using Toast = std::function<void(const QString& msg, bool is_error)>;
    // Builds one settings page from the window's current configuration.
    using ViewFactory = std::function<QWidget*()>;

    // What tests replace; the defaults are the real ones.
    struct Services {
        std::unique_ptr<EngineSupervisor> engine;  // null: supervise this program
        int toast_ms = TOAST_MS;
        // Opens the sign-in address of "Reconnect Microsoft"; empty: the default browser.
        std::function<void(const std::string& url)> open_url;
        // The settings pages; tests of the shell alone may leave them out.
        bool production_views = true;
    };

    // Loads config.json from the data directory; throws what backend::load_config throws when
    // it cannot be loaded or fails validation, and no window is built.
    MainWindow();
    explicit MainWindow(Services services);
    ~MainWindow() override;

    // The settings pages in sidebar order: "People", "Filter", "Sticky", "Special", "Options",
    // "Account".
    static const QStringList& view_names();

    // The configuration as last loaded.
    const ojson& cfg() const { return cfg_; }

    // The change pipeline: loads the stored document afresh, applies `mutator`, saves it
    // (validation, backup, atomic replace), reloads it and refreshes the window. A change that
    // cannot be loaded, applied, validated or written is shown as an error toast with the
    // first line of its reason, leaves the stored document and the window's copy as they
    // were, and sets the header back from that copy; the result is then false.
    bool apply_change(const Mutator& mutator);
    // The same for a mutator that returns a value: that value, or nothing when the change
    // was refused.
    template <typename F>
        requires(!std::is_void_v<std::invoke_result_t<F&, ojson&>>)
    std::optional<std::invoke_result_t<F&, ojson&>> apply_change(F&& mutator)
    {
        std::optional<std::invoke_result_t<F&, ojson&>> result;
        if (!apply_change(Mutator([&](ojson& doc) { result.emplace(mutator(doc)); }))) return std::nullopt;
        return result;
    }
    ApplyChange apply_change_fn();

    // A short message in the header. It is emptied TOAST_MS after it is shown, together with
    // any later toast still on show then.
    void toast(const QString& msg, bool is_error = false);
    Toast toast_fn();

    // Shows the page `name`, built afresh; an unknown name (or a page not built yet) shows an
    // empty widget.
    void render_view(const QString& name);
    const QString& current_view() const { return current_view_; }
    // Installs how the page `name` is built.
    void set_view_factory(const QString& name, ViewFactory factory);
    // What a page is shown in. A factory that builds its page with this as its parent has it
    // styled once; a page built without a parent is styled again when it is put in place.
    QWidget* page_parent() const;

    // --- routing header ---------------------------------------------------------------------

    // Sets the four switches and the schedule summary from cfg, and applies the Test mode
    // lock-out (the action switches, Schedule and "Edit schedule" disabled and dimmed).
    void set_header_from_config();
    // Asks the supervisor and the runtime status, and shows the result in the status line.
    void refresh_status();
    // "Sortwell stopping…" with an amber dot, the pulse stopped at full opacity.
    void show_stopping();
    // When the engine runs: stop it (QUIT_STOP_TIMEOUT_SECONDS), give the router lock back and
    // refresh the status. Every failure is ignored. For the application's about-to-quit: the
    // event loop is ending, so this waits, first for any routing action still under way (a
    // start must not leave an engine behind), then for the stop.
    void stop_for_quit();
    // The supervisor says "running"; a failed request counts as not running.
    bool engine_running();

    // The header's handlers, as the buttons, switches and timers run them.
    void start_clicked();
    void stop_clicked();
    void reconnect_clicked();
    void edit_schedule_clicked();
    void test_mode_changed(bool on);
    void schedule_changed(bool on);
    // One run of the schedule enforcement timer.
    void enforce_schedule();
    // One run of the router-lock heartbeat timer.
    void router_lock_heartbeat();

    // A start, stop, schedule enforcement, heartbeat or stop for a close or quit is under way:
    // its network calls and waits run off the GUI thread, and Start, Stop, Test mode and the
    // Schedule switch stay disabled until it ends (its message box included).
    bool routing_action_running() const { return routing_busy_; }

    // Set once the user agreed to stop routing for a close or quit, or when the application
    // is going down; the close and quit confirmations are not asked again after it.
    bool quitting() const { return quitting_; }
    void set_quitting(bool on) { quitting_ = on; }

    // Time of the last user change of the Schedule switch (Unix seconds, 0 when none).
    double schedule_toggle_changed_at() const { return schedule_toggle_changed_at_; }

    EngineSupervisor& engine() { return *engine_; }

    // Header widgets.
    QLabel* status_dot() const { return status_dot_; }
    QLabel* state_text() const { return state_text_; }
    QLabel* detail_text() const { return detail_text_; }
    QPushButton* reconnect_button() const { return reconnect_button_; }
    QLabel* last_activity_text() const { return last_activity_text_; }
    QLabel* toast_label() const { return toast_label_; }
    QPushButton* start_button() const { return start_button_; }
    QPushButton* stop_button() const { return stop_button_; }
    widgets::ToggleSwitch* test_mode_toggle() const { return test_mode_.toggle; }
    widgets::ToggleSwitch* move_toggle() const { return move_.toggle; }
    widgets::ToggleSwitch* prefix_toggle() const { return prefix_.toggle; }
    widgets::ToggleSwitch* schedule_toggle() const { return schedule_.toggle; }
    QLabel* schedule_summary() const { return schedule_summary_; }
    QPushButton* edit_schedule_button() const { return edit_schedule_button_; }
    QTimeLine* status_pulse() const { return status_pulse_; }
    QTimer* status_timer() const { return status_timer_; }
    QTimer* schedule_timer() const { return schedule_timer_; }
    QTimer* heartbeat_timer() const { return heartbeat_timer_; }

    const std::map<QString, QPushButton*>& nav_buttons() const { return nav_buttons_; }
    ActivityPanel* activity_panel() const { return activity_panel_; }
    QSplitter* activity_splitter() const { return splitter_; }  // Windows only, else null

protected:
    // Closing while routing asks first and stops routing when the user agrees.
    void closeEvent(QCloseEvent* event) override;
    // Installed on the application: a quit request while routing asks first.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab and Shift+Tab follow the reading order of the window.
    bool focusNextPrevChild(bool next) override;

private:
    // One labelled on/off switch of the header: the switch, its label and an info dot.
    struct HeaderToggle {
        QWidget* group = nullptr;
        widgets::ToggleSwitch* toggle = nullptr;
        QLabel* label = nullptr;
        InfoDot* info = nullptr;
    };

    void build_widgets();
    QWidget* build_sidebar();
    QFrame* build_content();
    QFrame* build_header();
    QFrame* build_activity_pane();
    HeaderToggle make_toggle(const QString& text, const QString& help, bool secondary);
    void show_status();
    void connect_header();
    // Claims the router lock; when refused, shows why (for a schedule start, not the same box
    // twice in a row) and returns false.
    bool claim_for_start(bool by_schedule);
    // Claim, start, and release again when the start did not reach "running". Nothing when
    // the claim was refused.
    void start_with_lock(bool by_schedule, std::function<void(std::optional<EngineStatus>)> then);
    // Marks a routing action as under way (controls that would start another one disabled),
    // and its end: the controls come back from the configuration and the status, and a close
    // or quit asked for meanwhile goes on.
    void begin_routing_action();
    void end_routing_action();
    // Stops the engine off the GUI thread and gives the lock back, then calls `then`.
    void stop_engine_async(double timeout, bool release_lock, std::function<void(EngineStatus)> then);
    // The stop for an agreed close or quit: "Sortwell stopping…", stop, release, refresh.
    void stop_for_quit_async(std::function<void()> then);
    // The stop-routing confirmation for a quit (true) or a close; true when agreed.
    bool confirm_stop_routing(bool quit);
    // The configuration freshly loaded from disk for a router-lock call; the window's copy
    // when the stored one cannot be loaded.
    ojson lock_config() const;
    void set_status_dot(routing_controls::DotColour colour);
    void start_pulse();
    void stop_pulse();

    ojson cfg_;
    QString current_view_;
    double schedule_toggle_changed_at_ = 0;
    bool quitting_ = false;
    // Shared with the background tasks that stop and start it, which may outlive the window.
    std::shared_ptr<EngineSupervisor> engine_;
    int toast_ms_ = TOAST_MS;
    std::function<void(const std::string&)> open_url_;
    std::map<QString, ViewFactory> view_factories_;
    // Set while a start, stop, enforcement or heartbeat is under way: their message boxes run
    // an event loop in which the timers keep firing, and one must not start inside another.
    bool routing_busy_ = false;
    // A close or quit that came while an action was under way, carried out when it ends.
    bool close_pending_ = false;
    bool quit_pending_ = false;
    // The stop that a close or quit asked for has been carried out: the window may go.
    bool quit_stop_done_ = false;
    // The last refused-claim box a schedule start showed; not shown again until a claim
    // succeeds or the user changes the schedule.
    std::string schedule_claim_box_shown_;
    routing_controls::LastActivityCache last_activity_;

    std::map<QString, QPushButton*> nav_buttons_;
    QScrollArea* view_scroll_ = nullptr;
    QVBoxLayout* view_layout_ = nullptr;
    QSplitter* splitter_ = nullptr;
    ActivityPanel* activity_panel_ = nullptr;

    QLabel* status_dot_ = nullptr;
    QLabel* state_text_ = nullptr;
    QLabel* detail_text_ = nullptr;
    QPushButton* reconnect_button_ = nullptr;
    QLabel* last_activity_text_ = nullptr;
    QLabel* toast_label_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    HeaderToggle test_mode_;
    HeaderToggle move_;
    HeaderToggle prefix_;
    HeaderToggle schedule_;
    QLabel* schedule_summary_ = nullptr;
    QPushButton* edit_schedule_button_ = nullptr;

    QGraphicsOpacityEffect* status_dot_effect_ = nullptr;
    QTimeLine* status_pulse_ = nullptr;
    QTimer* status_timer_ = nullptr;
    QTimer* schedule_timer_ = nullptr;
    QTimer* heartbeat_timer_ = nullptr;
};

}  // namespace sortwell::ui
