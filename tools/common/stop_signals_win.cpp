// Ctrl+C, Ctrl+Break and the console closing, taken by one waiting thread, on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "common/listen.h"

namespace sortwell::tools {
namespace {

// The console's handler runs on a thread of its own; it only wakes the waiting thread.
HANDLE stop_event()
{
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_event(DWORD kind)
{
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) return FALSE;
    ::SetEvent(stop_event());
    return TRUE;
}

}  // namespace

StopSignals::StopSignals()
{
    stop_event();
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void StopSignals::wait_in_thread(std::function<void()> stop)
{
    waiter_ = std::thread([this, stop = std::move(stop)] {
        ::WaitForSingleObject(stop_event(), INFINITE);
        if (!finishing_) stop();
    });
}

void StopSignals::finish()
{
    if (!waiter_.joinable()) return;
    finishing_ = true;
    ::SetEvent(stop_event());
    waiter_.join();
}

}  // namespace sortwell::tools
