#pragma once
// The control panel's palette and the sizes its widgets share, as named roles. Views and
// style sheets name a role here instead of repeating a hex value.

#include <array>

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

// People page: state buttons, the "Delete" link, colour-dot swatches and person cards.
inline constexpr QLatin1String danger_soft{"#FEF2F2"};            // "Delete" hover fill
inline constexpr QLatin1String state_active_fill{"#ECFDF3"};
inline constexpr QLatin1String state_active_text{"#166534"};
inline constexpr QLatin1String state_active_border{"#A7F3D0"};
inline constexpr QLatin1String state_available_fill{"#FFFBEB"};
inline constexpr QLatin1String state_available_text{"#92400E"};
inline constexpr QLatin1String state_available_border{"#FDE68A"};
inline constexpr QLatin1String swatch_light_outline{"#BFC3CC"};   // the white dot's swatch edge
// Swatch colours of the colour dots, in the order of people::DOTS.
inline constexpr std::array<QLatin1String, 8> dot_swatches = {
    QLatin1String{"#EF4444"}, QLatin1String{"#3B82F6"}, QLatin1String{"#22C55E"}, QLatin1String{"#FACC15"},
    QLatin1String{"#F97316"}, QLatin1String{"#8B5CF6"}, QLatin1String{"#111827"}, QLatin1String{"#FFFFFF"}};
inline constexpr int person_card_width = 470;
inline constexpr int person_card_height = 160;
inline constexpr int person_card_gap = 14;  // between the two cards of a row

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

// The focus ring: what outlines the control that has the keyboard focus, everywhere.
inline constexpr QLatin1String focus_ring = accent_light;
inline constexpr int focus_ring_width = 2;

}  // namespace sortwell::ui::theme
