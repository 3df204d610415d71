/*
 * Turns the configuration, the runtime status, the engine state and the end of the routing log
 * into the texts and values the routing header shows, and decides when the schedule starts or
 * stops the engine. The overloads that take a JSON configuration build a view of it and forward to
 * the overload that holds the logic. Schedule decisions build on each other: schedule_status()
 * feeds should_run_now(), which feeds schedule_enforcement(), while status_line() receives a
 * status its caller has already worked out. The two store functions change the configuration
 * passed in. Between calls, only LastActivityCache keeps a result that can change.
 */
#include "control_panel/routing_controls.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>

#include "control_panel/activity_log_file.h"
#include "control_panel/activity_log_reader.h"
#include "core/platform.h"
#include "core/text.h"

namespace sortwell::routing_controls {
namespace {


constexpr std::string_view DEFAULT_AUTHORITY_HOST = "https://login.microsoftonline.com";

// Blocks read from the end of the routing log; a line longer than a block makes the next read
// at least as long as what is pending, so a long line still costs linear time.
constexpr std::size_t LOG_BLOCK_BYTES = 64 * 1024;

// A function-local static, so the reference stays valid after the call; status_line() binds to it
// in place of a runtime status that is not an object.
const ojson& empty_object()
{
    static const ojson empty = ojson::object();
    return empty;
}

bool has_day(const std::vector<std::string>& days, std::string_view code)
{
    // Exact comparison: a code in another letter case does not count as the day.
    return std::find(days.begin(), days.end(), code) != days.end();
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// The trimmed text of a string member, when there is one that is not blank.
std::optional<std::string> present_text(const ojson& obj, std::string_view key)
{
    std::string text = trim(str_member(obj, key));
    if (text.empty()) return std::nullopt;
    return text;
}

// Whether lower-cased error text says that Microsoft could not be reached.
bool mentions_connection_failure(std::string_view lower)
{
    // The text must already be lower-cased, because the host name and the wordings are. An empty
    // host has to be skipped: every string contains the empty string, so each error would
    // otherwise count as a connection failure.
    const std::string host = authority_host_name();
    if (!host.empty() && contains(lower, host)) return true;
    return std::any_of(std::begin(CONNECTION_FAILURE_WORDINGS), std::end(CONNECTION_FAILURE_WORDINGS),
                       [&](std::string_view w) { return contains(lower, w); });
}

// "ts" read as a Unix time: a finite number, or a string holding one.
std::optional<double> time_value(const ojson* ts)
{
    if (!ts) return std::nullopt;
    double value = 0;
    if (ts->is_number()) {
        value = ts->get<double>();
    } else if (ts->is_string()) {
        const std::string_view text = trim_view(ts->get_ref<const std::string&>());
        const char* first = text.data();
        const char* last = text.data() + text.size();
        // std::from_chars does not accept a leading plus sign, so it is stepped over here.
        if (!text.empty() && *first == '+') ++first;
        auto [end, ec] = std::from_chars(first, last, value);
        // Requiring the parse to end at the last character refuses a number with text after it,
        // such as "12abc".
        if (ec != std::errc() || end != last) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // std::from_chars also reads "inf" and "nan", which would make the later elapsed-time
    // arithmetic meaningless.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// The time of the routing entry on one line of the log, when it is one with a readable time.
std::optional<double> entry_time(std::string_view line)
{
    // Blank lines are normal input here: the backwards scan yields an empty slice after the final
    // line break of the log.
    if (trim_view(line).empty()) return std::nullopt;
    std::optional<ojson> entry = activity::parse_log_line(line);
    if (!entry) return std::nullopt;
    return time_value(member(*entry, "ts"));
}

}  // namespace

// --- configuration ------------------------------------------------------------------------

bool schedule_enabled(const ojson& config)
{
    return schedule_view(config).enabled;
}

HeaderSettings header_settings(const ConfigView& config)
{
    HeaderSettings h;
    h.dry_run = config.dry_run;
    h.move_to_allocated = config.move_to_allocated;
    h.colour_code_original = config.colour_code_original;
    h.schedule_enabled = config.schedule.enabled;
    h.schedule_summary = schedule_summary(config.schedule);
    // The lockout follows test mode directly, so the two fields are equal in each result built
    // here.
    h.test_mode_lockout = h.dry_run;
    return h;
}

HeaderSettings header_settings(const ojson& config)
{
    return header_settings(ConfigView(config));
}

std::string schedule_summary(const ScheduleView& schedule)
{
    if (!schedule.enabled) return std::string(SCHEDULE_OFF);

    // Collects indices into DAY_KEYS rather than the configured codes, so the labels come out in
    // key order, a code listed twice counts once and an unknown code is dropped. Days stored as
    // key 4, key 0, key 4 give {0, 4}.
    std::vector<std::size_t> present;
    for (std::size_t i = 0; i < DAY_KEYS.size(); ++i)
        if (has_day(schedule.days, DAY_KEYS[i])) present.push_back(i);

    std::string day_text;
    if (present.empty()) {
        day_text = "No days set";
    } else if (present.size() == 7) {
        day_text = "Every day";
    } else if (present == std::vector<std::size_t>{0, 1, 2, 3, 4}) {
        day_text = "Mon–Fri";
    } else {
        for (std::size_t i : present) {
            if (!day_text.empty()) day_text += ", ";
            day_text += DAY_LABELS[i];
        }
    }

    const std::string start = trim(schedule.start);
    const std::string end = trim(schedule.end);
    // The hours are shown only as a pair; with one of them blank the summary is the day text
    // alone.
    if (start.empty() || end.empty()) return day_text;
    return day_text + " · " + start + "–" + end;
}

std::string schedule_summary(const ojson& config)
{
    return schedule_summary(schedule_view(config));
}

std::string_view schedule_status_name(ScheduleStatus status)
{
    switch (status) {
    case ScheduleStatus::off: return "off";
    case ScheduleStatus::invalid: return "invalid";
    case ScheduleStatus::outside: return "outside";
    case ScheduleStatus::inside: return "inside";
    }
    return "invalid";
}

// The checks run in a fixed order: off wins over everything, and unreadable hours report invalid
// even on a day the schedule does not list.
ScheduleStatus schedule_status(const ScheduleView& schedule, const LocalDateTime& now)
{
    if (!schedule.enabled) return ScheduleStatus::off;
    const std::optional<int> start = schedule.start_minutes;
    const std::optional<int> end = schedule.end_minutes;
    if (!start || !end) return ScheduleStatus::invalid;
    // Equal hours mean an empty window. Without this line they would reach the overnight test
    // below, where "minute >= 540 or minute < 540" holds for the whole day.
    if (*start == *end) return ScheduleStatus::outside;

    // An empty day list restricts nothing: the hours alone then decide.
    if (!schedule.days.empty() && !has_day(schedule.days, now.day_code())) return ScheduleStatus::outside;
    const int minute = now.minutes_of_day();
    // The start minute is inside and the end minute is not. For 09:00–17:00 (540 to 1020) minute
    // 1019 is inside and 1020 outside. When the end is smaller the window wraps past midnight: for
    // 22:00–06:00 (1320 to 360) minutes 1380 and 120 are inside and 360 is outside.
    const bool inside = *end > *start ? (*start <= minute && minute < *end) : (minute >= *start || minute < *end);
    return inside ? ScheduleStatus::inside : ScheduleStatus::outside;
}

ScheduleStatus schedule_status(const ojson& config, const LocalDateTime& now)
{
    return schedule_status(schedule_view(config), now);
}

// Off and invalid both give no answer rather than false, so enforcement neither starts nor stops
// an engine on account of a schedule it cannot read.
std::optional<bool> should_run_now(const ScheduleView& schedule, const LocalDateTime& now)
{
    switch (schedule_status(schedule, now)) {
    case ScheduleStatus::inside: return true;
    case ScheduleStatus::outside: return false;
    case ScheduleStatus::off:
    case ScheduleStatus::invalid: break;
    }
    return std::nullopt;
}

std::optional<bool> should_run_now(const ojson& config, const LocalDateTime& now)
{
    return should_run_now(schedule_view(config), now);
}

EnforcementAction schedule_enforcement(const ScheduleView& schedule, const LocalDateTime& now, double now_unix,
                                       double toggle_changed_at, bool engine_running)
{
    // The user just flipped the switch: their own action (or its delayed run) decides.
    if (now_unix - toggle_changed_at < SCHEDULE_TOGGLE_QUIET_SECONDS) return EnforcementAction::none;
    const std::optional<bool> run = should_run_now(schedule, now);
    if (!run) return EnforcementAction::none;
    // An action results only when the wanted and the actual state differ, so the timer can repeat
    // this without asking again for a state already reached.
    if (*run && !engine_running) return EnforcementAction::start;
    if (!*run && engine_running) return EnforcementAction::stop;
    return EnforcementAction::none;
}

EnforcementAction schedule_enforcement(const ojson& config, const LocalDateTime& now, double now_unix,
                                       double toggle_changed_at, bool engine_running)
{
    return schedule_enforcement(schedule_view(config), now, now_unix, toggle_changed_at, engine_running);
}

namespace {

// A configuration that is not an object is replaced as a whole. Indexing inserts a null member
// when the key is absent, which the second check then turns into an object. The returned reference
// points into the configuration, so use it before changing the configuration elsewhere.
ojson& master_control_for_writing(ojson& config)
{
    if (!config.is_object()) config = ojson::object();
    ojson& mc = config["master_control"];
    if (!mc.is_object()) mc = ojson::object();
    return mc;
}

}  // namespace

void store_schedule_enabled(ojson& config, bool enabled)
{
    master_control_for_writing(config)["enabled"] = enabled;
}

// Replaces these three members and leaves the rest of "master_control", including "enabled", as it
// was. The hours are stored as given, without trimming or checking.
void store_schedule(ojson& config, const std::vector<std::string>& days, const std::string& start,
                    const std::string& end)
{
    ojson& mc = master_control_for_writing(config);
    mc["days"] = days;
    mc["start"] = start;
    mc["end"] = end;
}

// --- errors -------------------------------------------------------------------------------

std::string authority_host_name()
{
    // Read from the environment on each call, so nothing here remembers an earlier value.
    const std::string configured = env_value("SORTWELL_AUTHORITY_HOST").value_or(std::string(DEFAULT_AUTHORITY_HOST));
    std::string_view h = trim_view(configured);
    if (auto scheme = h.find("://"); scheme != std::string_view::npos) h.remove_prefix(scheme + 3);
    // The path, query and fragment go first, because an '@' or ':' in them would mislead the steps
    // below. "Host:8443/path" becomes "Host:8443" here and "host" at the end.
    h = h.substr(0, h.find_first_of("/?#"));
    if (auto at = h.rfind('@'); at != std::string_view::npos) h.remove_prefix(at + 1);
    if (!h.empty() && h.front() == '[') {
        // A bracketed IPv6 host contains colons itself, so it ends at the closing bracket instead
        // of the first colon: "[a::b]:8443" gives "a::b". Without a closing bracket, everything
        // after the opening one is kept.
        h = h.substr(1, h.find(']') == std::string_view::npos ? std::string_view::npos : h.find(']') - 1);
    } else {
        h = h.substr(0, h.find(':'));
    }
    return to_lower(h);
}

std::string friendly_error_text(std::string_view text)
{
    if (is_blank(text)) return {};
    const std::string lower = to_lower(text);
    // Connection failures are tested before the sign-in words, since a token request that found no
    // host mentions both and signing in again would not help. The sign-in words match anywhere in
    // the text, so "unauthorized" counts through "auth".
    if (mentions_connection_failure(lower)) return std::string(FRIENDLY_CONNECTION);
    if (contains(lower, "token") || contains(lower, "auth") || contains(lower, "sign"))
        return std::string(FRIENDLY_SIGN_IN);
    return std::string(FRIENDLY_OTHER);
}

std::string engine_note_detail(std::string_view note)
{
    std::string text = trim(note);
    if (text.empty()) return text;
    const std::string lower = to_lower(text);
    // Other notes pass through in their own words, even those about signing in: "token expired"
    // stays as it is, while "Loop error: token expired" becomes the sign-in text.
    if (contains(lower, "loop error") || mentions_connection_failure(lower)) return friendly_error_text(text);
    return text;
}

// --- status line --------------------------------------------------------------------------

std::string_view dot_colour_hex(DotColour colour)
{
    switch (colour) {
    case DotColour::green: return "#16A34A";
    case DotColour::amber: return "#F59E0B";
    case DotColour::red: return "#DC2626";
    case DotColour::grey: return "#9CA3AF";
    }
    return "#9CA3AF";
}

StatusLine status_line(const EngineStatus& engine, const ojson& runtime_status, ScheduleStatus schedule)
{
    const ojson& rs = runtime_status.is_object() ? runtime_status : empty_object();
    const bool running = engine.state == ENGINE_RUNNING;

    StatusLine line;
    // Test mode may only change while no engine runs; Start and Stop stay clickable under the
    // schedule and answer with a toast. Set on every refresh, including the sign-in one, so a
    // Stop that left the engine running never leaves the buttons disabled.
    line.test_mode_enabled = !running;
    line.test_mode_dimmed = running;
    line.start_stop_dimmed = schedule != ScheduleStatus::off;

    // The sign-in flag counts only while the engine runs; one left in the status by an engine that
    // has ended is ignored. This branch returns early, so the engine note cannot replace the code
    // or the reconnect hint, and it is the only one that sets the last-activity text.
    if (running && truth_member(rs, "auth_required", false)) {
        line.state_text = STATE_SIGN_IN_REQUIRED;
        line.dot = DotColour::red;
        line.pulse = Pulse::stop;
        const std::optional<std::string> code = present_text(rs, "auth_code");
        line.detail_text = code ? std::string(DETAIL_CODE_PREFIX) + *code : std::string(DETAIL_RECONNECT);
        line.detail_visible = true;
        line.reconnect_button = Visibility::show;
        line.last_activity = std::string(ACTIVITY_ROUTING_PAUSED);
        return line;
    }

    if (running) {
        line.reconnect_button = Visibility::hide;
        line.pulse = Pulse::start;
        // A running engine is described by the schedule: outside its hours the header says paused
        // although the process is still there, until enforcement stops it.
        switch (schedule) {
        case ScheduleStatus::off:
        case ScheduleStatus::inside:
            line.state_text = STATE_RUNNING;
            line.dot = DotColour::green;
            break;
        case ScheduleStatus::outside:
            line.state_text = STATE_OUTSIDE_SCHEDULE;
            line.dot = DotColour::amber;
            break;
        case ScheduleStatus::invalid:
            line.state_text = STATE_SCHEDULE_INVALID;
            line.dot = DotColour::red;
            break;
        }
    } else if (engine.state == ENGINE_CRASHED) {
        // An engine that died after writing its status most likely lost its connection.
        const bool no_status = rs.empty();
        line.state_text = no_status ? STATE_STOPPED : STATE_CONNECTION_ISSUE;
        line.dot = no_status ? DotColour::grey : DotColour::red;
        line.pulse = Pulse::stop;
        // A sign-in request shown before the engine ended stays reachable, because only a running
        // engine that needs no sign-in hides the button.
        line.reconnect_button = Visibility::keep;
    } else {
        line.state_text = STATE_STOPPED;
        line.dot = DotColour::grey;
        line.pulse = Pulse::stop;
        line.reconnect_button = Visibility::keep;
    }

    line.detail_text = engine_note_detail(str_member(rs, "engine_note"));
    line.detail_visible = !line.detail_text.empty();
    return line;
}

// --- last activity ------------------------------------------------------------------------

std::optional<double> last_activity_time(const std::filesystem::path& log, std::uint64_t* bytes_read)
{
    std::uint64_t counted = 0;
    // The destructor writes the count on each way out, early returns and exceptions included. It
    // refers to the counter declared above it, which therefore outlives it.
    struct Report {
        std::uint64_t* out;
        const std::uint64_t& counted;
        ~Report()
        {
            if (out) *out = counted;
        }
    } report{bytes_read, counted};

    try {
        std::optional<activity::LogFile> file = activity::LogFile::open(log);
        if (!file) return std::nullopt;
        // The size is taken once, from the opened file; lines appended after this point are left
        // for a later call.
        const activity::LogStamp stamp = file->stamp();
        if (!stamp.exists) return std::nullopt;

        std::uint64_t pos = stamp.size;
        // With a 4 MiB limit, a 10 MiB log is read back to offset 6 MiB at most, and a smaller log
        // back to its start.
        const std::uint64_t floor = pos > LAST_ACTIVITY_SCAN_BYTES ? pos - LAST_ACTIVITY_SCAN_BYTES : 0;
        std::string data;  // from `pos` to the end of the line not yet complete
        std::string block;
        while (pos > floor) {
            // While no line break turns up the reads grow with the pending text: 64, 64, 128, then
            // 256 KiB. Each pass copies the pending text, so fixed-size reads would make a long
            // line cost quadratic time.
            const std::size_t want = std::max(LOG_BLOCK_BYTES, data.size());
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, pos - floor));
            pos -= n;
            block.resize(n);
            const std::size_t got = file->read_at(pos, block.data(), n);
            counted += got;
            if (got != n) return std::nullopt;  // the file shrank under us: it was replaced
            // The new block lies earlier in the file, so the pending text goes behind it; after
            // the swap, the data again begins at the current position.
            block.append(data);
            data.swap(block);

            // Every line that starts after a line break in `data` is complete.
            std::size_t end = data.size();
            // Goes from the newest line to the oldest, so the first readable time is the answer.
            // For "A\nB\n" it tries the empty slice after the last break, then "B", and stops with
            // "A" left over.
            while (end > 0) {
                const std::size_t nl = data.rfind('\n', end - 1);
                if (nl == std::string::npos) break;
                if (auto t = entry_time(std::string_view(data).substr(nl + 1, end - nl - 1))) return t;
                end = nl;
            }
            // What remains may lack its beginning, which lies in the block before. If the scan
            // stops at its limit instead of the start of the file, this remainder is dropped
            // unparsed.
            data.resize(end);
        }
        // The first line of the file, when the scan reached it.
        if (pos == 0 && !data.empty()) return entry_time(data);
    } catch (const std::exception&) {
        // An unreadable log reads as one without activity.
    }
    return std::nullopt;
}

// Values are cut, not rounded: 3599 seconds read "59 min ago" and 7199 read "1 hr ago". Hours are
// the largest unit, so 90000 seconds read "25 hr ago". A negative value, from an entry dated ahead
// of the clock, reads "just now".
std::string elapsed_text(double elapsed_seconds)
{
    if (elapsed_seconds < 60) return "just now";
    if (elapsed_seconds < 3600) return std::to_string(static_cast<long long>(elapsed_seconds / 60)) + " min ago";
    return std::to_string(static_cast<long long>(elapsed_seconds / 3600)) + " hr ago";
}

std::string last_activity_text(const std::filesystem::path& log, double now_unix)
{
    const std::optional<double> ts = last_activity_time(log);
    if (!ts) return std::string(ACTIVITY_WAITING);
    return std::string(ACTIVITY_PREFIX) + elapsed_text(now_unix - *ts);
}

std::optional<double> LastActivityCache::time(const std::filesystem::path& log)
{
    // The stamp must be taken before the log is read. If a line arrives in between, the stored
    // stamp is already out of date and the next call reads again; taken afterwards, it could hide
    // that line.
    const activity::LogStamp stamp = activity::log_stamp(log);
    // Device and file id tell a replaced log from the old one even when path, size and
    // modification time agree.
    const bool same = valid_ && stamp.exists && log == path_ && stamp.device == device_ &&
                      stamp.file_id == file_id_ && stamp.size == size_ && stamp.mtime_ns == mtime_ns_;
    // An answer of "no entry" is reused as well, which spares the scan of a log without a usable
    // entry.
    if (same) return time_;
    time_ = last_activity_time(log);
    // A missing log is looked at again every time: it may appear at any moment.
    valid_ = stamp.exists;
    path_ = log;
    device_ = stamp.device;
    file_id_ = stamp.file_id;
    size_ = stamp.size;
    mtime_ns_ = stamp.mtime_ns;
    return time_;
}

// Only the entry's time is cached; the elapsed part is worked out on each call, so the text keeps
// ageing while the log stays unchanged.
std::string LastActivityCache::text(const std::filesystem::path& log, double now_unix)
{
    const std::optional<double> ts = time(log);
    if (!ts) return std::string(ACTIVITY_WAITING);
    return std::string(ACTIVITY_PREFIX) + elapsed_text(now_unix - *ts);
}

// --- other actions ------------------------------------------------------------------------

ReconnectPlan reconnect_plan(const ojson& runtime_status)
{
    ReconnectPlan plan;
    // A blank code counts as missing, so the toast mentions the clipboard only when there is a
    // code to copy.
    plan.code = present_text(runtime_status, "auth_code");
    plan.url = present_text(runtime_status, "auth_url");
    plan.toast = plan.code ? TOAST_LOGIN_OPENED_WITH_CODE : TOAST_LOGIN_OPENED;
    return plan;
}

std::string_view start_result_toast(const EngineStatus& result)
{
    return result.state == ENGINE_RUNNING ? TOAST_STARTED : TOAST_START_FAILED;
}

std::string_view stop_result_toast(const EngineStatus& result)
{
    // Any state other than stopped, a crashed engine included, gets the cautious text.
    return result.state == ENGINE_STOPPED ? TOAST_STOPPED : TOAST_STOP_ATTEMPTED;
}

RoutingCloseTexts routing_close_texts(bool quit)
{
    RoutingCloseTexts t;
    t.title = quit ? "Quit Sortwell?" : "Close Sortwell?";
    t.text = "Sortwell is currently routing emails.";
    // The std::string is needed for the joining: two character pointers cannot be added.
    t.informative = std::string(quit ? "Quitting" : "Closing") +
                    " Sortwell will stop email routing.\n\n"
                    "No new emails will be routed until Sortwell is opened and started again.";
    t.destructive_button = quit ? "Stop Routing and Quit" : "Stop Routing and Close";
    return t;
}

}  // namespace sortwell::routing_controls
