#include "ui/widgets/toggle_switch.h"

#include <QMouseEvent>
#include <QPainter>

#include "ui/accessibility.h"

namespace sortwell::ui {

namespace {

// What both switches share as buttons: checkable, reached by Tab but not focused by a click,
// a check box to assistive technology.
void make_switch(QAbstractButton* button, bool checked)
{
    button->setCheckable(true);
    button->setChecked(checked);
    button->setFocusPolicy(Qt::TabFocus);
    a11y::set_role(button, QAccessible::CheckBox);
}

// The focus ring over the switch's edge, inside its own rectangle: the switches keep their size.
void paint_focus_ring(QPainter& p, const QRect& rect)
{
    const qreal half = theme::focus_ring_width / 2.0;
    const QRectF ring = QRectF(rect).adjusted(half, half, -half, -half);
    const qreal radius = ring.height() / 2.0;
    p.setPen(QPen(theme::color(theme::focus_ring), theme::focus_ring_width));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ring, radius, radius);
}

}  // namespace

}  // namespace sortwell::ui

namespace sortwell::ui::components {

ToggleSwitch::ToggleSwitch(bool checked, const QColor& color, QWidget* parent, int width, int height)
    : QAbstractButton(parent), track_(color), width_(width), height_(height), offset_(0), animation_(this, "offset")
{
    setFixedSize(width_, height_);
    offset_ = end_offset(checked);
    animation_.setDuration(SLIDE_MS);
    make_switch(this, checked);
    // clicked comes only from the user (mouse, Space, assistive technology), after the flip.
    connect(this, &QAbstractButton::clicked, this, [this](bool on) {
        if (toggled) toggled(on);
    });
}

int ToggleSwitch::end_offset(bool on) const
{
    return on ? width_ - knob_diameter() - MARGIN : MARGIN;
}

void ToggleSwitch::setOffset(int value)
{
    offset_ = value;
    update();
}

void ToggleSwitch::setChecked(bool value)
{
    QAbstractButton::setChecked(value);
    // Also when the state is unchanged: a slide still running would carry the knob on.
    checkStateSet();
}

void ToggleSwitch::checkStateSet()
{
    animation_.stop();
    offset_ = end_offset(isChecked());
    update();
}

void ToggleSwitch::nextCheckState()
{
    // The flip places the knob at its end (checkStateSet); the slide starts from where it was.
    const int from = offset_;
    QAbstractButton::nextCheckState();
    offset_ = from;
    animation_.stop();
    animation_.setStartValue(from);
    animation_.setEndValue(end_offset(isChecked()));
    animation_.start();
    update();
}

void ToggleSwitch::toggle()
{
    click();
}

void ToggleSwitch::mousePressEvent(QMouseEvent* event)
{
    // Any button flips it, on the press.
    click();
    event->accept();
}

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? track_ : theme::color(theme::border_strong));
    const qreal radius = height_ / 2.0;
    p.drawRoundedRect(QRectF(0, 0, width_, height_), radius, radius);
    if (hasFocus()) paint_focus_ring(p, rect());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const int d = knob_diameter();
    p.drawEllipse(QRectF(offset_, MARGIN, d, d));
}

}  // namespace sortwell::ui::components

namespace sortwell::ui::widgets {

ToggleSwitch::ToggleSwitch(bool checked, const QColor& accent, QWidget* parent)
    : QAbstractButton(parent), accent_(accent)
{
    setFixedSize(WIDTH, HEIGHT);
    setCursor(Qt::PointingHandCursor);
    make_switch(this, checked);
    // clicked comes only from the user (a left click, Space, assistive technology).
    connect(this, &QAbstractButton::clicked, this, [this](bool on) { emit toggled(on); });
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, 1, width() - 2, height() - 2);
    const qreal radius = height() / 2.0;
    if (isChecked()) {
        p.setPen(QPen(accent_.darker(110), 1));
        p.setBrush(accent_);
    } else {
        p.setPen(QPen(theme::color(theme::border_strong), 1));
        p.setBrush(theme::color(theme::border));
    }
    p.drawRoundedRect(track, radius, radius);
    if (hasFocus()) paint_focus_ring(p, rect());
    const int d = height() - 6;
    const int left = isChecked() ? width() - d - 3 : 3;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(left, 3, d, d));
}

}  // namespace sortwell::ui::widgets
