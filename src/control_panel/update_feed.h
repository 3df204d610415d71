#pragma once
// The vendor's update feed document and what the account page makes of it: whether a newer
// version exists, its release notes and the download address for the running build. Pure
// functions; the fetch is in update_check.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_panel/build_identity.h"
#include "core/json_util.h"

namespace sortwell::update {

// Feed documents nest a level or two; anything deeper than this is refused before it is built.
inline constexpr int MAX_FEED_DEPTH = 256;

// Parses the feed's answer (UTF-8 JSON). Throws std::runtime_error for text that is not JSON,
// nests deeper than MAX_FEED_DEPTH, or is not an object ("Update information must be a JSON
// object.").
json parse_feed(std::string_view body);

// "release_notes" when present, else "notes": a text gives one note unless blank; a list gives
// each member as text, trimmed, blank ones skipped; anything else gives none.
std::vector<std::string> release_notes(const json& feed);

// Whether the text is an address a browser may be sent to: http or https, with a host part
// and no white space or control characters.
bool is_web_address(std::string_view text);

// The download address for `build`: the first of its asset keys whose value in the "downloads"
// object is non-blank text; failing that, for the macOS builds only, "download_url" or, when
// that is missing or blank, the vendor's download page. The chosen address must be a web
// address (is_web_address); otherwise, and for every other build, there is none.
std::optional<std::string> download_address(const json& feed, const BuildIdentity& build);

struct UpdateInfo {
    bool newer = false;                  // the feed's version is higher than this program's
    std::string latest;                  // the feed's version as shown after "v" ("1.0.3")
    std::vector<std::string> notes;      // only when newer
    std::optional<std::string> download;  // only when newer
};

// What the feed says for a program at `app_version` running as `build`. Throws
// std::runtime_error when either version does not parse.
UpdateInfo evaluate_feed(const json& feed, std::string_view app_version, const BuildIdentity& build);

// The notes label text: "What’s new:\n• " then the notes joined by "\n• "; "" without notes.
std::string notes_text(const std::vector<std::string>& notes);

}  // namespace sortwell::update
