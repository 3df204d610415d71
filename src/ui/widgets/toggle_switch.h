#pragma once
// The two on/off switches of the control panel. They share a name but not a behaviour:
// components::ToggleSwitch slides and reports through one assignable callback (settings
// views); widgets::ToggleSwitch jumps and emits a Qt signal (header, wizard, options).
//
// Both are checkable buttons that paint themselves: Tab reaches them (a click leaves the focus
// where it was), Space flips them, a ring in the theme's focus colour shows the focus, and
// assistive technology knows them as check boxes with their on/off state. The owner names each
// after the setting beside it (setAccessibleName). A flip by the mouse, the Space key or
// assistive technology is the user's and is reported; setChecked never is.

#include <functional>

#include <QAbstractButton>
#include <QColor>
#include <QPropertyAnimation>

#include "ui/theme.h"

namespace sortwell::ui::components {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(int offset READ offset WRITE setOffset)

public:
    static constexpr int SLIDE_MS = 180;

    explicit ToggleSwitch(bool checked = false, const QColor& color = theme::color(theme::accent),
                          QWidget* parent = nullptr, int width = 46, int height = 26);

    // Places the knob at once; never reports.
    void setChecked(bool value);
    // Flips as the user does: slides the knob from where it is now, then reports.
    void toggle();

    int offset() const { return offset_; }
    void setOffset(int value);

    // The one change report, called with the new state after a flip by the user. (It hides
    // QAbstractButton's toggled signal, which setChecked also emits.)
    std::function<void(bool)> toggled = [](bool) {};

protected:
    void checkStateSet() override;
    void nextCheckState() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int end_offset(bool on) const;
    int knob_diameter() const { return height_ - 2 * MARGIN; }

    static constexpr int MARGIN = 2;
    QColor track_;
    int width_;
    int height_;
    int offset_;
    QPropertyAnimation animation_;
};

}  // namespace sortwell::ui::components

namespace sortwell::ui::widgets {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int WIDTH = 44;
    static constexpr int HEIGHT = 24;

    explicit ToggleSwitch(bool checked = false, const QColor& accent = theme::color(theme::accent),
                          QWidget* parent = nullptr);

    // setChecked (QAbstractButton's) changes the state without reporting it.
    QSize sizeHint() const override { return {WIDTH, HEIGHT}; }

signals:
    // A flip by the user. It hides QAbstractButton::toggled, which setChecked also emits:
    // owners connect to &widgets::ToggleSwitch::toggled.
    void toggled(bool checked);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor accent_;
};

}  // namespace sortwell::ui::widgets
