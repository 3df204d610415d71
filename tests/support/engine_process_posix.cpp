// The engine started for end-to-end tests on POSIX systems.
#include "support/engine_process.h"

#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare environ itself.
extern char** environ;

namespace sortwell::testing {

using Clock = std::chrono::steady_clock;

EngineProcess::EngineProcess(const std::filesystem::path& data_dir, const EnvChanges& env)
{
    std::filesystem::create_directories(data_dir / "logs");
    output_path_ = data_dir / "logs" / "router_errors.log";

    // Later assignments replace earlier ones, so the inherited environment comes first, then the
    // three fixed variables, then env, which can override or remove any of them.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    vars["SORTWELL_DATA_DIR"] = data_dir.string();
    vars["SORTWELL_RUN_ENGINE"] = "1";
    vars["SORTWELL_OK"] = "1";
    for (const auto& [name, value] : env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);

    const std::string program = program_path("sortwell").string();
    // O_APPEND keeps what earlier runs wrote to the same log.
    int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
        ADD_FAILURE() << "cannot open " << output_path_;
        return;
    }
    SpawnOptions options;
    options.output_fd = out;
    options.env = &entries;
    options.own_group = true;
    int rc = 0;
    pid_t pid = spawn_program(program, {}, options, &rc);
    ::close(out);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return;
    }
    pid_ = pid;
}

EngineProcess::~EngineProcess()
{
    // SIGKILL can't be caught, so the blocking waitpid ends, and it reaps the child so that no
    // zombie is left.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool EngineProcess::running()
{
    // A child can be reaped only once, so a stored exit code ends all further polling.
    if (pid_ <= 0 || exit_code_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        // An exit with 3 gives 3; an end by SIGKILL gives 128 + 9 = 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        // waitpid failed, so no status is known; -1 still marks the process as over.
        exit_code_ = -1;
    }
    return false;
}

void EngineProcess::signal(int sig) const
{
    // The test matters: kill with pid -1 would signal every process the test may reach.
    if (pid_ > 0) ::kill(pid_, sig);
}

}  // namespace sortwell::testing
