#pragma once
// The control panel's palette and the sizes its widgets share, as named roles. Views and
// style sheets name a role here instead of repeating a hex value.

#include <QColor>
#include <QLatin1String>

namespace sortwell::ui::theme {

// Palette.
inline constexpr QLatin1String accent{"#5B2EA6"};
inline constexpr QLatin1String accent_light{"#8B5CF6"};      // focus and hover violet
inline constexpr QLatin1String ink{"#211827"};               // body text
inline constexpr QLatin1String ink_strong{"#24113A"};        // headings, deep accent
inline constexpr QLatin1String muted{"#67636D"};             // secondary text
inline constexpr QLatin1String border{"#E3E0E8"};
inline constexpr QLatin1String border_strong{"#D8D2E0"};
inline constexpr QLatin1String page{"#F8F7FA"};              // page and hover fill
inline constexpr QLatin1String surface_selected{"#F5F4F7"};  // soft fill, pressed, selected
inline constexpr QLatin1String white{"#FFFFFF"};

// State colours.
inline constexpr QLatin1String state_green{"#16A34A"};
inline constexpr QLatin1String state_amber{"#F59E0B"};
inline constexpr QLatin1String state_red{"#DC2626"};
inline constexpr QLatin1String state_red_dark{"#B91C1C"};
inline constexpr QLatin1String state_grey{"#9CA3AF"};

inline QColor color(QLatin1String role)
{
    return QColor(role);
}

// Shared sizes, in pixels.
inline constexpr int card_radius = 14;
inline constexpr int pill_radius = 14;
inline constexpr int control_height = 38;  // line edits and buttons beside them
inline constexpr int info_dot_size = 18;
inline constexpr int time_input_width = 92;
inline constexpr int popup_max_width = 320;

}  // namespace sortwell::ui::theme
