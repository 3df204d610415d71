// sortwell-screenshot OUT.png: the control panel's main window over the data directory
// (SORTWELL_DATA_DIR), drawn offscreen at its initial size on a 1920×1080 screen and saved as
// a PNG. It makes docs/screenshot.png through scripts/screenshot.sh. No service is contacted:
// the router lock and the update feed point at a closed local port.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>

#include "core/paths.h"
#include "core/platform.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sortwell-screenshot OUT.png\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    sortwell::set_env_value("SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:1"));
    sortwell::set_env_value("SORTWELL_UPDATE_FEED_URL", std::string("http://127.0.0.1:1/feed.json"));
    const fs::path screen = fs::temp_directory_path() / "sortwell-screenshot-screen.json";
    std::ofstream(screen) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,
                               "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray(screen.c_str()));
    if (!fs::exists(sortwell::config_path())) {
        std::fprintf(stderr, "sortwell-screenshot: no config.json in %s\n", sortwell::data_dir().c_str());
        return 2;
    }

    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    sortwell::ui::MainWindow window;
    window.show();
    // Long enough for the activity list's first load and the first refresh of the header.
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!window.grab().save(out, "PNG")) {
        std::fprintf(stderr, "sortwell-screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
