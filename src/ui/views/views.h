#pragma once
// The settings pages the main window shows, registered as its view factories.

#include "ui/views/account_view.h"

namespace sortwell::ui {

class MainWindow;

// Installs the factory of every settings page; each reads the window's configuration when the
// page is opened.
void install_production_views(MainWindow& window);

// The Account page's services in the running program: the real diagnostics export into the
// data directory's exports folder, the system's browser and file browser.
AccountServices account_services();

}  // namespace sortwell::ui
