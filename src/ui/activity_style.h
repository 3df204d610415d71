#pragma once
// Looks shared by the activity panel, its rows, the rotation card and the detail dialog: the
// warning colours (not part of the panel-wide palette) and the style sheets they repeat.

#include <QLatin1String>
#include <QString>

#include "ui/theme.h"

namespace sortwell::ui::activity_style {

// Warning colours of held rows, the "Needs attention" badge and the failure text.
inline constexpr QLatin1String warning_text{"#92400E"};
inline constexpr QLatin1String warning_fill{"#FFFBEB"};
inline constexpr QLatin1String warning_border{"#FDE68A"};
inline constexpr QLatin1String failure_text{"#991B1B"};

inline constexpr int row_radius = 12;

// A label's look: size in px, weight (0 leaves it), colour.
inline QString label(int px, int weight, QLatin1String colour)
{
    QString s = QStringLiteral("font-size: %1px; color: %2;").arg(px).arg(colour);
    if (weight > 0) s += QStringLiteral(" font-weight: %1;").arg(weight);
    return s;
}

}  // namespace sortwell::ui::activity_style
