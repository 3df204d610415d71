/*
 * Sets the font and colour of both labels once, at construction, with colours from the theme; the
 * text itself is plain QLabel text.
 */
#include "ui/widgets/labels.h"

#include "ui/theme.h"

namespace sortwell::ui {

SectionTitle::SectionTitle(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 600; color: %1;").arg(theme::ink));
}

SubtleLabel::SubtleLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(theme::muted));
}

}  // namespace sortwell::ui
