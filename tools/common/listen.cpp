#include "common/listen.h"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include "core/json_util.h"

namespace sortwell::tools {

bool parse_listen(const std::string& text, ListenAddress& out, std::string& problem)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        problem = "--listen wants HOST:PORT";
        return false;
    }
    std::string host = text.substr(0, colon);
    // "[::1]:8080": the brackets belong to the address form, not to the host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = parse_int_text(text.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) {
        problem = "bad port in --listen " + text;
        return false;
    }
    out.host = host;
    out.port = static_cast<int>(*port);
    return true;
}

void usage_exit(const char* program, const char* synopsis, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program, problem.c_str(), program, synopsis);
    std::exit(2);
}

bool CommandLine::next()
{
    if (++i_ >= argc_) return false;
    option_ = argv_[i_];
    return true;
}

std::string CommandLine::value()
{
    if (i_ + 1 >= argc_) fail(option_ + " needs a value");
    return argv_[++i_];
}

void CommandLine::listen_value(ListenAddress& out)
{
    std::string problem;
    if (!parse_listen(value(), out, problem)) fail(problem);
}

StopSignals::StopSignals()
{
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void StopSignals::wait_in_thread(std::function<void()> stop)
{
    waiter_ = std::thread([this, stop = std::move(stop)] {
        int sig = 0;
        sigwait(&signals_, &sig);
        if (!finishing_) stop();
    });
}

void StopSignals::finish()
{
    if (!waiter_.joinable()) return;
    finishing_ = true;
    // Serving can end without a stop request; the signal is blocked, so this only wakes sigwait
    // (or is dropped when the thread has already taken one and ended).
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
}

}  // namespace sortwell::tools
