#pragma once
// The window a first start opens while there is no config.json: it says that Sortwell has to
// be set up before it can route, and where it looked for the configuration.

#include <QWidget>

namespace sortwell::ui {

class WizardWindow : public QWidget {
    Q_OBJECT

public:
    explicit WizardWindow(QWidget* parent = nullptr);
};

}  // namespace sortwell::ui
