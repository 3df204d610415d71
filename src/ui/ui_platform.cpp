#include "ui/ui_platform.h"

#include <QtGlobal>

namespace sortwell::ui {
namespace {

// The control panel runs on the Qt main thread only, so a plain variable is enough.
std::optional<UiPlatform>& override_slot()
{
    static std::optional<UiPlatform> slot;
    return slot;
}

constexpr UiPlatform compiled_platform()
{
#if defined(Q_OS_WIN)
    return UiPlatform::Windows;
#elif defined(Q_OS_MACOS)
    return UiPlatform::MacOS;
#else
    return UiPlatform::Other;
#endif
}

}  // namespace

UiPlatform ui_platform()
{
    return override_slot().value_or(compiled_platform());
}

void set_ui_platform_override(std::optional<UiPlatform> platform)
{
    override_slot() = platform;
}

ScopedUiPlatform::ScopedUiPlatform(UiPlatform platform) : previous_(override_slot())
{
    override_slot() = platform;
}

ScopedUiPlatform::~ScopedUiPlatform()
{
    override_slot() = previous_;
}

}  // namespace sortwell::ui
