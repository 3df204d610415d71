#include "support/lockd_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace sortwell::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
    pid_t pid = -1;
    int out_fd = -1;  // read end of the child's standard output and error
};

Spawned spawn_lockd(const std::vector<std::string>& args)
{
    Spawned s;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return s;
    std::string program = lockd_program().string();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return s;
    }
    s.pid = pid;
    s.out_fd = fds[0];
    return s;
}

// Reads one line (without its line break); false on end of output or when the deadline passes.
bool read_line(int fd, std::string& line, Clock::time_point deadline)
{
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c;
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

int wait_for(pid_t pid, Clock::time_point deadline, bool& exited)
{
    int status = 0;
    exited = false;
    while (Clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = true;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

std::filesystem::path lockd_program() { return std::filesystem::path(SORTWELL_BIN_DIR) / "sortwell-lockd"; }

LockdProcess::LockdProcess(const std::filesystem::path& store, int lease_seconds)
{
    Spawned s = spawn_lockd({"--listen", "127.0.0.1:0", "--store", store.string(), "--lease-seconds",
                             std::to_string(lease_seconds)});
    if (s.pid < 0) {
        ADD_FAILURE() << "cannot start " << lockd_program();
        return;
    }
    pid_ = s.pid;
    stdout_fd_ = s.out_fd;
    const std::string prefix = "listening on ";
    std::string line, seen;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_line(stdout_fd_, line, deadline)) {
        if (line.rfind(prefix, 0) == 0) {
            base_url_ = line.substr(prefix.size());
            auto colon = base_url_.rfind(':');
            port_ = std::stoi(base_url_.substr(colon + 1));
            return;
        }
        seen += line + "\n";
    }
    ADD_FAILURE() << "sortwell-lockd did not start listening; it wrote:\n" << seen;
    stop();
}

int LockdProcess::stop()
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    bool exited = false;
    int status = wait_for(pid_, Clock::now() + std::chrono::seconds(10), exited);
    if (!exited) {
        ADD_FAILURE() << "sortwell-lockd did not end on SIGTERM";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
    return status;
}

LockdProcess::~LockdProcess() { stop(); }

ProcessResult run_lockd(const std::vector<std::string>& args, int seconds)
{
    ProcessResult result;
    Spawned s = spawn_lockd(args);
    if (s.pid < 0) return result;
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string line;
    while (read_line(s.out_fd, line, deadline)) result.output += line + "\n";
    result.output += line;
    ::close(s.out_fd);
    bool exited = false;
    int status = wait_for(s.pid, deadline, exited);
    if (!exited) {
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, &status, 0);
        return result;
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace sortwell::testing
