/*
 * Turns version texts into lists of digit strings and orders those lists without converting them
 * to integers, so the length of a group has no limit. Parsing and display share the same trimming
 * and prefix removal, and the comparison relies on the parser having stripped leading zeros.
 */
#include "control_panel/app_version.h"

#include <stdexcept>

#include "core/text.h"

namespace sortwell::update {

namespace {

std::string_view without_v(std::string_view text)
{
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return text;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

std::string version_display_text(std::string_view text)
{
    return std::string(without_v(trim_view(text)));
}

VersionNumber parse_version(std::string_view text)
{
    const std::string_view rest = without_v(trim_view(text));
    auto invalid = [&] { return std::runtime_error("Invalid version: " + std::string(text)); };
    VersionNumber out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < rest.size() && is_digit(rest[end])) ++end;
        if (end == start) throw invalid();  // empty group: "", "1..2", ".1", "1."
        std::string_view group = rest.substr(start, end - start);
        // "007" is stored as "7"; a group such as "00" has no other digit, so it becomes "0" and
        // not an empty string.
        const std::size_t first = group.find_first_not_of('0');
        out.emplace_back(first == std::string_view::npos ? std::string_view("0") : group.substr(first));
        if (end == rest.size()) return out;
        if (rest[end] != '.') throw invalid();
        // After a trailing dot, start equals rest.size(), so the next round finds an empty group
        // and throws.
        start = end + 1;
    }
}

int compare_versions(const VersionNumber& a, const VersionNumber& b)
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Groups carry no leading zeros: the longer one is the larger number, and digit strings
        // of equal length order as their numbers.
        if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace sortwell::update
