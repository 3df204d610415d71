#pragma once
// A small round "i" button that opens an explanation beside itself. At most one
// explanation is open in the whole application; any focus change closes it.

#include <memory>

#include <QLabel>
#include <QToolButton>

namespace sortwell::ui {

class InfoDot : public QToolButton {
    Q_OBJECT

public:
    explicit InfoDot(const QString& text, QWidget* parent = nullptr);
    ~InfoDot() override;

    // The explanation window (top level, created once with the dot).
    QLabel* popup() const { return popup_.get(); }
    // The explanation open anywhere in the application, or null.
    static QLabel* open_popup();

private:
    void toggle_popup();
    void on_focus_changed();

    std::unique_ptr<QLabel> popup_;
};

}  // namespace sortwell::ui
