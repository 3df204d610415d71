#include "ui/panel_entry.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include "core/paths.h"
#include "ui/assets.h"
#include "ui/message_box.h"
#include "control_panel/wizard_services.h"
#include "ui/task_runner.h"
#include "ui/wizard/wizard_window.h"

namespace sortwell::ui {

namespace {

// How long the wizard's process waits, after its window closed, for a sign-in wait to notice
// that it was given up.
constexpr int WIZARD_EXIT_WAIT_MS = 10000;

void report_unloadable_config(const std::filesystem::path& path, const char* reason)
{
    auto box = message_box::create(nullptr, QStringLiteral("Sortwell"),
                                   QStringLiteral("Sortwell could not load its configuration."), QMessageBox::Critical,
                                   QString::fromStdString(path.string()) + QStringLiteral("\n\n") +
                                       QString::fromUtf8(reason).trimmed());
    box->setStandardButtons(QMessageBox::Ok);
    message_box::exec(*box);
}

}  // namespace

PanelStart open_control_panel(QCoreApplication& app, MainWindow::Services services)
{
    PanelStart start;
    const std::filesystem::path path = config_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        start.window = std::make_unique<WizardWindow>(wizard::make_graph_wizard_services());
        return start;
    }

    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(std::move(services));
    } catch (const std::exception& e) {
        report_unloadable_config(path, e.what());
        start.exit_code = 1;
        return start;
    }
    MainWindow* main = window.get();
    // Going down for any reason stops the engine: no engine outlives the panel that started it.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, main, [main] {
        main->set_quitting(true);
        main->stop_for_quit();
    });
    start.main_window = main;
    start.window = std::move(window);
    return start;
}

int run_control_panel(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The installed desktop entry's name (packaging/): desktops match the windows to the menu
    // entry and its icon by it.
    QGuiApplication::setDesktopFileName(QStringLiteral("app.sortwell.Sortwell"));
    QApplication::setWindowIcon(QIcon(asset_path(QStringLiteral("sortwell_logo.png"))));
    PanelStart start = open_control_panel(app);
    if (start.exit_code) return *start.exit_code;
    start.window->show();
    const int status = app.exec();
    // The wizard's window closes with a sign-in perhaps still waiting; it was told to give up and
    // ends here, so no half-finished work outlives the process.
    if (!start.main_window) tasks::wait_for_work(WIZARD_EXIT_WAIT_MS);
    return status;
}

}  // namespace sortwell::ui
