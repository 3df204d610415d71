/*
 * Maps a system and machine name to a build's key, label and ordered download keys, and applies
 * that mapping to the running program. Names are compared in lower case, so "AMD64" and "amd64"
 * give the same build.
 */
#include "control_panel/build_identity.h"

#include "core/platform.h"
#include "core/text.h"

namespace sortwell::update {

BuildIdentity build_identity_for(std::string_view system, std::string_view machine)
{
    const std::string sys = to_lower(system);
    const std::string mach = trim_lower(machine);
    const bool x64 = mach == "amd64" || mach == "x86_64";
    if (sys == "darwin" && mach == "arm64")
        return {"apple_silicon", "Apple Silicon", {"macos_apple_silicon_dmg", "macos_apple_silicon_zip"}};
    if (sys == "darwin" && x64) return {"intel", "Intel", {"macos_intel_dmg", "macos_intel_zip"}};
    if (sys == "windows" && x64)
        return {"windows_x64", "Windows x64", {"windows_x64_exe", "windows_x64_msi", "windows_x64_zip"}};
    if (mach.empty()) return {"unknown", "Unknown", {}};
    // An unlisted pair lands here: "linux" with "x86_64" gets "x86_64" as both key and label, and
    // no asset keys.
    return {mach, mach, {}};
}

std::string running_system_name()
{
    switch (current_platform()) {
    case Platform::Windows: return "windows";
    case Platform::MacOS: return "darwin";
    case Platform::Other: break;
    }
    return to_lower(platform_identifier());
}

BuildIdentity running_build()
{
    return build_identity_for(running_system_name(), running_machine_name());
}

}  // namespace sortwell::update
