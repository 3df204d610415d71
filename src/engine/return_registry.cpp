/*
 * Remembers how messages were assigned, so that one sent back to the shared inbox can be traced to
 * its original assignee, sender and subject. Two registries inside the caller's `state` hold this:
 * `rotate_registry`, an object keyed by a token hashed from the message's id, and
 * `direct_copy_registry`, a list with one entry per person addressed. The register functions write
 * and prune them, and the validate functions read them and fill a ReturnRotation, or return
 * nullopt when nothing fits. Both sides must derive tokens and subject keys with the same helpers,
 * or lookups miss. Changes are made to `state` in memory only, so saving it is the caller's job.
 */
#include "engine/return_registry.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <unordered_set>

#include "core/clock.h"
#include "core/decision_json.h"
#include "core/crypto.h"
#include "core/text.h"
#include "graph/html_text.h"
#include "engine/routed_email.h"

namespace sortwell::engine {
namespace {

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Compares without regard to ASCII case by upper-casing only the text, so ROTATE_MARKER_PREFIX
// itself has to be written in upper case.
bool marker_prefix_at(std::string_view text, size_t i)
{
    // The subtraction is unsigned, so `i` must not exceed text.size(); the loop bound in
    // find_rotate_markers ensures that.
    if (text.size() - i < ROTATE_MARKER_PREFIX.size()) return false;
    for (size_t k = 0; k < ROTATE_MARKER_PREFIX.size(); ++k) {
        if (ascii_upper(text[i + k]) != ROTATE_MARKER_PREFIX[k]) return false;
    }
    return true;
}

// A template, so that it accepts any JSON type with this interface. The view points into the JSON
// value and is valid only while that value stays alive and unchanged; null or a non-string gives
// an empty view.
template <class J>
std::string_view string_view_of(const J* value)
{
    return value && value->is_string() ? std::string_view(value->template get_ref<const std::string&>())
                                       : std::string_view();
}

// A registry field read back as text: missing or null is "", other kinds their JSON text.
std::string as_string(const json& entry, std::string_view key)
{
    const json* m = member(entry, key);
    if (!m || m->is_null()) return {};
    return text_of(*m);
}

// `created_ts` as a number; nullopt when it is not one.
std::optional<double> created_ts_of(const json& entry)
{
    const json* m = member(entry, "created_ts");
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

// A field that a return decision carries from the first customer message, else the message's own.
const std::string& carried(const Decision& decision, std::string ReturnOutcome::*field, const std::string& own)
{
    // An empty returned field counts as absent, so the message's own value fills the gap field by
    // field. The result refers into `decision` or to `own`, so both must outlive its use.
    if (decision.returned && !((*decision.returned).*field).empty()) return (*decision.returned).*field;
    return own;
}

// The string members of a registry list (anything else reads as none).
std::vector<std::string> strings_of(const json* list)
{
    std::vector<std::string> out;
    if (!list || !list->is_array()) return out;
    for (const auto& v : *list)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

json string_list(const std::vector<std::string>& items)
{
    json out = json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// "fw", "fwd" or "re", optional white space, a colon: the rest after the colon, trimmed.
std::optional<std::string_view> without_reply_prefix(std::string_view text)
{
    // The colon test below settles the match, so the order of the prefixes does not matter: "fw"
    // tried on "fwd: x" stops at the "d" and fails. "RE : Hello" gives "Hello", while "Report: x"
    // fails because "p" follows "re".
    for (std::string_view prefix : {"fwd", "fw", "re"}) {
        if (!starts_with_ci(text, prefix)) continue;
        size_t i = prefix.size();
        while (i < text.size()) {
            size_t n = space_length(text, i);
            if (!n) break;
            i += n;
        }
        if (i < text.size() && text[i] == ':') return trim_view(text.substr(i + 1));
    }
    return std::nullopt;
}

// Drops the fraction of a second, so entries made within the same second tie on `created_ts`; the
// pruning and matching code needs its own rules for such ties.
std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(current_clock().unix_seconds());
}

void ignore_marker(std::string_view why)
{
    std::cout << "RETURN MARKER IGNORED \u2192 " << why << "\n" << std::flush;
}

// Keeps the ROTATE_REGISTRY_LIMIT entries with the largest `created_ts` (a missing or non-numeric
// time counts as 0). Among equal times the entries already there win over `added_key`, the one
// just added, and then key order decides: the order in which a saved registry is read back.
void prune_rotate_registry(json& registry, const std::string& added_key)
{
    if (registry.size() <= ROTATE_REGISTRY_LIMIT) return;
    struct Ranked {
        double ts;
        bool is_new;
        json::object_t::iterator it;
    };
    // Works on the underlying map so that entries can be erased through stored iterators. That
    // relies on an erase leaving the other iterators valid, as std::map does.
    auto& entries = registry.get_ref<json::object_t&>();
    std::vector<Ranked> ranked;
    ranked.reserve(entries.size());
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        ranked.push_back({created_ts_of(it->second).value_or(0.0), !added_key.empty() && it->first == added_key, it});
    }
    auto kept_before = [](const Ranked& a, const Ranked& b) {
        if (a.ts != b.ts) return a.ts > b.ts;
        if (a.is_new != b.is_new) return !a.is_new;
        return a.it->first < b.it->first;
    };
    // The early return above guarantees more than ROTATE_REGISTRY_LIMIT entries, so `cut` points
    // at a real element.
    auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(ROTATE_REGISTRY_LIMIT);
    // A full sort is not needed: nth_element puts every entry to keep before `cut` and every entry
    // to drop from `cut` on. Because kept_before ends on the unique key, the choice is the same
    // whatever order the entries arrive in.
    std::nth_element(ranked.begin(), cut, ranked.end(), kept_before);
    for (auto r = cut; r != ranked.end(); ++r) entries.erase(r->it);
}

}  // namespace

// Scans left to right and returns the markers in text order without overlap, each with its offset
// and its token in the case it was written. A run with fewer than ROTATE_TOKEN_LENGTH hex digits
// after the prefix is no marker; extra hex digits after a full token are ignored.
std::vector<RotateMarkerMatch> find_rotate_markers(std::string_view text)
{
    std::vector<RotateMarkerMatch> out;
    size_t i = 0;
    while (i + ROTATE_MARKER_LENGTH <= text.size()) {
        if (!marker_prefix_at(text, i)) {
            ++i;
            continue;
        }
        const size_t start = i + ROTATE_MARKER_PREFIX.size();
        size_t k = 0;
        while (k < ROTATE_TOKEN_LENGTH && is_hex(text[start + k])) ++k;
        if (k < ROTATE_TOKEN_LENGTH) {
            // No marker can begin inside the prefix (no proper prefix of it is also a suffix)
            // nor on a hex digit (none is an "S"), so the scan resumes at the first non-hex.
            i = start + k;
            continue;
        }
        out.push_back({i, std::string(text.substr(start, ROTATE_TOKEN_LENGTH))});
        i += ROTATE_MARKER_LENGTH;
    }
    return out;
}

// Hashes the trimmed internet message id, or the message's other id when the first is missing or
// blank, so the same message yields the same token each time. With neither id the result is empty,
// and register_rotate_marker then records nothing.
std::string rotation_token(const InboxMessage& message)
{
    for (const auto* id : {&message.internet_message_id, &message.id}) {
        std::string_view text = *id ? trim_view(**id) : std::string_view();
        if (!text.empty()) return crypto::sha1_hex(text);
    }
    return {};
}

std::string configured_person_for_address(const ConfigView& config, std::string_view address)
{
    const PersonView* person = config.person_with_address(address);
    return person ? person->id : std::string();
}

// Accepts a return only if the message carries a marker, its sender is a configured person and the
// marker's token is in `rotate_registry`. The checks run in that order, and the first to fail
// gives nullopt. `state` is only read, so the entry stays and the same marker can be matched
// again.
std::optional<ReturnRotation> validated_return_rotation(const InboxMessage& message, const ConfigView& config,
                                                        const json& state)
{
    std::string token;
    // The HTML body is searched first, and the plain text only when the HTML holds no marker.
    for (const std::string* text : {&message.body_html, &message.body_text}) {
        if (text->empty()) continue;
        auto markers = find_rotate_markers(*text);
        if (!markers.empty()) {
            // When a body holds several markers the last one counts. Hex digits match in either
            // case, so the token is lower-cased before the registry lookup, which is an exact key
            // match.
            token = to_lower(markers.back().token);
            break;
        }
    }
    // A message without a marker is the ordinary case and passes silently; the later refusals
    // print why the marker was ignored.
    if (token.empty()) return std::nullopt;

    const std::string& from_email = message.sender_text();
    const std::string returner = configured_person_for_address(config, from_email);
    if (returner.empty()) {
        ignore_marker("sender is not a configured Sortwell user");
        return std::nullopt;
    }
    const json* registry = member(state, "rotate_registry");
    const json* entry = registry && registry->is_object() ? member(*registry, token) : nullptr;
    if (!entry || !entry->is_object()) {
        ignore_marker("marker is not registered");
        return std::nullopt;
    }

    ReturnRotation r;
    r.token = token;
    r.returned_by = returner;
    r.returned_by_email = from_email;
    r.original_assignee = as_string(*entry, "original_assignee");
    // register_rotate_marker stores the output of forward_to_json here, so a value that is not a
    // plain string comes back as its JSON text.
    r.original_forward_to = as_string(*entry, "original_forward_to");
    r.original_reason = as_string(*entry, "original_reason");
    r.special_rule = as_string(*entry, "special_rule");
    r.special_keyword = as_string(*entry, "special_keyword");
    r.original_sender = as_string(*entry, "original_sender");
    r.original_conversation_id = as_string(*entry, "original_conversation_id");
    r.original_subject = as_string(*entry, "original_subject");
    r.original_reply_target = as_string(*entry, "original_reply_target");
    r.original_cc = strings_of(member(*entry, "original_cc"));
    return r;
}

// True when a configured person wrote the message and the shared mailbox is in Cc but not in To.
// Being listed in both counts as addressed directly, so the answer is then false.
bool is_staff_reply_copy(const InboxMessage& message, const ConfigView& config, std::string_view mailbox)
{
    if (configured_person_for_address(config, message.sender_text()).empty()) return false;
    std::string shared = trim_lower(mailbox);
    if (shared.empty()) shared = to_lower(config.shared_inbox);
    // Without a known shared address nothing can be decided; going on would let a blank recipient
    // entry compare equal to the empty string.
    if (shared.empty()) return false;

    auto listed = [&](const std::vector<std::string>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& address) { return trim_lower(address) == shared; });
    };
    return listed(message.cc) && !listed(message.to);
}

// Applying it twice changes nothing, since a subject that already starts with the prefix, in
// exactly that case, is returned as it is. An empty subject gives the prefix alone, because the
// trim removes the added space.
std::string reply_copy_subject(std::string_view subject)
{
    if (subject.substr(0, REPLY_COPY_PREFIX.size()) == REPLY_COPY_PREFIX) return std::string(subject);
    std::string out(REPLY_COPY_PREFIX);
    out.push_back(' ');
    out.append(subject);
    return trim(out);
}

// Reduces a subject to a form that survives replies and forwards. "[EXT] RE: Fwd: Printer  down"
// loses the tag, then "RE:", then "Fwd:", and ends as "printer down". The tag is removed only at
// the very front and only once, so "RE: [EXT] x" becomes "[ext] x".
std::string return_subject_key(std::string_view subject)
{
    std::string_view text = trim_view(subject);
    // One leading [tag] with the white space around it.
    if (text.size() >= 3 && text[0] == '[') {
        size_t close = text.find(']', 1);
        // `close > 1` demands something between the brackets, so a leading "[]" stays part of the
        // key.
        if (close != std::string_view::npos && close > 1) text = trim_view(text.substr(close + 1));
    }
    while (auto rest = without_reply_prefix(text)) text = *rest;
    return to_lower(graph::collapse_spaces(text));
}

// Recognises a return that has no marker by comparing it with the direct-copy entries. An entry
// fits when it is recent enough, belongs to the person now writing, has the same subject key and
// its original sender's address appears somewhere in the body. The newest fitting entry supplies
// the result.
std::optional<ReturnRotation> validated_direct_copy_return(const InboxMessage& message, const ConfigView& config,
                                                           const json& state)
{
    const std::string& from_email = message.sender_text();
    const std::string returner = configured_person_for_address(config, from_email);
    if (returner.empty()) return std::nullopt;
    const std::string key = return_subject_key(message.subject_text());
    if (key.empty()) return std::nullopt;

    const json* registry = member(state, "direct_copy_registry");
    if (!registry || !registry->is_array()) return std::nullopt;

    // Both bodies are searched as one lower-cased text, since the stored sender is lower case too.
    // The newline between them prevents a match that starts in one body and ends in the other.
    std::string body = message.body_html;
    body.push_back('\n');
    body.append(message.body_text);
    body = to_lower(body);

    const double oldest = current_clock().unix_seconds() - DIRECT_COPY_MAX_AGE_SECONDS;
    const json* best = nullptr;
    double best_ts = 0;
    for (const json& entry : *registry) {
        if (!entry.is_object()) continue;
        auto ts = created_ts_of(entry);
        if (!ts || *ts < oldest) continue;
        // A missing or non-string field reads as empty and cannot match here or in the next test,
        // because `returner` and `key` were both checked to be non-empty.
        if (string_view_of(member(entry, "original_assignee")) != returner) continue;
        if (string_view_of(member(entry, "subject_key")) != key) continue;
        std::string_view sender = string_view_of(member(entry, "original_sender"));
        // The empty test is essential: find() locates an empty string in any body, so an entry
        // without a sender would otherwise always pass.
        if (sender.empty() || body.find(sender) == std::string::npos) continue;
        if (!best || *ts > best_ts) {  // strictly larger: the earliest wins a tie
            best = &entry;
            best_ts = *ts;
        }
    }
    if (!best) return std::nullopt;

    std::string reason = as_string(*best, "original_reason");
    ReturnRotation r;
    // Set only on this path, so callers can tell this kind of match from a marker match; `token`
    // is left unset because no marker was involved.
    r.return_source = "direct_copy";
    r.returned_by = returner;
    r.returned_by_email = from_email;
    r.original_assignee = as_string(*best, "original_assignee");
    r.original_reason = reason.empty() ? std::string("DIRECT_COPY") : reason;
    r.original_sender = as_string(*best, "original_sender");
    r.original_conversation_id = as_string(*best, "original_conversation_id");
    r.original_subject = as_string(*best, "original_subject");
    r.original_reply_target = as_string(*best, "original_reply_target");
    r.original_cc = strings_of(member(*best, "original_cc"));
    return r;
}

// Records the decision under the message's token and returns that token, or returns "" and leaves
// `state` untouched when the message has no usable id. Registering the same message again
// overwrites its entry with a new time.
std::string register_rotate_marker(json& state, const InboxMessage& message, const Decision& decision)
{
    const std::string token = rotation_token(message);
    if (token.empty()) return {};
    if (!state.is_object()) state = json::object();

    json entry = json::object();
    entry["created_ts"] = now_seconds();
    entry["original_assignee"] = decision.assignee.value_or(std::string());
    entry["original_forward_to"] = json(forward_to_json(decision.forward_to));
    entry["original_reason"] = reason_text(decision.reason);
    entry["special_rule"] = decision.special_rule;
    entry["special_keyword"] = decision.special_keyword;
    // If this message is itself a return, the first customer message's details are carried over.
    // The entry then still names the customer rather than the colleague who sent the message back,
    // however often it goes round.
    entry["original_sender"] = carried(decision, &ReturnOutcome::original_sender, message.sender_text());
    static const std::string none;
    entry["original_conversation_id"] = carried(decision, &ReturnOutcome::original_conversation_id,
                                                message.conversation_id ? *message.conversation_id : none);
    entry["original_subject"] = carried(decision, &ReturnOutcome::original_subject, message.subject_text());
    const std::string own_reply_target = original_reply_target(message);
    entry["original_reply_target"] = carried(decision, &ReturnOutcome::original_reply_target, own_reply_target);
    entry["original_cc"] = decision.returned && !decision.returned->original_cc.empty()
                               ? string_list(decision.returned->original_cc)
                               : string_list(original_cc_list(message));

    // operator[] creates a null member when the registry is absent, and the next line turns that,
    // or a value of the wrong kind, into an empty object.
    json& registry = state["rotate_registry"];
    if (!registry.is_object()) registry = json::object();
    // A token registered again keeps its place among equal times, like any entry already there.
    const bool added = !registry.contains(token);
    registry[token] = std::move(entry);
    prune_rotate_registry(registry, added ? token : std::string());
    return token;
}

// Adds one entry for each configured person among the To and Cc recipients, then prunes the list.
// Without a sender, a subject key or any such person it returns before touching `state`.
void register_direct_copy_assignment(json& state, const InboxMessage& message, const Decision& decision,
                                     const ConfigView& config)
{
    // Stored trimmed and lower-cased because validated_direct_copy_return looks for exactly this
    // text in a lower-cased body.
    const std::string sender = trim_lower(message.sender_text());
    const std::string subject = trim(message.subject_text());
    const std::string key = return_subject_key(subject);
    if (sender.empty() || key.empty()) return;

    std::vector<std::string> people;
    std::unordered_set<std::string> seen;
    for (const auto* list : {&message.to, &message.cc}) {
        for (const std::string& address : *list) {
            std::string person = configured_person_for_address(config, address);
            // insert().second is true only the first time a person is seen, so someone listed in
            // both To and Cc, or under two addresses, gets a single entry.
            if (!person.empty() && seen.insert(person).second) people.push_back(std::move(person));
        }
    }
    if (people.empty()) return;

    // The reason upper-cased, as the registry has always held it.
    std::string reason = decision.reason.code;
    if (reason.empty()) reason = "DIRECT_COPY";
    const json cc = string_list(original_cc_list(message));
    const std::string reply_target = original_reply_target(message);
    const std::int64_t now = now_seconds();

    if (!state.is_object()) state = json::object();
    json& registry = state["direct_copy_registry"];
    if (!registry.is_array()) registry = json::array();
    for (const auto& person : people) {
        json entry = json::object();
        entry["created_ts"] = now;
        entry["original_assignee"] = person;
        entry["original_reason"] = reason;
        entry["original_sender"] = sender;
        entry["original_subject"] = subject;
        entry["subject_key"] = key;
        entry["original_conversation_id"] = message.conversation_id.value_or(std::string());
        entry["original_reply_target"] = reply_target;
        entry["original_cc"] = cc;
        registry.push_back(std::move(entry));
    }

    // Pruning goes by age first, using the same limit as the lookup, so it drops only entries that
    // could no longer match. Entries that are not objects or have no numeric time go as well.
    const double oldest = current_clock().unix_seconds() - DIRECT_COPY_MAX_AGE_SECONDS;
    json kept = json::array();
    for (auto& entry : registry) {
        if (!entry.is_object()) continue;
        auto ts = created_ts_of(entry);
        if (ts && *ts >= oldest) kept.push_back(std::move(entry));
    }
    if (kept.size() > DIRECT_COPY_REGISTRY_LIMIT) {
        auto& items = kept.get_ref<json::array_t&>();
        // New entries are appended at the end, so erasing from the front keeps the latest
        // additions. With a limit of 3 and 5 entries, the first 2 go and the rest keep their
        // order.
        items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(DIRECT_COPY_REGISTRY_LIMIT));
    }
    registry = std::move(kept);
}

}  // namespace sortwell::engine
