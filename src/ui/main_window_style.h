#pragma once
// The main window's style sheet: the palette, the default font and the looks of the columns,
// buttons, fields, info dots, the page scroll area and (on Windows) the activity splitter.

#include <QString>

#include "ui/ui_platform.h"

namespace sortwell::ui {

// The default font family list and size of the whole control panel.
inline constexpr const char* DEFAULT_FONT_FAMILIES = "-apple-system, BlinkMacSystemFont, Segoe UI, sans-serif";
inline constexpr int DEFAULT_FONT_PX = 14;

QString main_window_style_sheet(UiPlatform platform);

}  // namespace sortwell::ui
