#pragma once
// The focus ring in style sheets. A control's own style sheet wins over the window's whatever
// the selectors, so every sheet that draws a control's border adds the ring for it here.

#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "ui/theme.h"

namespace sortwell::ui {

// "S:focus { border: 2px solid <ring>; }" for each of the comma-separated `selectors`.
// `padding`, when given, is the control's usual padding less the ring's extra width, so its
// contents stay where they are when it takes the focus.
inline QString focus_ring_rule(const QString& selectors, const QString& padding = QString())
{
    QStringList focused;
    for (const QString& s : selectors.split(QLatin1Char(','))) focused << s.trimmed() + QStringLiteral(":focus");
    QString rule = focused.join(QStringLiteral(", ")) +
                   QStringLiteral(" { border: %1px solid %2;").arg(theme::focus_ring_width).arg(theme::focus_ring);
    if (!padding.isEmpty()) rule += QStringLiteral(" padding: ") + padding + QLatin1Char(';');
    return rule + QStringLiteral(" }");
}

// What Qt draws itself (a drop-down's focus frame, a selection) takes the focus colour from
// the window's palette.
inline void use_focus_colour(QWidget* window)
{
    QPalette palette = window->palette();
    palette.setColor(QPalette::Highlight, theme::color(theme::focus_ring));
    window->setPalette(palette);
}

}  // namespace sortwell::ui
