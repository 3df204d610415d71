#pragma once
// Version texts as the update check reads them: "1.0.2", "v1.0.3", "V2.10". A version is a
// sequence of digit groups; groups compare as numbers of any length, so a feed cannot make the
// comparison overflow or wrap.

#include <string>
#include <string_view>
#include <vector>

namespace sortwell::update {

// The digit groups of a version, each without leading zeros ("0" for a group of zeros).
using VersionNumber = std::vector<std::string>;

// Trims, drops every leading "v" or "V", then reads one or more digit groups separated by
// single dots. Throws std::runtime_error("Invalid version: {text}") otherwise.
VersionNumber parse_version(std::string_view text);

// <0, 0 or >0 as a is lower than, equal to or higher than b: group by group, and when one is
// a prefix of the other the shorter is lower (1.0.2 < 1.0.2.0).
int compare_versions(const VersionNumber& a, const VersionNumber& b);

// The version as the panel shows it after a "v": trimmed, leading "v"/"V" removed, so
// "v1.0.3" and "1.0.3" both show as "1.0.3".
std::string version_display_text(std::string_view text);

}  // namespace sortwell::update
