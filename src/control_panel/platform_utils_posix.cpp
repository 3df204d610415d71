// Opening things with the desktop's default handler on POSIX systems.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "control_panel/platform_utils.h"
#include "core/text.h"

namespace sortwell::platform_utils {

namespace {

// Starts the command detached from this process: its output goes nowhere, nobody waits for
// it, and (through a short-lived middle process) it never lingers as a zombie of ours.
bool launch_detached(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t middle = ::fork();
    if (middle < 0) return false;
    if (middle == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* opener()
{
    return is_macos() ? "open" : "xdg-open";
}

}  // namespace

void open_path(const std::filesystem::path& path)
{
    // An absolute path can never be taken for an option of the opener.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    launch_detached({opener(), (ec ? path : abs).string()});
}

void open_url(std::string_view url)
{
    std::string lower = to_lower(trim_view(url).substr(0, 8));
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return;
    launch_detached({opener(), std::string(trim_view(url))});
}

}  // namespace sortwell::platform_utils

#endif  // !_WIN32
