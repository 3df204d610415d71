#pragma once
// PCRE2 patterns for the diagnostics redaction: compiled once, matched byte-wise (no UTF
// mode, so any bytes are safe input) with match limits. A search that hits a limit reports it,
// and the redaction then fails closed instead of passing the text through.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace sortwell::diagnostics {

struct Match {
    std::string_view whole;
    std::string_view groups[4];  // capture groups 1..4; empty when unset
};

class Pattern {
public:
    // `pattern` must compile (the patterns are the program's own); CASELESS when `caseless`.
    explicit Pattern(std::string_view pattern, bool caseless = false);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    enum class Result { Found, NotFound, Limit };
    // The first match at or after `offset`.
    Result search(std::string_view text, std::size_t offset, Match& m) const;

    // Appends `text` to `out` with every match replaced by what `replace` appends. False when a
    // limit stopped the search; `out` is then incomplete and must not be used.
    bool replace_all(std::string_view text, std::string& out,
                     const std::function<void(const Match&, std::string&)>& replace) const;

private:
    pcre2_real_code_8* code_ = nullptr;
};

}  // namespace sortwell::diagnostics
