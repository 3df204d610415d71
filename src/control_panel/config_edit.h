#pragma once
// What the settings pages' changes to the configuration document share: the failure raised
// when a change addresses a person or rule that is no longer there (another panel or page
// removed it meanwhile), so the change pipeline saves nothing and says why.

#include <stdexcept>
#include <string>

namespace sortwell {

class StaleEdit : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The texts of the two kinds of stale edit.
inline constexpr const char* PERSON_GONE = "This person was removed meanwhile. Nothing was changed.";
inline constexpr const char* RULE_GONE = "This rule was removed meanwhile. Nothing was changed.";

}  // namespace sortwell
