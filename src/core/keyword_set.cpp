#include "core/keyword_set.h"

#include <algorithm>
#include <cstring>

namespace sortwell {

KeywordSet::Needle::Needle(std::string t) : text(std::move(t))
{
    const std::size_t m = text.size();
    const auto longest = static_cast<std::uint8_t>(std::min<std::size_t>(m, 255));
    shift.fill(longest);
    for (std::size_t i = 0; i + 1 < m; ++i)
        shift[static_cast<unsigned char>(text[i])] = static_cast<std::uint8_t>(std::min<std::size_t>(m - 1 - i, 255));
}

bool KeywordSet::Needle::found_in(std::string_view haystack) const
{
    const std::size_t m = text.size();
    if (m == 0) return true;
    if (haystack.size() < m) return false;
    if (m < 4) return haystack.find(text) != std::string_view::npos;
    const char* const needle = text.data();
    const unsigned char last = static_cast<unsigned char>(needle[m - 1]);
    std::size_t pos = 0;
    const std::size_t end = haystack.size() - m;
    while (pos <= end) {
        const unsigned char c = static_cast<unsigned char>(haystack[pos + m - 1]);
        if (c == last && std::memcmp(haystack.data() + pos, needle, m - 1) == 0) return true;
        pos += shift[c];
    }
    return false;
}

KeywordSet::KeywordSet(const ojson& keywords)
{
    if (!keywords.is_array()) return;
    for (const auto& k : keywords) {
        if (!k.is_string()) continue;
        std::string written = trim(k.get_ref<const std::string&>());
        std::string normalised = normalise_for_matching(written);
        if (normalised.empty()) continue;
        std::string bare = without_joiners(normalised);
        keywords_.push_back(Keyword{std::move(written), Needle(std::move(normalised)), Needle(std::move(bare))});
    }
}

std::string KeywordSet::match(const PreparedText& text) const
{
    if (keywords_.empty()) return {};
    const bool texts_differ = text.normalised != text.no_joiners;
    for (const auto& kw : keywords_) {
        if (kw.normalised.found_in(text.normalised)) return kw.written;
        if (kw.bare.text.empty()) continue;
        // The same search over an identical text cannot succeed a second time.
        if (!texts_differ && kw.bare.text == kw.normalised.text) continue;
        if (kw.bare.found_in(text.no_joiners)) return kw.written;
    }
    return {};
}

}  // namespace sortwell
