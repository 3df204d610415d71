#include "ui/widgets/toggle_switch.h"

#include <QMouseEvent>
#include <QPainter>

namespace sortwell::ui::components {

ToggleSwitch::ToggleSwitch(bool checked, const QColor& color, QWidget* parent, int width, int height)
    : QWidget(parent),
      checked_(checked),
      track_(color),
      width_(width),
      height_(height),
      offset_(0),
      animation_(this, "offset")
{
    setFixedSize(width_, height_);
    offset_ = end_offset(checked_);
    animation_.setDuration(SLIDE_MS);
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
    // A slide still running would otherwise carry the knob away from its new place.
    animation_.stop();
    checked_ = value;
    offset_ = end_offset(checked_);
    update();
}

void ToggleSwitch::toggle()
{
    checked_ = !checked_;
    animation_.stop();
    animation_.setStartValue(offset_);
    animation_.setEndValue(end_offset(checked_));
    animation_.start();
    update();
    if (toggled) toggled(checked_);
}

void ToggleSwitch::mousePressEvent(QMouseEvent* event)
{
    toggle();
    event->accept();
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(checked_ ? track_ : theme::color(theme::border_strong));
    const qreal radius = height_ / 2.0;
    p.drawRoundedRect(QRectF(0, 0, width_, height_), radius, radius);
    p.setBrush(Qt::white);
    const int d = knob_diameter();
    p.drawEllipse(QRectF(offset_, MARGIN, d, d));
}

}  // namespace sortwell::ui::components

namespace sortwell::ui::widgets {

ToggleSwitch::ToggleSwitch(bool checked, const QColor& accent, QWidget* parent)
    : QWidget(parent), checked_(checked), accent_(accent)
{
    setFixedSize(WIDTH, HEIGHT);
    setCursor(Qt::PointingHandCursor);
}

void ToggleSwitch::setChecked(bool on)
{
    if (on == checked_) return;
    checked_ = on;
    update();
}

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    checked_ = !checked_;
    update();
    emit toggled(checked_);
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, 1, width() - 2, height() - 2);
    const qreal radius = height() / 2.0;
    if (checked_) {
        p.setPen(QPen(accent_.darker(110), 1));
        p.setBrush(accent_);
    } else {
        p.setPen(QPen(theme::color(theme::border_strong), 1));
        p.setBrush(theme::color(theme::border));
    }
    p.drawRoundedRect(track, radius, radius);
    const int d = height() - 6;
    const int left = checked_ ? width() - d - 3 : 3;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(left, 3, d, d));
}

}  // namespace sortwell::ui::widgets
