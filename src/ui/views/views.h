#pragma once
// The settings pages the main window shows, registered as its view factories.

namespace sortwell::ui {

class MainWindow;

// Installs the factory of every settings page; each reads the window's configuration when the
// page is opened.
void install_production_views(MainWindow& window);

}  // namespace sortwell::ui
