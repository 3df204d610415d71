#pragma once
// Plain text out of mail bodies: white space collapsed (the set trim() removes, core/text.h),
// and the text of an HTML body.

#include <cstddef>
#include <string>
#include <string_view>

namespace sortwell::graph {

// Runs of white space become one space; leading and trailing white space goes.
std::string collapse_spaces(std::string_view text);

// The plain text of an HTML body: every tag becomes one space, white-space runs collapse to
// one space, the result is trimmed; entities stay as written. Linear in the input.
std::string html_to_text(std::string_view html);

}  // namespace sortwell::graph
