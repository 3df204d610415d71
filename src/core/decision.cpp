/*
 * Reads a ForwardTo value: given() looks at the stored entries as they are, while targets() builds
 * a fresh trimmed list from them, whatever the form.
 */
#include "core/decision.h"

#include "core/text.h"

namespace sortwell {

std::vector<std::string> ForwardTo::targets() const
{
    std::vector<std::string> out;
    for (const auto& address : addresses) {
        std::string t = trim(address);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

bool ForwardTo::given() const
{
    if (form == Form::address) return !addresses.empty() && !addresses.front().empty();
    return form == Form::list && !addresses.empty();
}

}  // namespace sortwell
