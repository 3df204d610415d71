#pragma once
// The two on/off switches of the control panel. They share a name but not a behaviour:
// components::ToggleSwitch slides and reports through one assignable callback (settings
// views); widgets::ToggleSwitch jumps and emits a Qt signal (header, wizard, options).

#include <functional>

#include <QColor>
#include <QPropertyAnimation>
#include <QWidget>

#include "ui/theme.h"

namespace sortwell::ui::components {

class ToggleSwitch : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int offset READ offset WRITE setOffset)

public:
    static constexpr int SLIDE_MS = 180;

    explicit ToggleSwitch(bool checked = false, const QColor& color = theme::color(theme::accent),
                          QWidget* parent = nullptr, int width = 46, int height = 26);

    bool isChecked() const { return checked_; }
    // Places the knob at once; never reports.
    void setChecked(bool value);
    // Flips, slides the knob from where it is now, then reports.
    void toggle();

    int offset() const { return offset_; }
    void setOffset(int value);

    // The one change report, called with the new state after a flip by the user.
    std::function<void(bool)> toggled = [](bool) {};

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int end_offset(bool on) const;
    int knob_diameter() const { return height_ - 2 * MARGIN; }

    static constexpr int MARGIN = 2;
    bool checked_;
    QColor track_;
    int width_;
    int height_;
    int offset_;
    QPropertyAnimation animation_;
};

}  // namespace sortwell::ui::components

namespace sortwell::ui::widgets {

class ToggleSwitch : public QWidget {
    Q_OBJECT

public:
    static constexpr int WIDTH = 44;
    static constexpr int HEIGHT = 24;

    explicit ToggleSwitch(bool checked = false, const QColor& accent = theme::color(theme::accent),
                          QWidget* parent = nullptr);

    bool isChecked() const { return checked_; }
    // Changes the state without reporting it.
    void setChecked(bool on);
    QSize sizeHint() const override { return {WIDTH, HEIGHT}; }

signals:
    void toggled(bool checked);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool checked_;
    QColor accent_;
};

}  // namespace sortwell::ui::widgets
