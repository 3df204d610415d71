// Child processes of tests on POSIX systems: posix_spawn with a pipe for the output.
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace sortwell::testing {

std::filesystem::path program_path(const std::string& name) { return std::filesystem::path(SORTWELL_BIN_DIR) / name; }

// The child is left for the caller to reap. posix_spawn takes `program` as a path and does not
// search PATH.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                    int* error)
{
    // The argument pointers refer into these strings, so the vector is filled completely before
    // the first pointer is taken; growing it later could move them.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (options.env) {
        env_entries = *options.env;
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.output_fd >= 0) {
        // A descriptor made by dup2 does not inherit close-on-exec, so a pipe end opened with
        // O_CLOEXEC still reaches the child as 1 and 2.
        posix_spawn_file_actions_adddup2(&actions, options.output_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, options.output_fd, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means that the child's own pid becomes its group id.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), options.env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (error) *error = rc;
    return rc == 0 ? pid : -1;
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    if (running()) return false;
    int fds[2];
    // Close-on-exec keeps both ends out of other children; a write end left open in one of them
    // would hold back the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    SpawnOptions options;
    options.output_fd = fds[1];
    // The parent's write end is closed right after this for the same reason: read() reports the
    // end only when no writer is left.
    pid_t pid = spawn_program(program.string(), args, options);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    pid_ = pid;
    out_ = fds[0];
    return true;
}

// Reads one byte at a time, so nothing after the line break is taken from the pipe and no buffer
// has to be kept between calls.
bool ChildProcess::read_line(std::string& line, SteadyClock::time_point deadline)
{
    line.clear();
    if (out_ < 0) return false;
    for (;;) {
        // Worked out anew for each byte, so a slow trickle cannot stretch the deadline. Less than
        // a whole millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) return false;
        pollfd p{static_cast<int>(out_), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c;
        ssize_t r = ::read(static_cast<int>(out_), &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// waitpid has no time limit, so this polls every 10 milliseconds. Success also closes the output
// pipe through reaped(), so output has to be read before.
std::optional<int> ChildProcess::wait(SteadyClock::time_point deadline)
{
    if (!running()) return std::nullopt;
    // Looks at least once, so a deadline already spent still finds a child that has ended.
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped();
            return status;
        }
        if (SteadyClock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> ChildProcess::terminate(SteadyClock::duration limit)
{
    if (!running()) return std::nullopt;
    ::kill(pid_, SIGTERM);
    return wait(SteadyClock::now() + limit);
}

// The wait has no limit because SIGKILL cannot be caught or ignored. The result is a raw wait
// status, for which exit_code_of() gives -1 if the signal ended the child.
int ChildProcess::kill()
{
    if (!running()) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped();
    return status;
}

// Forgetting the pid keeps later calls from signalling another process that was given the same
// number.
void ChildProcess::reaped()
{
    pid_ = -1;
    if (out_ >= 0) ::close(static_cast<int>(out_));
    out_ = -1;
}

int terminated_exit_code()
{
    return 0;
}

// On Linux exit(3) gives status 768, from which this returns 3; an end by SIGKILL gives status 9
// and so -1.
int exit_code_of(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sortwell::testing
