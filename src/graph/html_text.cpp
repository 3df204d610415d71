#include "graph/html_text.h"

namespace sortwell::graph {

std::size_t space_length(std::string_view text, std::size_t i)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) ? 1 : 0;
    size_t left = text.size() - i;
    if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2 && b(1) == 0x80)                                  // U+2000..200A, 2028, 2029, 202F
        return (b(2) <= 0x8A && b(2) >= 0x80) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3 : 0;
    if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;     // U+205F
    if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;   // U+3000
    return 0;
}

std::string collapse_spaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    size_t i = 0;
    while (i < text.size()) {
        if (size_t n = space_length(text, i)) {
            gap = true;
            i += n;
            continue;
        }
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.push_back(text[i++]);
    }
    return out;
}

std::string html_to_text(std::string_view html)
{
    // A tag is "<", one or more characters other than ">", then ">". The next ">" only moves
    // forward, so the scan stays linear even for text full of "<" without any ">".
    std::string spaced;
    spaced.reserve(html.size());
    size_t next_gt = html.find('>');
    size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            spaced.push_back(html[i++]);
            continue;
        }
        if (next_gt != std::string_view::npos && next_gt <= i) next_gt = html.find('>', i + 1);
        if (next_gt == std::string_view::npos) {
            spaced.append(html.substr(i));
            break;
        }
        if (next_gt == i + 1) {  // "<>" is no tag
            spaced.push_back('<');
            ++i;
            continue;
        }
        spaced.push_back(' ');
        i = next_gt + 1;
    }
    return collapse_spaces(spaced);
}

}  // namespace sortwell::graph
