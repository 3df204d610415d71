// sortwell-panel-idle: opens the main window (offscreen unless QT_QPA_PLATFORM says otherwise)
// over a data directory, lets its timers run untouched and reports the process's CPU time over
// the wall time, once with the engine stopped and once with it seen as running (status pulse
// on), then the process's peak memory. The engine is a stand-in process that sleeps; nothing
// routes and no lock is claimed.
//
//   sortwell-panel-idle [DATA_DIR] [SECONDS]
//
// DATA_DIR defaults to <temp>/sortwell-status-bench, which control_panel_status_bench fills
// with a config.json and a routing log of 1,000,000 entries.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QTimer>

#include "core/paths.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;

namespace {

double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the event loop for `seconds` with the window on show; the share of one core it used.
double idle_share(QApplication& app, double seconds)
{
    sortwell::ui::MainWindow window;
    window.show();
    // Let the first layout and paint settle before measuring.
    QTimer::singleShot(1000, &app, [] { QCoreApplication::exit(0); });
    app.exec();

    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [] { QCoreApplication::exit(0); });
    app.exec();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const double cpu = cpu_seconds() - cpu_before;
    window.hide();
    return cpu / wall;
}

}  // namespace

int main(int argc, char** argv)
{
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "sortwell-status-bench";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    ::setenv("SORTWELL_DATA_DIR", dir.c_str(), 1);
    // The heartbeat must never reach a real service from here.
    ::setenv("SORTWELL_ROUTER_LOCK_URL", "http://127.0.0.1:1", 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!fs::exists(sortwell::config_path())) {
        std::fprintf(stderr, "no config.json in %s: run control_panel_status_bench first\n", dir.c_str());
        return 2;
    }
    std::error_code ec;
    std::printf("data directory %s, routing log %.0f MB, %.0f s per case\n", dir.c_str(),
                static_cast<double>(fs::file_size(sortwell::paths::routing_log(), ec)) / 1e6, seconds);

    QApplication app(argc, argv);
    fs::remove(sortwell::paths::router_pid(), ec);
    fs::remove(sortwell::paths::instance_lock(), ec);
    std::printf("engine stopped: %.2f %% of one core\n", 100.0 * idle_share(app, seconds));

    // A stand-in engine: a child that sleeps, named in router.pid.
    const pid_t engine = ::fork();
    if (engine == 0) {
        ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (engine < 0) return 1;
    fs::create_directories(sortwell::paths::logs_dir(), ec);
    std::ofstream(sortwell::paths::router_pid()) << engine;
    std::printf("engine running: %.2f %% of one core\n", 100.0 * idle_share(app, seconds));
    fs::remove(sortwell::paths::router_pid(), ec);
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);  // ru_maxrss is in KiB
    return 0;
}
