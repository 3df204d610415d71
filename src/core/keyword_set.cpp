#include "core/keyword_set.h"

#include <cstring>

namespace sortwell {

namespace {

// How often a byte turns up in normalised mail text, roughly: blanks and frequent letters high,
// digits, rare letters and everything else low.
int commonness(unsigned char c)
{
    static constexpr std::string_view by_frequency = " etaoinsrhldcumfpgwybvkxjqz";
    auto pos = by_frequency.find(static_cast<char>(c));
    if (pos == std::string_view::npos) return 0;
    return static_cast<int>(by_frequency.size() - pos);
}

}  // namespace

KeywordSet::Needle::Needle(std::string t) : text(std::move(t))
{
    for (std::size_t i = 1; i < text.size(); ++i)
        if (commonness(static_cast<unsigned char>(text[i])) < commonness(static_cast<unsigned char>(text[anchor])))
            anchor = i;
}

bool KeywordSet::Needle::found_in(std::string_view haystack) const
{
    const std::size_t m = text.size();
    if (m == 0) return true;
    if (haystack.size() < m) return false;
    const char key = text[anchor];
    const char* p = haystack.data() + anchor;
    // Last place the anchor byte can sit with the whole needle still inside the haystack.
    const char* const last = haystack.data() + (haystack.size() - m) + anchor;
    while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, key, static_cast<std::size_t>(last - p) + 1));
        if (!p) return false;
        if (std::memcmp(p - anchor, text.data(), m) == 0) return true;
        ++p;
    }
    return false;
}

KeywordSet::KeywordSet(const ojson& keywords)
{
    if (!keywords.is_array()) return;
    for (const auto& k : keywords)
        if (k.is_string()) add(k.get_ref<const std::string&>());
}

KeywordSet::KeywordSet(const std::vector<std::string>& keywords)
{
    for (const auto& k : keywords) add(k);
}

void KeywordSet::add(std::string_view keyword)
{
    std::string written = trim(keyword);
    std::string normalised = normalise_for_matching(written);
    if (normalised.empty()) return;
    std::string bare = without_joiners(normalised);
    keywords_.push_back(Keyword{std::move(written), Needle(std::move(normalised)), Needle(std::move(bare))});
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
