#pragma once
// The setup wizard's look: its extra colour roles, the one style sheet of its window, and the
// style names its widgets carry (a dynamic property, so object names stay free to identify the
// controls).

#include <QLatin1String>
#include <QString>

#include "ui/theme.h"

class QWidget;

namespace sortwell::ui {

namespace theme {

// Wizard-only roles; the rest of the wizard's palette is the panel's own.
inline constexpr QLatin1String wizard_pill_active_fill{"#ECFDF5"};
inline constexpr QLatin1String wizard_pill_active_text{"#065F46"};
inline constexpr QLatin1String wizard_danger_border{"#FECACA"};
inline constexpr QLatin1String wizard_danger_hover{"#FEE2E2"};
inline constexpr QLatin1String wizard_switch_accent = accent;

// The wizard's font list and sizes, in pixels.
inline constexpr const char* WIZARD_FONT_FAMILIES = R"("Segoe UI", "Arial", sans-serif)";
inline constexpr int wizard_font_px = 14;
inline constexpr int wizard_avatar_size = 32;

}  // namespace theme

// The property that carries a widget's wizard style name ("Card", "MutedLabel", ...).
inline constexpr const char* WIZARD_STYLE_PROPERTY = "wizardStyle";

// Names the widget's style and returns it, for use inline while building a page.
template <class W>
W* styled(W* widget, const char* style_name)
{
    widget->setProperty(WIZARD_STYLE_PROPERTY, QString::fromLatin1(style_name));
    return widget;
}

// Sets a boolean style property ("selected", "inactive") and re-applies the style sheet so the
// change shows at once.
void set_style_flag(QWidget* widget, const char* property, bool on);

// The wizard window's whole style sheet.
QString wizard_style_sheet();

}  // namespace sortwell::ui
