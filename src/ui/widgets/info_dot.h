#pragma once
// A small round "i" button that opens an explanation beside itself. At most one
// explanation is open in the whole application; any focus change closes it. Tab reaches the
// dot (a click leaves the focus where it was); Space or Enter opens the explanation as a
// click does, Escape closes it. Assistive technology reads the explanation as the dot's
// description.

#include <memory>

#include <QLabel>
#include <QToolButton>

namespace sortwell::ui {

class InfoDot : public QToolButton {
    Q_OBJECT

public:
    explicit InfoDot(const QString& text, QWidget* parent = nullptr);
    ~InfoDot() override;

    // What the dot explains, the setting beside it: names the dot "About {topic}".
    void set_topic(const QString& topic);

    // The explanation window (top level, created once with the dot).
    QLabel* popup() const { return popup_.get(); }
    // The explanation open anywhere in the application, or null.
    static QLabel* open_popup();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void toggle_popup();
    void on_focus_changed();

    std::unique_ptr<QLabel> popup_;
};

}  // namespace sortwell::ui
