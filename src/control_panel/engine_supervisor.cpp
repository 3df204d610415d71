#include "control_panel/engine_supervisor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>

#include "control_panel/platform_utils.h"
#include "control_panel/process_launcher.h"
#include "core/clock.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"

namespace sortwell {

namespace fs = std::filesystem;

namespace {

constexpr auto STOP_POLL_INTERVAL = std::chrono::milliseconds(100);
// After SIGKILL the process needs a moment to go; waiting for that keeps a restart from
// overlapping the old engine and lets a child of ours be reaped at once.
constexpr auto KILL_SETTLE_LIMIT = std::chrono::seconds(1);
constexpr auto KILL_SETTLE_STEP = std::chrono::milliseconds(10);
constexpr std::size_t TAIL_BLOCK_BYTES = 4096;
constexpr double MAX_STOP_WAIT_SEC = 86400.0;

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// The decimal process id held by an id file; nullopt when the file is missing, unreadable or
// holds anything but a number.
std::optional<long> read_pid_file(const fs::path& path)
{
    std::string text;
    try {
        text = read_whole_file(path);
    } catch (...) {
        return std::nullopt;
    }
    auto value = parse_int_text(text);
    if (!value || *value < std::numeric_limits<long>::min() || *value > std::numeric_limits<long>::max())
        return std::nullopt;
    return static_cast<long>(*value);
}

void write_pid_file(const fs::path& path, long pid)
{
    // Replaced in one rename so that another control panel never reads a half-written id.
    try {
        make_private_dirs(path.parent_path());
        replace_file_atomically(path, std::to_string(pid), ".router_", ".pid");
    } catch (...) {
    }
}

std::optional<double> modified_unix_seconds(const fs::path& path)
{
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// Length of the well-formed UTF-8 sequence at the front of `s`, 0 when it does not decode
// (stray continuation byte, truncated, overlong, surrogate or beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return len;
}

// The text with every undecodable byte dropped.
std::string drop_invalid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_sequence_length(bytes.substr(i));
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Code points of valid UTF-8.
std::size_t char_count(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// The trimmed, valid line as shown: cut to its last `max_chars` characters behind "…".
std::string shown_line(const std::string& clean, std::size_t max_chars)
{
    if (char_count(clean) <= max_chars) return clean;
    std::size_t start = clean.size();
    for (std::size_t kept = 0; kept < max_chars && start > 0;) {
        --start;
        if (!is_continuation(clean[start])) ++kept;
    }
    return "\xE2\x80\xA6" + clean.substr(start);
}

// Drops the white space at the end of `bytes`. Bytes that do not decode are not white space, so
// the partial character at the front of a block boundary stays until the rest of it is read.
void trim_end(std::string& bytes)
{
    std::string_view kept = trim_view(bytes);
    if (kept.empty()) bytes.clear();
    else bytes.resize(static_cast<std::size_t>(kept.data() + kept.size() - bytes.data()));
}

std::string two_digits(int v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::string id_text(const std::optional<long>& pid)
{
    return pid ? std::to_string(*pid) : "None";
}

}  // namespace

fs::path engine_working_dir(const fs::path& executable)
{
    std::error_code ec;
    fs::path exe = fs::absolute(executable, ec);
    if (ec) exe = executable;
    fs::path dir = exe.parent_path();
    fs::path above = dir.parent_path().parent_path();
    if (!above.empty() && fs::is_directory(above, ec)) return above;
    return dir;
}

EngineSupervisor::EngineSupervisor(fs::path executable)
    : executable_(executable.empty() ? executable_path() : std::move(executable))
{
    try {
        ensure_logs_dir();
    } catch (...) {
        // Every later write creates the folder again when it needs it.
    }
}

void EngineSupervisor::remove_lock_unless_held() const
{
    // The lock of another live program of the routing core (sortwell-check) is its own.
    const std::optional<long> holder = read_pid_file(paths::instance_lock());
    if (holder && *holder != 0 && alive(*holder) && !process_launcher::is_engine_process(*holder, executable_)) return;
    remove_quietly(paths::instance_lock());
}

bool EngineSupervisor::alive(long pid) const
{
    // An engine this process started stays a zombie, alive to the liveness test, until reaped.
    process_launcher::reap_if_exited(pid);
    return platform_utils::process_exists(pid);
}

void EngineSupervisor::log_event(std::string_view event) const
{
    LocalDateTime t = current_clock().local_now();
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
    std::string line = std::string(date) + " " + two_digits(t.hour) + ":" + two_digits(t.minute) + ":" +
                       two_digits(t.second) + " | " + std::string(event) + "\n";
    try {
        make_private_dirs(paths::logs_dir());
        append_to_file(paths::supervisor_log(), line);
    } catch (...) {
    }
}

EngineStatus EngineSupervisor::get_status()
{
    EngineStatus status;
    status.last_error = tail_last_error();

    const fs::path lock = paths::instance_lock();
    const fs::path pid_file = paths::router_pid();
    std::error_code ec;
    if (fs::exists(lock, ec)) {
        std::optional<double> started_at = modified_unix_seconds(lock);
        std::optional<long> holder = read_pid_file(lock);
        const bool holder_alive = holder && *holder != 0 && alive(*holder);
        // Other programs of the routing core (sortwell-check) hold this lock too: only a holder
        // that passes the engine check may replace the engine that router.pid names.
        if (holder_alive && process_launcher::is_engine_process(*holder, executable_)) {
            if (read_pid_file(pid_file) != holder) write_pid_file(pid_file, *holder);
            status.state = ENGINE_RUNNING;
            status.pid = holder;
            status.started_at = started_at;
            return status;
        }
        if (!holder_alive) status.stale_lock_cleared = fs::remove(lock, ec);
    }

    std::optional<long> pid = read_pid_file(pid_file);
    if (!pid || *pid == 0) {
        status.state = ENGINE_STOPPED;
        return status;
    }
    status.pid = pid;
    status.state = alive(*pid) ? ENGINE_RUNNING : ENGINE_CRASHED;
    return status;
}

EngineStatus EngineSupervisor::start()
{
    EngineStatus current = get_status();
    if (current.state == ENGINE_RUNNING) return current;

    process_launcher::LaunchRequest request;
    request.program = executable_;
    request.working_dir = engine_working_dir(executable_);
    request.extra_env = {{"SORTWELL_OK", "1"}, {"SORTWELL_RUN_ENGINE", "1"}};
    request.output_file = paths::router_errors_log();

    log_event("START requested");
    try {
        ensure_logs_dir();
    } catch (...) {
        // The launch reports the output file it cannot open.
    }
    // A stop request left from an earlier run would end the new engine at once.
    remove_quietly(paths::stop_file());

    process_launcher::LaunchResult launched;
    if (executable_.empty()) launched.error = "cannot find this program's own executable";
    else launched = process_launcher::launch_detached(request);
    if (launched.pid == 0) {
        EngineStatus status = get_status();
        status.start_error = launched.error;
        return status;
    }

    const long pid = static_cast<long>(launched.pid);
    write_pid_file(paths::router_pid(), pid);
    log_event("START ok | pid=" + std::to_string(pid));
    return get_status();
}

EngineStatus EngineSupervisor::stop(double timeout_sec)
{
    EngineStatus current = get_status();
    log_event("STOP requested | pid=" + id_text(current.pid) + " | state=" + current.state);

    if (!current.pid) {
        remove_quietly(paths::router_pid());
        remove_lock_unless_held();
        return get_status();
    }
    const long pid = *current.pid;

    try {
        std::ofstream stop_file(paths::stop_file(), std::ios::binary | std::ios::trunc);
        stop_file << static_cast<long long>(std::floor(current_clock().unix_seconds()));
    } catch (...) {
    }
    // The id files name a process by number only, and a number is reused once its process has
    // gone: only a process that still is a Sortwell engine is ever signalled.
    if (!platform_utils::is_windows() && process_launcher::is_engine_process(pid, executable_))
        process_launcher::request_termination(pid);

    auto clear_files = [this] {
        remove_quietly(paths::router_pid());
        remove_lock_unless_held();
        remove_quietly(paths::stop_file());
    };

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::isnan(timeout_sec) ? 0.0 : std::clamp(timeout_sec, 0.0, MAX_STOP_WAIT_SEC)));
    for (;;) {
        if (!alive(pid)) {
            clear_files();
            log_event("STOP ok | pid=" + std::to_string(pid));
            return get_status();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(STOP_POLL_INTERVAL, deadline - now));
    }

    const bool forced =
        process_launcher::is_engine_process(pid, executable_) && process_launcher::force_termination(pid);
    if (forced) {
        const auto settle_until = std::chrono::steady_clock::now() + KILL_SETTLE_LIMIT;
        while (alive(pid) && std::chrono::steady_clock::now() < settle_until)
            std::this_thread::sleep_for(KILL_SETTLE_STEP);
    }
    clear_files();
    log_event((forced ? "STOP forced | pid=" : "STOP attempted but process still alive | pid=") + std::to_string(pid));
    EngineStatus status = get_status();
    status.stop_forced = forced;
    return status;
}

EngineStatus EngineSupervisor::restart()
{
    log_event("RESTART requested");
    stop();
    return start();
}

std::string EngineSupervisor::tail_last_error(std::size_t max_chars) const
{
    std::ifstream in(paths::router_errors_log(), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    std::streamoff pos = in.tellg();
    if (pos <= 0) return {};

    // The end of the line being put together, white space at its end already dropped; every
    // line after it was blank.
    std::string line;
    std::string block;
    auto finished = [&](const std::string& bytes) -> std::optional<std::string> {
        std::string clean = trim(drop_invalid_utf8(bytes));
        if (clean.empty()) return std::nullopt;
        return shown_line(clean, max_chars);
    };

    while (pos > 0) {
        const std::streamoff n = std::min<std::streamoff>(static_cast<std::streamoff>(TAIL_BLOCK_BYTES), pos);
        pos -= n;
        block.resize(static_cast<std::size_t>(n));
        in.seekg(pos);
        in.read(block.data(), n);
        if (in.gcount() != n) return {};  // cut short while being read

        std::size_t end = block.size();
        for (;;) {
            std::size_t brk = end == 0 ? std::string::npos : block.find_last_of("\r\n", end - 1);
            std::size_t begin = brk == std::string::npos ? 0 : brk + 1;
            line.insert(0, block, begin, end - begin);
            trim_end(line);
            if (brk == std::string::npos) break;
            if (auto shown = finished(line)) return *shown;
            line.clear();
            end = brk;
        }
        // The line goes on into the earlier part of the file. Once the part read holds more than
        // max_chars characters, what comes before it cannot change the answer.
        if (pos > 0 && line.size() > max_chars) {
            std::string clean = trim(drop_invalid_utf8(line));
            if (char_count(clean) > max_chars) return shown_line(clean, max_chars);
        }
    }
    return finished(line).value_or(std::string());
}

void EngineSupervisor::open_logs_folder() const
{
    try {
        ensure_logs_dir();
        platform_utils::open_path(paths::logs_dir());
    } catch (...) {
    }
}

}  // namespace sortwell
