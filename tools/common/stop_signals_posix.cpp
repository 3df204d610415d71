// SIGINT and SIGTERM taken by one waiting thread, on POSIX systems.
#include "common/listen.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>

namespace sortwell::tools {
namespace {

sigset_t stop_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

StopSignals::StopSignals()
{
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void StopSignals::wait_in_thread(std::function<void()> stop)
{
    waiter_ = std::thread([this, stop = std::move(stop)] {
        const sigset_t signals = stop_signals();
        int sig = 0;
        sigwait(&signals, &sig);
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
