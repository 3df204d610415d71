#pragma once
// What the local services (sortwell-lockd, sortwell-sandbox) share: reading their command line
// with its --listen HOST:PORT, and a clean stop on SIGINT or SIGTERM.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace sortwell::tools {

struct ListenAddress {
    std::string host;  // without the brackets of "[::1]:PORT"
    int port = -1;     // 0: any free port; -1: not given
};

// Reads "HOST:PORT" or "[IPV6]:PORT" (port 0 to 65535) into `out`; false with the problem, worded
// for the usage message, in `problem`.
bool parse_listen(const std::string& text, ListenAddress& out, std::string& problem);

// Ends the program with status 2 after "PROGRAM: PROBLEM" and "usage: PROGRAM SYNOPSIS" on
// standard error.
[[noreturn]] void usage_exit(const char* program, const char* synopsis, const std::string& problem);

// A service's command line, option by option. Problems end the program through usage_exit().
class CommandLine {
public:
    CommandLine(int argc, char** argv, const char* program, const char* synopsis)
        : argc_(argc), argv_(argv), program_(program), synopsis_(synopsis)
    {
    }

    // Moves to the next option; false after the last.
    bool next();
    const std::string& option() const { return option_; }
    // The word after the option ("OPTION needs a value" when there is none).
    std::string value();
    // The option's value read as HOST:PORT.
    void listen_value(ListenAddress& out);
    [[noreturn]] void fail(const std::string& problem) const { usage_exit(program_, synopsis_, problem); }

private:
    int argc_;
    char** argv_;
    const char* program_;
    const char* synopsis_;
    int i_ = 0;
    std::string option_;
};

// SIGINT and SIGTERM taken by one waiting thread that stops the server (on Windows: Ctrl+C,
// Ctrl+Break and the console closing). Construct it before any other thread exists, so that the
// signals are blocked in every worker. Also ignores SIGPIPE. One implementation per system
// family: stop_signals_posix.cpp and stop_signals_win.cpp.
class StopSignals {
public:
    StopSignals();
    ~StopSignals() { finish(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Starts the waiting thread; `stop` runs on it when a signal arrives.
    void wait_in_thread(std::function<void()> stop);
    // Once serving has ended: wakes the waiting thread if no signal came (without calling
    // `stop`) and joins it.
    void finish();

private:
    std::thread waiter_;
    std::atomic<bool> finishing_{false};
};

}  // namespace sortwell::tools
