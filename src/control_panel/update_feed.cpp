/*
 * Judges a remote update document: parse_feed() turns the text into a JSON object or throws, and
 * evaluate_feed() compares its version with the running one. Only for a newer version does it go
 * on to collect the notes and pick a download address. Members that are missing or of an
 * unexpected type lead to empty results rather than errors, and notes_text() turns the collected
 * notes into display text.
 */
#include "control_panel/update_feed.h"

#include <stdexcept>

#include "control_panel/app_version.h"
#include "control_panel/vendor.h"
#include "core/text.h"

namespace sortwell::update {

json parse_feed(std::string_view body)
{
    // The feed is remote input: a document nested thousands deep must not cost the panel its
    // stack or its memory, so parsing stops at the first container beyond the limit.
    const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
        // The outermost container has depth 0, so MAX_FEED_DEPTH nested containers pass and the
        // next one throws.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= MAX_FEED_DEPTH)
            throw std::runtime_error("Update information is nested too deeply.");
        return true;
    };
    json doc;
    try {
        doc = json::parse(body.begin(), body.end(), limit);
    } catch (const json::exception& e) {
        // The library's exceptions do not derive from std::runtime_error, which callers are told
        // to expect, so they are converted. The depth error above is one already and passes this
        // handler by.
        throw std::runtime_error(e.what());
    }
    if (!doc.is_object()) throw std::runtime_error("Update information must be a JSON object.");
    return doc;
}

std::vector<std::string> release_notes(const json& feed)
{
    const json* notes = member(feed, "release_notes");
    // "notes" is read only when "release_notes" is absent; an empty "release_notes" list does not
    // fall back to it.
    if (!notes) notes = member(feed, "notes");
    std::vector<std::string> out;
    if (!notes) return out;
    if (notes->is_string()) {
        std::string note = trim(notes->get_ref<const std::string&>());
        if (!note.empty()) out.push_back(std::move(note));
    } else if (notes->is_array()) {
        for (const json& item : *notes) {
            std::string note = trim(text_of(item));
            if (!note.empty()) out.push_back(std::move(note));
        }
    }
    return out;
}

bool is_web_address(std::string_view text)
{
    std::size_t scheme = 0;
    if (starts_with_ci(text, "https://")) scheme = 8;
    else if (starts_with_ci(text, "http://")) scheme = 7;
    else return false;
    if (text.size() == scheme || text[scheme] == '/') return false;
    for (char ch : text) {
        // Where char is signed, bytes above 0x7F are negative and would be refused as control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> download_address(const json& feed, const BuildIdentity& build)
{
    std::optional<std::string> chosen;
    if (const json* downloads = member(feed, "downloads"); downloads && downloads->is_object()) {
        // The order of asset_keys is the order of preference, and the first value that is not
        // blank ends the search. If that value then fails the web address test, no later key or
        // fallback is tried.
        for (const std::string& key : build.asset_keys) {
            const json* value = member(*downloads, key);
            if (value && value->is_string() && !is_blank(value->get_ref<const std::string&>())) {
                chosen = trim(value->get_ref<const std::string&>());
                break;
            }
        }
    }
    // Other platforms get no address when none of their keys matches.
    if (!chosen && build.is_macos()) {
        std::string fallback = trim(str_member(feed, "download_url"));
        chosen = fallback.empty() ? std::string(vendor::DOWNLOAD_PAGE_URL) : std::move(fallback);
    }
    // The address goes to the system's opener: only a web address may get there.
    if (chosen && !is_web_address(*chosen)) return std::nullopt;
    return chosen;
}

UpdateInfo evaluate_feed(const json& feed, std::string_view app_version, const BuildIdentity& build)
{
    const json* latest_member = member(feed, "latest_version");
    // A version that is not a string, such as a number, is taken through its text form; a missing
    // one counts as empty text.
    const std::string latest_text = latest_member && latest_member->is_string()
                                        ? trim(latest_member->get_ref<const std::string&>())
                                        : latest_member ? text_of(*latest_member) : std::string();
    const VersionNumber latest = parse_version(latest_text);
    const VersionNumber current = parse_version(app_version);
    UpdateInfo info;
    info.latest = version_display_text(latest_text);
    info.newer = compare_versions(latest, current) > 0;
    if (info.newer) {
        info.notes = release_notes(feed);
        info.download = download_address(feed, build);
    }
    return info;
}

std::string notes_text(const std::vector<std::string>& notes)
{
    if (notes.empty()) return {};
    std::string out = "What\u2019s new:\n\u2022 ";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // The heading already carries the first bullet, so one is added only between notes: "A"
        // and "B" give the heading and two bulleted lines.
        if (i > 0) out += "\n\u2022 ";
        out += notes[i];
    }
    return out;
}

}  // namespace sortwell::update
