#include "control_panel/diagnostics_member_names.h"

#include <unordered_map>
#include <unordered_set>

namespace sortwell::diagnostics {

std::string numbered_name(std::string_view masked, int n)
{
    const std::string suffix = "-" + std::to_string(n);
    std::string out(masked);
    const std::size_t mark = out.rfind("[redacted");
    const std::size_t close = mark == std::string::npos ? std::string::npos : out.find(']', mark);
    if (close == std::string::npos) return out + suffix;
    out.insert(close, suffix);
    return out;
}

std::vector<std::string> unique_member_names(const std::vector<MaskedName>& names)
{
    // Unchanged names are the object's own and are never taken by a numbered one.
    std::unordered_set<std::string> taken;
    for (const auto& n : names)
        if (!n.changed) taken.insert(n.text);
    // Where numbering goes on for each masked text, so a map of many masked names stays linear.
    std::unordered_map<std::string, int> next_number;
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        if (!n.changed) {
            out.push_back(n.text);
            continue;
        }
        if (taken.insert(n.text).second) {
            out.push_back(n.text);
            continue;
        }
        int& k = next_number.try_emplace(n.text, 2).first->second;
        std::string candidate = numbered_name(n.text, k);
        while (!taken.insert(candidate).second) candidate = numbered_name(n.text, ++k);
        ++k;
        out.push_back(std::move(candidate));
    }
    return out;
}

}  // namespace sortwell::diagnostics
