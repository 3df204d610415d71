#pragma once
// Which build of the program is running: the key and label the account page shows and the
// download asset keys of the update feed that fit it, in order of preference.

#include <string>
#include <string_view>
#include <vector>

namespace sortwell::update {

struct BuildIdentity {
    std::string key;                      // "apple_silicon", "intel", "windows_x64", else the machine
    std::string label;                    // "Apple Silicon", "Intel", "Windows x64", ...
    std::vector<std::string> asset_keys;  // feed "downloads" keys, best first; none for other builds

    bool is_macos() const { return key == "apple_silicon" || key == "intel"; }
    bool operator==(const BuildIdentity&) const = default;
};

// The identity for an operating-system name ("darwin", "windows", "linux", any case) and a
// machine name ("arm64", "x86_64", "AMD64", ...; any case, surrounding white space ignored).
BuildIdentity build_identity_for(std::string_view system, std::string_view machine);

// The system name of this build: "windows", "darwin", or the lower-case name of another system.
std::string running_system_name();
// The machine this program runs as: uname's machine on POSIX, the compile target on Windows.
std::string running_machine_name();

// build_identity_for(running_system_name(), running_machine_name()).
BuildIdentity running_build();

}  // namespace sortwell::update
