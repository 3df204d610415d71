// Process services on POSIX systems (Linux, macOS, BSD).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control_panel/process_launcher.h"
#include "core/platform.h"

extern char** environ;

namespace sortwell::process_launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ENGINE_MARKERS[] = {"SORTWELL_RUN_ENGINE=1", "SORTWELL_OK=1"};

// Children started here and not yet reaped.
std::mutex children_mutex;
std::set<pid_t> children;

bool valid_pid(std::int64_t pid)
{
    return pid >= 1 && pid <= INT_MAX;
}

std::string error_text(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

// A close-on-exec duplicate of `fd` numbered 3 or above, so that it cannot collide with the
// standard streams the child sets up. Closes `fd`.
int above_stdio(int fd)
{
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

int open_cloexec(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return above_stdio(fd);
}

int highest_fd_limit()
{
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
        return static_cast<int>(rl.rlim_cur);
    return 65536;
}

// Between fork and exec only async-signal-safe calls are made: the parent may have threads.
[[noreturn]] void run_child(const char* program, char* const argv[], char* const envp[], const char* dir, int out_fd,
                            int in_fd, int err_fd, int fd_limit)
{
    // Dispositions and the signal mask survive exec; the engine must start from the defaults
    // whatever the control panel set up for itself.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }

    int failure = 0;
    if (::setsid() < 0) failure = errno;
    if (!failure && (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0)) failure = errno;
    // The error pipe moves to 3 so that everything above it can be closed in one sweep.
    if (err_fd != 3) {
        if (::dup2(err_fd, 3) < 0) ::_exit(127);
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    if (!failure) {
        bool swept = false;
#if defined(__linux__) && defined(SYS_close_range)
        swept = ::syscall(SYS_close_range, 4U, ~0U, 0U) == 0;
#endif
        if (!swept) {
            for (int fd = 4; fd < fd_limit; ++fd) ::close(fd);
        }
        // The engine uses absolute paths only; a missing folder is no reason not to start it.
        if (dir) (void)::chdir(dir);
        ::execve(program, argv, envp);
        failure = errno;
    }
    ssize_t ignored = ::write(3, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

LaunchResult launch_detached(const LaunchRequest& request)
{
    LaunchResult result;
    const std::string program = request.program.string();
    const std::string dir = request.working_dir.string();

    // Everything the child needs is built before fork.
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : request.extra_env) replaced = replaced || name == key;
        if (!replaced) env_strings.emplace_back(entry);
    }
    for (const auto& [key, value] : request.extra_env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string argv0 = program;
    char* argv[] = {argv0.data(), nullptr};
    const int fd_limit = highest_fd_limit();

    int out_fd = open_cloexec(request.output_file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (out_fd < 0) {
        result.error = error_text("cannot open " + request.output_file.string(), errno);
        return result;
    }
    int in_fd = open_cloexec("/dev/null", O_RDONLY);
    int pipe_fds[2] = {-1, -1};
    int err = 0;
    if (in_fd < 0) err = errno;
    if (!err && ::pipe(pipe_fds) != 0) err = errno;
    if (!err) {
        ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
        pipe_fds[1] = above_stdio(pipe_fds[1]);
        if (pipe_fds[1] < 0) err = errno;
    }
    auto close_all = [&] {
        for (int fd : {out_fd, in_fd, pipe_fds[0], pipe_fds[1]})
            if (fd >= 0) ::close(fd);
    };
    if (err) {
        close_all();
        result.error = error_text("cannot prepare the engine's start", err);
        return result;
    }

    pid_t pid = ::fork();
    if (pid == 0)
        run_child(program.c_str(), argv, envp.data(), dir.empty() ? nullptr : dir.c_str(), out_fd, in_fd, pipe_fds[1],
                  fd_limit);
    if (pid < 0) {
        err = errno;
        close_all();
        result.error = error_text("cannot start " + program, err);
        return result;
    }

    // The pipe closes on exec: end of file means the program runs; a number is the errno of the
    // failed start.
    ::close(pipe_fds[1]);
    pipe_fds[1] = -1;
    int child_err = 0;
    ssize_t got;
    do {
        got = ::read(pipe_fds[0], &child_err, sizeof child_err);
    } while (got < 0 && errno == EINTR);
    close_all();
    if (got == static_cast<ssize_t>(sizeof child_err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.error = error_text("cannot start " + program, child_err);
        return result;
    }
    {
        std::lock_guard<std::mutex> hold(children_mutex);
        children.insert(pid);
    }
    result.pid = pid;
    return result;
}

void reap_if_exited(std::int64_t pid)
{
    if (!valid_pid(pid)) return;
    std::lock_guard<std::mutex> hold(children_mutex);
    auto it = children.find(static_cast<pid_t>(pid));
    if (it == children.end()) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(*it, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Reaped now, or by someone else already: either way it is no child of ours any more.
    if (r == *it || (r < 0 && errno == ECHILD)) children.erase(it);
}

bool is_engine_process(std::int64_t pid, const fs::path& /*program*/)
{
    if (!valid_pid(pid)) return false;
#if defined(__linux__)
    // The environment marks an engine whichever installed copy of the program runs it; a zombie
    // or another user's process shows no readable environment.
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    std::string environ_block;
    try {
        environ_block = read_whole_file(proc + "/environ");
    } catch (...) {
        return false;
    }
#elif defined(__APPLE__)
    struct kinfo_proc info {};
    std::size_t info_size = sizeof info;
    int pid_mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    if (::sysctl(pid_mib, 4, &info, &info_size, nullptr, 0) != 0 || info_size == 0) return false;
    if (info.kp_eproc.e_ucred.cr_uid != ::geteuid()) return false;
    int argmax = 0;
    std::size_t argmax_size = sizeof argmax;
    int argmax_mib[2] = {CTL_KERN, KERN_ARGMAX};
    if (::sysctl(argmax_mib, 2, &argmax, &argmax_size, nullptr, 0) != 0 || argmax <= 0) return false;
    std::string buf(static_cast<std::size_t>(argmax), '\0');
    std::size_t size = buf.size();
    int args_mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
    if (::sysctl(args_mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return false;
    buf.resize(size);
    // Layout: argc, the executable path, padding NULs, argc arguments, then the environment.
    int argc = 0;
    std::memcpy(&argc, buf.data(), sizeof argc);
    std::size_t at = sizeof argc;
    at = buf.find('\0', at);
    if (at == std::string::npos) return false;
    at = buf.find_first_not_of('\0', at);
    for (int i = 0; i < argc && at != std::string::npos; ++i) {
        at = buf.find('\0', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at >= buf.size()) return false;
    std::string environ_block = buf.substr(at);
#else
    // No portable way to read another process's environment here.
    return process_exists(pid);
#endif
#if defined(__linux__) || defined(__APPLE__)
    std::size_t found = 0;
    for (std::string_view marker : ENGINE_MARKERS) {
        std::string_view rest(environ_block);
        while (!rest.empty()) {
            std::size_t end = rest.find('\0');
            std::string_view entry = rest.substr(0, end);
            if (entry == marker) {
                ++found;
                break;
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return found == std::size(ENGINE_MARKERS);
#endif
}

namespace {

bool send_to_group_or_process(std::int64_t pid, int sig)
{
    if (!valid_pid(pid)) return false;
    pid_t p = static_cast<pid_t>(pid);
    // Only a process that leads its own group is signalled as a group: a group with this number
    // led by somebody else is none of ours.
    if (::getpgid(p) == p && ::killpg(p, sig) == 0) return true;
    return ::kill(p, sig) == 0;
}

}  // namespace

bool request_termination(std::int64_t pid)
{
    return send_to_group_or_process(pid, SIGTERM);
}

bool force_termination(std::int64_t pid)
{
    return send_to_group_or_process(pid, SIGKILL);
}

}  // namespace sortwell::process_launcher

#endif  // !_WIN32
