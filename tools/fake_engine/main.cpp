// A stand-in for the engine mode, for tests of the engine supervisor. It keeps the engine's
// process contract and nothing else: it ends on SIGTERM or once .sortwell.stop exists (checked
// every 0.1 s), and reports on standard output what it was started with, so a test can check
// the environment, folder, streams and inherited files the supervisor gave it.
//
// SORTWELL_FAKE_ENGINE_MODE:
//   (unset)      behave like the engine;
//   ignore_stop  ignore SIGTERM and the stop file, and keep a helper child of its own (reported
//                as "helper=PID") that ignores SIGTERM too, so only a kill of the group ends both;
//   exit_at_once report, then end with status 3 at once;
//   hold_stop    on a stop request, end only once the file named by SORTWELL_FAKE_ENGINE_RELEASE
//                exists, so a test decides when the stop is over.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/paths.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_sigterm(int)
{
    stop_requested = 1;
}

void say(int fd, const std::string& text)
{
    std::string line = text + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
}

std::string env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
}

// Open descriptors other than the three standard streams.
int inherited_fds()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != ::dirfd(dir)) ++count;
    }
    ::closedir(dir);
    return count;
}

std::string stdin_target()
{
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/0", ec);
    return ec ? "?" : target.string();
}

}  // namespace

int main()
{
    const std::string mode = env_text("SORTWELL_FAKE_ENGINE_MODE");
    const bool ignore_stop = mode == "ignore_stop";
    // Before anything else, so a stop that arrives early is ignored as well.
    if (ignore_stop) ::signal(SIGTERM, SIG_IGN);
    else ::signal(SIGTERM, on_sigterm);

    std::error_code ec;
    say(1, "fake engine started | pid=" + std::to_string(::getpid()) +
               " | session_leader=" + (::getsid(0) == ::getpid() ? "yes" : "no") +
               " | SORTWELL_OK=" + env_text("SORTWELL_OK") + " | SORTWELL_RUN_ENGINE=" +
               env_text("SORTWELL_RUN_ENGINE") + " | cwd=" + std::filesystem::current_path(ec).string() +
               " | stdin=" + stdin_target() + " | inherited_fds=" + std::to_string(inherited_fds()));
    say(2, "fake engine error stream");

    if (mode == "exit_at_once") return 3;

    if (ignore_stop) {
        pid_t helper = ::fork();
        if (helper == 0) {
            for (;;) ::pause();
        }
        say(1, "helper=" + std::to_string(helper));
    }

    const auto stop_file = sortwell::paths::stop_file();
    for (;;) {
        if (!ignore_stop && (stop_requested || std::filesystem::exists(stop_file, ec))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (mode == "hold_stop") {
        const std::filesystem::path release = env_text("SORTWELL_FAKE_ENGINE_RELEASE");
        while (!std::filesystem::exists(release, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    say(1, "fake engine stopped");
    return 0;
}
