#pragma once
// Reading and writing the large JSON documents of the routing state quickly. The state file
// grows with every conversation and sender, so both directions matter for every poll:
// - parsing accepts and builds exactly what json::parse does (up to MAX_JSON_DEPTH levels),
//   with a reader of its own that builds each string once and appends object members (the
//   files are written with sorted keys) instead of a lookup per member;
// - writing produces exactly what json::dump(2) produces, without its per-character output
//   path, and can override top-level members without copying the document.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_util.h"

namespace sortwell {

// The document in `text`, or nullopt when it is not valid JSON or nests deeper than
// MAX_JSON_DEPTH. Repeated keys: the last wins.
std::optional<json> parse_state_json(std::string_view text);

// Appends the document as json::dump(2) writes it (two-space indentation, sorted keys, UTF-8
// kept), where bytes that are not UTF-8 become U+FFFD instead of failing.
void dump_state_json(std::string& out, const json& doc);

// The same for an object document whose top-level members `overrides` replace or add
// (the document is left as it is).
void dump_state_json(std::string& out, const json& doc,
                     const std::vector<std::pair<std::string, json>>& overrides);

}  // namespace sortwell
