#pragma once
// A keyword list normalised once, for matching against many prepared texts. The decision engine
// keeps one per rule so that each message costs only the searches, not the keyword
// normalisation. Gives the same answer as matched_keyword(PreparedText, keywords).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/matching.h"

namespace sortwell {

class KeywordSet {
public:
    KeywordSet() = default;
    explicit KeywordSet(const ojson& keywords);
    explicit KeywordSet(const std::vector<std::string>& keywords);

    // The first keyword (trimmed, as written) found in `text`, or "" when none.
    std::string match(const PreparedText& text) const;
    bool empty() const { return keywords_.empty(); }

private:
    // A needle anchored on its least common byte: the search runs memchr for that byte, which
    // stops far less often in ordinary text than a search for the first byte.
    struct Needle {
        std::string text;
        std::size_t anchor = 0;
        explicit Needle(std::string t = {});
        bool found_in(std::string_view haystack) const;
    };
    struct Keyword {
        std::string written;  // trimmed, as written
        Needle normalised;
        Needle bare;          // without joiner words
    };
    void add(std::string_view keyword);

    std::vector<Keyword> keywords_;
};

}  // namespace sortwell
