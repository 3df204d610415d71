#pragma once
// The one runtime platform value behind every look and layout branch of the control panel.
// Tests set an override so the Windows branches run (and are checked) on any system.

#include <optional>

namespace sortwell::ui {

enum class UiPlatform { Windows, MacOS, Other };

// The platform the program was built for, unless a test installed an override.
UiPlatform ui_platform();

// True when the Windows look and layout apply.
inline bool is_windows_ui() { return ui_platform() == UiPlatform::Windows; }

// std::nullopt removes the override.
void set_ui_platform_override(std::optional<UiPlatform> platform);

// Installs an override for one scope and puts the previous one back afterwards.
class ScopedUiPlatform {
public:
    explicit ScopedUiPlatform(UiPlatform platform);
    ~ScopedUiPlatform();
    ScopedUiPlatform(const ScopedUiPlatform&) = delete;
    ScopedUiPlatform& operator=(const ScopedUiPlatform&) = delete;

private:
    std::optional<UiPlatform> previous_;
};

}  // namespace sortwell::ui
