#pragma once
// The control panel's start-up: the setup wizard when there is no config.json yet, the main
// window otherwise, with the hook that stops a running engine when the application quits.

#include <memory>
#include <optional>

#include <QWidget>

#include "ui/main_window.h"

class QCoreApplication;

namespace sortwell::ui {

// What start-up opened.
struct PanelStart {
    std::unique_ptr<QWidget> window;  // the setup wizard or the main window; null on failure
    MainWindow* main_window = nullptr;  // `window` when it is the main window
    // Set when no window could be opened: the process's exit status.
    std::optional<int> exit_code;
};

// Picks and builds the first window for the configuration in the data directory, without
// showing it. With the main window, the application's about-to-quit sets its quitting flag and
// then stops a running engine. A config.json that cannot be loaded or fails validation is
// reported in a critical message box and gives exit status 1.
PanelStart open_control_panel(QCoreApplication& app, MainWindow::Services services = {});

// The control-panel process mode: creates the Qt application from the arguments, opens the
// first window, runs the event loop and returns the exit status.
int run_control_panel(int argc, char** argv);

}  // namespace sortwell::ui
