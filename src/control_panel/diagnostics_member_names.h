#pragma once
// Member names in the lenient archive: a map's member names can be customer addresses,
// conversation ids or rotation tokens, so names are masked like any other text. Masking can
// make two names of one object equal; the archive keeps every member, so such names are
// numbered ("[redacted-email]", "[redacted-email-2]", ...).

#include <string>
#include <string_view>
#include <vector>

namespace sortwell::diagnostics {

struct MaskedName {
    std::string text;      // the name after masking
    bool changed = false;  // whether masking changed it
};

// The names of one object's members, in order, all different: a name masking left as it was
// keeps it; a masked name keeps its masked text unless an earlier member or an unchanged name of
// the same object already has it, and is numbered with the first number from 2 that no member
// has. Works as well on names in their escaped JSON form.
std::vector<std::string> unique_member_names(const std::vector<MaskedName>& names);

// `masked` with "-n" before the closing bracket of its last "[redacted..." mark, or at the end
// when it has none.
std::string numbered_name(std::string_view masked, int n);

}  // namespace sortwell::diagnostics
