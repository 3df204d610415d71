#include "graph/html_text.h"

#include "core/text.h"

namespace sortwell::graph {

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
