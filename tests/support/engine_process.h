#pragma once
// The real sortwell executable started in engine mode for end-to-end tests, the way the
// supervisor starts it: its own process group, standard output and error appended to
// logs/router_errors.log of its data directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/wait_until.h"

namespace sortwell::testing {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class EngineProcess {
public:
    // Starts the program with SORTWELL_DATA_DIR = `data_dir`, SORTWELL_RUN_ENGINE = "1",
    // SORTWELL_OK = "1", then `env` applied on top.
    EngineProcess(const std::filesystem::path& data_dir, const EnvChanges& env);
    ~EngineProcess();  // kills a process still running
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig) const;

    // The exit code once it ended within `limit` (128 + n when signal n ended it); nullopt when
    // it is still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    // Everything it wrote so far.
    std::string output() const;

private:
    std::filesystem::path output_path_;
    pid_t pid_ = -1;
    std::intptr_t process_ = -1;  // the process's HANDLE on Windows
    std::optional<int> exit_code_;
};

}  // namespace sortwell::testing
