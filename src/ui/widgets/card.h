#pragma once
// A white, rounded, framed surface that groups one topic on a settings page.

#include <QFrame>

namespace sortwell::ui {

class Card : public QFrame {
    Q_OBJECT

public:
    // The owner installs the layout.
    explicit Card(QWidget* parent = nullptr);
};

}  // namespace sortwell::ui
