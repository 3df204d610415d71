#pragma once
// The logic behind the main window's routing header: the schedule summary and status, the
// schedule enforcement decision, the status line, the last-activity text, the friendly error
// texts and the fixed texts of toasts and the stop-routing confirmation. Plain functions over
// the configuration, the runtime status and the supervisor's answer, so the window only
// applies the results to its widgets. No Qt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_panel/engine_supervisor.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell::routing_controls {

// --- timers -------------------------------------------------------------------------------

inline constexpr int STATUS_REFRESH_MS = 1500;
inline constexpr int SCHEDULE_ENFORCE_MS = 5000;
inline constexpr int ROUTER_LOCK_HEARTBEAT_MS = 60000;
// After the Schedule switch is turned on, enforcement runs once this much later.
inline constexpr int SCHEDULE_ON_ENFORCE_DELAY_MS = 2100;
// Enforcement stays quiet this long after a user change of the Schedule switch.
inline constexpr double SCHEDULE_TOGGLE_QUIET_SECONDS = 2.0;
// Stop button and schedule: the supervisor's default. Quit, close and a lost router lock: 5 s.
inline constexpr double STOP_TIMEOUT_SECONDS = DEFAULT_STOP_TIMEOUT_SEC;
inline constexpr double QUIT_STOP_TIMEOUT_SECONDS = 5.0;

// --- fixed texts --------------------------------------------------------------------------

inline constexpr std::string_view TOAST_TEST_MODE_LOCKED = "Stop Sortwell before changing Test mode.";
inline constexpr std::string_view TOAST_SCHEDULE_CONTROLS_START =
    "Schedule is controlling the engine. Turn Schedule off for manual control.";
inline constexpr std::string_view TOAST_SCHEDULE_CONTROLS_STOP = "Schedule is on. Turn Schedule off to stop manually.";
inline constexpr std::string_view TOAST_STARTED = "Sortwell started.";
inline constexpr std::string_view TOAST_START_FAILED = "Sortwell could not start. Check diagnostics.";
inline constexpr std::string_view TOAST_STOPPED = "Sortwell stopped.";
inline constexpr std::string_view TOAST_STOP_ATTEMPTED = "Sortwell stop attempted. Check diagnostics.";
inline constexpr std::string_view TOAST_LOGIN_OPENED_WITH_CODE = "Microsoft login opened. Code copied to clipboard.";
inline constexpr std::string_view TOAST_LOGIN_OPENED = "Microsoft login opened.";

inline constexpr std::string_view STATE_RUNNING = "Sortwell running";
inline constexpr std::string_view STATE_OUTSIDE_SCHEDULE = "Sortwell paused • Outside schedule";
inline constexpr std::string_view STATE_SCHEDULE_INVALID = "Schedule needs attention";
inline constexpr std::string_view STATE_SIGN_IN_REQUIRED = "Microsoft sign-in required";
inline constexpr std::string_view STATE_STOPPED = "Sortwell stopped";
inline constexpr std::string_view STATE_CONNECTION_ISSUE = "Connection issue";
// Shown during a stop (Stop button, close, quit) until the next refresh.
inline constexpr std::string_view STATE_STOPPING = "Sortwell stopping…";

inline constexpr std::string_view DETAIL_CODE_PREFIX = "Code: ";
inline constexpr std::string_view DETAIL_RECONNECT = "Click Reconnect Microsoft to continue.";

inline constexpr std::string_view ACTIVITY_ROUTING_PAUSED = "Routing paused";
inline constexpr std::string_view ACTIVITY_WAITING = "Waiting for new emails";
inline constexpr std::string_view ACTIVITY_PREFIX = "Last activity: ";

inline constexpr std::string_view FRIENDLY_CONNECTION =
    "Connection issue. Sortwell could not reach Microsoft. Emails will remain safely in the inbox.";
inline constexpr std::string_view FRIENDLY_SIGN_IN = "Microsoft sign-in required. Please reconnect Sortwell.";
inline constexpr std::string_view FRIENDLY_OTHER = "Sortwell needs attention. Emails remain safely in Outlook.";

inline constexpr std::string_view SCHEDULE_OFF = "Schedule off";

// libcurl's words for a connection that could not be made (curl_easy_strerror and its error
// buffer), lower-cased: the texts that mean "Microsoft could not be reached".
inline constexpr std::string_view CONNECTION_FAILURE_WORDINGS[] = {
    "couldn't connect to server",
    "could not resolve host",
    "couldn't resolve host",
    "failed to connect",
};

// --- configuration ------------------------------------------------------------------------

// What the header shows of the configuration.
struct HeaderSettings {
    bool dry_run = true;               // "Test mode"
    bool move_to_allocated = false;    // "Move to Allocated"
    bool colour_code_original = true;  // "Add prefix"
    bool schedule_enabled = true;      // "Schedule"
    std::string schedule_summary;
    // Test mode locks the two action switches, the Schedule switch and "Edit schedule":
    // disabled and dimmed while this is true.
    bool test_mode_lockout = true;

    bool operator==(const HeaderSettings&) const = default;
};
HeaderSettings header_settings(const ConfigView& config);
HeaderSettings header_settings(const ojson& config);

// "master_control" "enabled" (default true).
bool schedule_enabled(const ojson& config);

// "Schedule off"; or the day text ("Mon–Fri", "Every day", "No days set", or labels joined by
// ", "), followed by " · {start}–{end}" when both hours are set.
std::string schedule_summary(const ScheduleView& schedule);
std::string schedule_summary(const ojson& config);

enum class ScheduleStatus { off, invalid, outside, inside };
// "off", "invalid", "outside", "inside".
std::string_view schedule_status_name(ScheduleStatus status);

// Whether `now` lies in the schedule. Unlike the engine, an overnight window judges the hours
// after midnight by today's day too, so the two can disagree in those hours.
ScheduleStatus schedule_status(const ScheduleView& schedule, const LocalDateTime& now);
ScheduleStatus schedule_status(const ojson& config, const LocalDateTime& now);

// Whether the schedule wants routing to run now; std::nullopt when there is nothing to enforce
// (the schedule is off, or its start or end cannot be read).
std::optional<bool> should_run_now(const ScheduleView& schedule, const LocalDateTime& now);
std::optional<bool> should_run_now(const ojson& config, const LocalDateTime& now);

enum class EnforcementAction { none, start, stop };
// One run of the schedule enforcement timer. `toggle_changed_at` is the Unix time of the
// user's last change of the Schedule switch (0 when never).
EnforcementAction schedule_enforcement(const ScheduleView& schedule, const LocalDateTime& now, double now_unix,
                                       double toggle_changed_at, bool engine_running);
EnforcementAction schedule_enforcement(const ojson& config, const LocalDateTime& now, double now_unix,
                                       double toggle_changed_at, bool engine_running);

// Mutators for the change pipeline; each creates "master_control" when it is absent (or not an
// object).
void store_schedule_enabled(ojson& config, bool enabled);
void store_schedule(ojson& config, const std::vector<std::string>& days, const std::string& start,
                    const std::string& end);

// --- errors -------------------------------------------------------------------------------

// The host name of the identity platform authority in use (SORTWELL_AUTHORITY_HOST, or
// "https://login.microsoftonline.com"), lower-cased, without scheme, port or path.
std::string authority_host_name();

// A plain-words text for an engine note or error: connection, sign-in, anything else; "" for "".
std::string friendly_error_text(std::string_view text);

// The detail text for a runtime status "engine_note": the trimmed note, or its friendly text
// when it speaks of a loop error, the authority or a failed connection; "" when blank.
std::string engine_note_detail(std::string_view note);

// --- status line --------------------------------------------------------------------------

enum class DotColour { green, amber, red, grey };
// "#16A34A", "#F59E0B", "#DC2626", "#9CA3AF".
std::string_view dot_colour_hex(DotColour colour);

enum class Pulse { start, stop };               // stop means: stopped at full opacity
enum class Visibility { show, hide, keep };     // keep: leave the widget as it is

// Everything one status refresh sets in the header.
struct StatusLine {
    std::string state_text;
    DotColour dot = DotColour::grey;
    Pulse pulse = Pulse::stop;
    std::string detail_text;
    bool detail_visible = false;
    Visibility reconnect_button = Visibility::keep;
    bool test_mode_enabled = true;
    bool test_mode_dimmed = false;
    // Start and Stop are always enabled by a refresh; dimmed while the schedule is on.
    bool start_stop_dimmed = false;
    // Set when the refresh decides the last-activity text itself; otherwise the caller shows
    // last_activity_text() of the routing log.
    std::optional<std::string> last_activity;

    bool operator==(const StatusLine&) const = default;
};

// The status line for the supervisor's answer, the runtime status document (an empty object
// when missing or unreadable) and the schedule status (off exactly when the schedule is
// disabled). A failed status request counts as "stopped".
StatusLine status_line(const EngineStatus& engine, const ojson& runtime_status, ScheduleStatus schedule);

// --- last activity ------------------------------------------------------------------------

// At most this much of the end of the routing log is read when looking for the last activity;
// a log whose last part holds no routing entry reads as having none.
inline constexpr std::uint64_t LAST_ACTIVITY_SCAN_BYTES = 4u << 20;

// The time ("ts") of the newest routing entry of the log: walks the file backwards from its
// end in blocks, skipping broken lines, manual action entries and entries without a readable
// time. std::nullopt when there is none. `bytes_read`, when given, receives how many bytes of
// the file were read.
std::optional<double> last_activity_time(const std::filesystem::path& log, std::uint64_t* bytes_read = nullptr);

// "just now", "{n} min ago", "{n} hr ago" for the seconds since the last activity.
std::string elapsed_text(double elapsed_seconds);

// "Last activity: …", or "Waiting for new emails" when the log holds no routing entry.
std::string last_activity_text(const std::filesystem::path& log, double now_unix);

// The last-activity time of one log, read again only when the file changed (another file, or
// another size or modification time): the status refresh runs every 1.5 s and the log changes
// far less often, and a log whose end holds no routing entry is costly to read.
class LastActivityCache {
public:
    std::optional<double> time(const std::filesystem::path& log);
    // The same as last_activity_text() for this cache's answer.
    std::string text(const std::filesystem::path& log, double now_unix);

private:
    std::filesystem::path path_;
    bool valid_ = false;
    std::uint64_t device_ = 0, file_id_ = 0, size_ = 0;
    std::int64_t mtime_ns_ = 0;
    std::optional<double> time_;
};

// --- other actions ------------------------------------------------------------------------

// What the Reconnect Microsoft button does with the runtime status.
struct ReconnectPlan {
    std::optional<std::string> code;  // copied to the clipboard
    std::optional<std::string> url;   // opened in the browser
    std::string_view toast;
};
ReconnectPlan reconnect_plan(const ojson& runtime_status);

// The normal-style toast after a start or a stop, by the supervisor's resulting state.
std::string_view start_result_toast(const EngineStatus& result);
std::string_view stop_result_toast(const EngineStatus& result);

// The confirmation before a close (`quit` false) or a quit while routing.
struct RoutingCloseTexts {
    std::string title;
    std::string text;
    std::string informative;
    std::string destructive_button;  // "Cancel" is the other button, and the default
};
RoutingCloseTexts routing_close_texts(bool quit);
inline constexpr std::string_view ROUTING_CLOSE_CANCEL = "Cancel";

}  // namespace sortwell::routing_controls
