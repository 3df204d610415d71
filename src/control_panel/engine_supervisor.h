#pragma once
// Starts, watches and stops the engine process for the control panel. The supervisor holds no
// process handle between calls: what it knows comes from small files in the data directory
// (logs/router.pid, .sortwell.lock, .sortwell.stop) and from asking the system whether a
// process id is alive, so a second control panel, or one started after an earlier one was
// killed, sees the same engine.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sortwell {

inline constexpr std::string_view ENGINE_RUNNING = "running";
inline constexpr std::string_view ENGINE_STOPPED = "stopped";
inline constexpr std::string_view ENGINE_CRASHED = "crashed";

inline constexpr double DEFAULT_STOP_TIMEOUT_SEC = 3.0;
inline constexpr std::size_t DEFAULT_LAST_ERROR_CHARS = 400;

// The supervisor's answer to every call.
struct EngineStatus {
    std::string state{ENGINE_STOPPED};  // "running", "stopped" or "crashed"
    std::optional<long> pid;            // the engine the state refers to
    std::string last_error;             // last non-blank line of router_errors.log, or ""
    // Modification time of .sortwell.lock (Unix seconds); only when the state came from it.
    std::optional<double> started_at;
    bool stale_lock_cleared = false;  // this call deleted a .sortwell.lock naming a dead process
    bool stop_forced = false;         // set by stop(): the engine had to be terminated
    // Set by start() when the engine process could not be created: why. Empty otherwise.
    std::string start_error;
};

class EngineSupervisor {
public:
    // `executable` is the program started in engine mode; empty means this program itself.
    // Creates the logs folder when missing.
    explicit EngineSupervisor(std::filesystem::path executable = {});

    // The engine's state from the id files and process liveness. Never touches the engine, but
    // deletes a .sortwell.lock naming a dead process and points router.pid at a live holder of
    // .sortwell.lock.
    EngineStatus get_status();
    // Launches the engine unless one is running; never a second one.
    EngineStatus start();
    // Asks the engine to end (stop file, and SIGTERM to its group outside Windows), waits up to
    // `timeout_sec`, then terminates it by force.
    EngineStatus stop(double timeout_sec = DEFAULT_STOP_TIMEOUT_SEC);
    // stop() with the default time-out, then start().
    EngineStatus restart();
    // The last non-blank line of router_errors.log, trimmed; longer than `max_chars` characters,
    // "…" and its last `max_chars` characters. Reads only the end of the file.
    std::string tail_last_error(std::size_t max_chars = DEFAULT_LAST_ERROR_CHARS) const;
    // Opens the logs folder in the file manager, creating it first; errors are ignored.
    void open_logs_folder() const;

    const std::filesystem::path& executable() const { return executable_; }

private:
    bool alive(long pid) const;
    // Deletes .sortwell.lock unless a live program other than an engine holds it.
    void remove_lock_unless_held() const;
    void log_event(std::string_view event) const;

    std::filesystem::path executable_;
};

// The engine's working directory: two levels above the folder that holds `executable` (for a
// macOS application bundle, the bundle itself); that folder when the one above does not exist.
std::filesystem::path engine_working_dir(const std::filesystem::path& executable);

}  // namespace sortwell
