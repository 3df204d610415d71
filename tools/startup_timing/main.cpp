// sortwell-startup-timing: how long the control panel takes from process start until its main
// window is mapped, on the X server of $DISPLAY. Starts the program RUNS times over a data
// directory, watches the root window for the map of a top-level window of that process (its
// _NET_WM_PID), ends the program, and prints each run and the median.
//
//   sortwell-startup-timing [--runs N] [--program PATH] [--grow-log N] DATA_DIR
//
// PATH defaults to the sortwell program beside this one. --grow-log appends N entries in the
// engine's format to the data directory's routing log first, to see that a longer log costs
// the start nothing. No router lock is ever reached and no engine is started.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "core/decision_json.h"
#include "core/json_util.h"
#include "core/message_json.h"
#include "core/paths.h"
#include "core/routing_log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int MAP_LIMIT_MS = 20000;
// Between runs, so one run's exit does not overlap the next one's start.
constexpr int PAUSE_MS = 500;

struct XcbConnection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t wm_pid = 0;

    ~XcbConnection()
    {
        if (c) xcb_disconnect(c);
    }
};

bool open_display(XcbConnection& x)
{
    int screen_number = 0;
    x.c = xcb_connect(nullptr, &screen_number);
    if (!x.c || xcb_connection_has_error(x.c)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    x.root = it.data->root;
    // Map notifications of every top-level window.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x.c, x.root, XCB_CW_EVENT_MASK, &mask);
    const char name[] = "_NET_WM_PID";
    auto* reply = xcb_intern_atom_reply(x.c, xcb_intern_atom(x.c, 0, sizeof name - 1, name), nullptr);
    if (!reply) return false;
    x.wm_pid = reply->atom;
    std::free(reply);
    xcb_flush(x.c);
    return true;
}

std::optional<pid_t> window_pid(XcbConnection& x, xcb_window_t window)
{
    auto* reply = xcb_get_property_reply(
        x.c, xcb_get_property(x.c, 0, window, x.wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (!reply) return std::nullopt;
    std::optional<pid_t> pid;
    if (reply->format == 32 && xcb_get_property_value_length(reply) == 4)
        pid = static_cast<pid_t>(*static_cast<std::uint32_t*>(xcb_get_property_value(reply)));
    std::free(reply);
    return pid;
}

// Drops whatever the server reported before this run.
void drain(XcbConnection& x)
{
    while (xcb_generic_event_t* e = xcb_poll_for_event(x.c)) std::free(e);
}

// One start: milliseconds from just before the program starts until its window is mapped, or
// why that could not be measured.
struct Run {
    double ms = 0;
    std::string failure;
};

Run run_once(XcbConnection& x, const fs::path& program, const fs::path& data_dir)
{
    drain(x);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) return {0, std::string("fork failed: ") + std::strerror(errno)};
    if (child == 0) {
        ::setenv("SORTWELL_DATA_DIR", data_dir.c_str(), 1);
        ::setenv("SORTWELL_ROUTER_LOCK_URL", "http://127.0.0.1:1", 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("SORTWELL_RUN_ENGINE");
        // Its console is not part of the measure.
        if (FILE* null = std::fopen("/dev/null", "w")) {
            ::dup2(fileno(null), STDOUT_FILENO);
            ::dup2(fileno(null), STDERR_FILENO);
        }
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    Run run;
    const int fd = xcb_get_file_descriptor(x.c);
    for (;;) {
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            run.failure = "the program ended before its window was mapped (status " + std::to_string(status) + ")";
            return run;
        }
        if (elapsed > MAP_LIMIT_MS) {
            run.failure = "no window was mapped within " + std::to_string(MAP_LIMIT_MS / 1000) + " s";
            break;
        }
        if (xcb_connection_has_error(x.c)) {
            run.failure = "the connection to the X server broke";
            break;
        }
        xcb_generic_event_t* event = xcb_poll_for_event(x.c);
        if (!event) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        const auto now = Clock::now();
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> hold(event, &std::free);
        if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
        const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
        // Pop-ups and tool tips are not the window.
        if (map->override_redirect) continue;
        if (window_pid(x, map->window) != child) continue;
        run.ms = std::chrono::duration<double, std::milli>(now - start).count();
        break;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return run;
}

// Appends `count` routing-log entries as the engine writes them.
void grow_log(long count)
{
    fs::create_directories(sortwell::paths::logs_dir());
    std::ofstream out(sortwell::paths::routing_log(), std::ios::binary | std::ios::app);
    const char* people[] = {"Amy", "Ben", "Cara"};
    const char* reasons[] = {"RR", "STICKY_THREAD", "CC_DIRECT", "SPECIAL:Accounts"};
    std::string buffer;
    for (long i = 0; i < count; ++i) {
        const std::string sender = "customer" + std::to_string(i % 5000) + "@mail.test";
        sortwell::ojson message = {{"id", "AAMkAGI2TG93AAA" + std::to_string(1000000000 + i)},
                                   {"conversationId", "AAQkAGI2TG93" + std::to_string(i / 3)},
                                   {"from", {{"emailAddress", {{"address", sender}}}}},
                                   {"subject", "Re: order " + std::to_string(100000 + i)}};
        sortwell::ojson decision = {{"reason", reasons[i % 4]},
                                    {"assignee", people[i % 3]},
                                    {"forward_to", nullptr},
                                    {"action_warnings", sortwell::ojson::array()}};
        buffer += sortwell::routing_log_entry(sortwell::engine_message_from_json(message),
                                              sortwell::decision_from_json(decision), false, i % 3, (i + 1) % 3)
                      .dump();
        buffer += '\n';
        if (buffer.size() > (4u << 20)) {
            out << buffer;
            buffer.clear();
        }
    }
    out << buffer;
    if (!out) throw std::runtime_error("cannot write " + sortwell::paths::routing_log().string());
}

int usage()
{
    std::fprintf(stderr, "usage: sortwell-startup-timing [--runs N] [--program PATH] [--grow-log N] DATA_DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    long grow = 0;
    fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "sortwell";
    fs::path data_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--program" && i + 1 < argc) program = argv[++i];
        else if (arg == "--grow-log" && i + 1 < argc) grow = std::atol(argv[++i]);
        else if (!arg.empty() && arg[0] != '-' && data_dir.empty()) data_dir = arg;
        else return usage();
    }
    if (data_dir.empty()) return usage();
    data_dir = fs::absolute(data_dir);
    if (!fs::exists(data_dir / "config.json")) {
        std::fprintf(stderr, "no config.json in %s\n", data_dir.c_str());
        return 2;
    }
    ::setenv("SORTWELL_DATA_DIR", data_dir.c_str(), 1);
    if (grow > 0) {
        try {
            grow_log(grow);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
            return 1;
        }
    }

    XcbConnection x;
    if (!open_display(x)) {
        std::fprintf(stderr, "cannot open the X display \"%s\"\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 2;
    }
    std::error_code ec;
    const auto log_size = fs::file_size(sortwell::paths::routing_log(), ec);
    std::printf("%s over %s (routing log %.0f MB), %d runs\n", program.c_str(), data_dir.c_str(),
                ec ? 0.0 : static_cast<double>(log_size) / 1e6, runs);

    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        if (i > 0) ::usleep(PAUSE_MS * 1000);
        const Run run = run_once(x, program, data_dir);
        if (!run.failure.empty()) {
            ++failed;
            std::printf("  run %d: could not run: %s\n", i + 1, run.failure.c_str());
            continue;
        }
        times.push_back(run.ms);
        std::printf("  run %d: %.0f ms\n", i + 1, run.ms);
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        std::printf("start to window mapped: median %.0f ms over %zu runs (best %.0f, worst %.0f)\n",
                    times[times.size() / 2], times.size(), times.front(), times.back());
    }
    return failed ? 1 : 0;
}
