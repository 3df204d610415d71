#pragma once
// What a settings page is handed by the main window: the one change pipeline, the header's
// toast and the window's configuration as last loaded. A page never writes config.json itself.

#include <functional>

#include <QString>

#include "core/json_util.h"

namespace sortwell::ui {

struct PageContext {
    // Loads the stored document, applies the change, validates and saves it, reloads the
    // window's copy and says "Changes saved."; false when the change was refused (the reason is
    // already shown as an error toast and nothing was written).
    std::function<bool(const std::function<void(ojson&)>&)> apply_change;
    // A short message in the header.
    std::function<void(const QString& msg, bool is_error)> toast;
    // The window's document as last loaded; after a saved change, the saved one.
    std::function<const ojson&()> config;
};

}  // namespace sortwell::ui
