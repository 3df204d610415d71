/*
 * Turns a routing log entry, a JSON object, into the texts shown for it: a list row, a detail
 * dialog and a lower-case text to search. The row and the dialog take the sender, time, subject
 * prefix and rule sentence from the same helpers, so a change in one of those shows in both.
 * Fields are read leniently: a missing or null one gives an empty text, and the dialog then leaves
 * its line out. Nothing here changes the entry or the configuration, and no state is kept between
 * calls.
 */
#include "control_panel/activity_data.h"

#include <cmath>
#include <cstdio>

#include "core/clock.h"
#include "core/reason_code.h"
#include "core/text.h"

namespace sortwell::activity {

namespace {

// A string member, trimmed; "" when missing or not a string.
std::string trimmed_string(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    // get_ref throws when the value has another type, so the type is tested first.
    return m && m->is_string() ? trim(m->get_ref<const std::string&>()) : std::string();
}

// A dialog value: a string trimmed, another value as its text, nothing for null.
std::string value_text(const ojson* v)
{
    if (!v || v->is_null()) return {};
    if (v->is_string()) return trim(v->get_ref<const std::string&>());
    return text_of(*v);
}

// Pads with a zero: 7 gives "07".
std::string two_digits(int v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Day before month and no year: day 5, month 3, 9:07 gives "05/03 | 09:07".
std::string stamp_text(int day, int month, int hour, int minute)
{
    return two_digits(day) + "/" + two_digits(month) + " | " + two_digits(hour) + ":" + two_digits(minute);
}

// --- ISO 8601 --------------------------------------------------------------------------

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out)
{
    // The whole width must be there before a character is read, so the loop cannot run past the
    // end.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // Position and result change only once all `n` digits are read; a failed call leaves both as
    // they were.
    pos += n;
    out = v;
    return true;
}

// `month` must be 1 to 12, as it indexes the table; parse_iso checks it before calling. February
// has 29 days in 2024 and 2000, but 28 in 1900.
int days_in_month(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

// "HH:MM[:SS[.fraction]]" at `pos`.
bool clock_part(std::string_view s, std::size_t& pos, int& hour, int& minute)
{
    // Seconds are checked but not handed back, as the stamp shows only hours and minutes. A value
    // of 60 refuses the whole text.
    int second = 0;
    if (!digits(s, pos, 2, hour) || hour > 23) return false;
    if (pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    if (!digits(s, pos, 2, minute) || minute > 59) return false;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!digits(s, pos, 2, second) || second > 59) return false;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
            ++pos;
            std::size_t start = pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
            // A separator needs at least one digit after it: "10:15:30.5" passes, "10:15:30." does
            // not.
            if (pos == start) return false;
        }
    }
    return true;
}

// "YYYY-MM-DD", optionally followed by "T" or a blank, a clock time and a UTC offset
// ("+HH:MM", "-HHMM", "+HH"). The offset is read but not applied: a stamp is shown as written.
bool parse_iso(std::string_view s, int& day, int& month, int& hour, int& minute)
{
    std::size_t pos = 0;
    int year = 0;
    // The length is tested before s[pos++] reads the dash and steps over it in one go.
    if (!digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-') return false;
    if (!digits(s, pos, 2, month) || month < 1 || month > 12) return false;
    if (pos >= s.size() || s[pos++] != '-') return false;
    // Comes after the year and month checks because the last valid day depends on both: 2024-02-29
    // passes, 2023-02-29 is refused.
    if (!digits(s, pos, 2, day) || day < 1 || day > days_in_month(year, month)) return false;
    // A date alone is valid and counts as midnight, so "2024-03-05" is shown as "05/03 | 00:00".
    hour = minute = 0;
    if (pos == s.size()) return true;
    if (s[pos] != 'T' && s[pos] != ' ') return false;
    ++pos;
    if (!clock_part(s, pos, hour, minute)) return false;
    if (pos == s.size()) return true;
    // Only an offset may follow the clock time. A "Z" does not get this far, since format_time
    // takes it out first.
    if (s[pos] != '+' && s[pos] != '-') return false;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || oh > 23) return false;
    if (pos == s.size()) return true;
    // The colon is optional, so "+05:30" and "+0530" both pass; "+05:" fails because the minutes
    // are then missing.
    if (s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, om) || om > 59) return false;
    // Text left over after the offset refuses the stamp as a whole.
    return pos == s.size();
}

// --- detail dialog ---------------------------------------------------------------------

// The person record matching `owner` by name, email or id (ignoring case), or null.
const ojson* find_person(const ojson& cfg, std::string_view owner, std::string* id_out = nullptr)
{
    const ojson* people = member(cfg, "people");
    if (!people || !people->is_object()) return nullptr;
    const std::string wanted = trim_lower(owner);
    // Without this a blank owner would match the first person whose name or email is empty.
    if (wanted.empty()) return nullptr;
    for (const auto& [id, person] : people->items()) {
        // The first record that fits wins, and within a record id, name and email count alike. An
        // owner equal to one person's name and a later person's id therefore gives the earlier
        // person.
        const bool hit = trim_lower(id) == wanted || trim_lower(str_member(person, "name")) == wanted ||
                         trim_lower(str_member(person, "email")) == wanted;
        if (!hit) continue;
        if (id_out) *id_out = id;
        // Points into `cfg`, so it is valid only as long as that document lives and is not
        // changed.
        return &person;
    }
    return nullptr;
}

// forward_to as the dialog shows it: one address, or every address of a list joined by ", ".
std::string forward_text(const ojson* v)
{
    if (!v || !v->is_array()) return value_text(v);
    std::string out;
    for (const auto& item : *v) {
        std::string t = value_text(&item);
        if (t.empty()) continue;
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

// The special rule of an entry: "special_rule", else the name in a "SPECIAL…:name" rule.
std::string special_rule_of(const ojson& entry, const std::string& matched_rule)
{
    // The entry's own field comes first; the rule code is parsed only when that field is missing
    // or blank.
    std::string rule = value_text(member(entry, "special_rule"));
    if (!rule.empty()) return rule;
    const ReasonCode r = parse_reason(matched_rule);
    return r.is_special() ? r.rule : std::string();
}

}  // namespace

// Unlike value_text this does not trim, so a string of blanks is not turned into an empty one
// here.
std::string entry_text(const ojson& entry, std::string_view key)
{
    const ojson* m = member(entry, key);
    if (!m || m->is_null()) return {};
    return text_of(*m);
}

// Sources are tried in a fixed order and the first usable one wins: the extracted sender, the
// display sender, then "from", either as plain text or as an object holding emailAddress.address.
std::string clean_sender(const ojson& entry)
{
    const std::string extracted = trimmed_string(entry, "extracted_sender");
    if (!extracted.empty()) {
        const std::string original = trimmed_string(entry, "original_sender");
        if (!original.empty() && to_lower(original) != to_lower(extracted)) return extracted + " via " + original;
        return extracted;
    }
    // Used as stored, without trimming; only a missing, empty or non-string value falls through to
    // "from".
    if (const ojson* d = member(entry, "display_sender"); d && d->is_string() && !d->get_ref<const std::string&>().empty())
        return d->get<std::string>();
    if (const ojson* from = member(entry, "from")) {
        if (from->is_string()) return trim(from->get_ref<const std::string&>());
        if (from->is_object()) {
            if (const ojson* ea = member(*from, "emailAddress"); ea && ea->is_object())
                return trimmed_string(*ea, "address");
        }
    }
    return {};
}

// Keeps the strings that have visible text, in their order. activity_row flags an entry when this
// list is not empty, so a blank warning must not get in.
std::vector<std::string> action_warnings(const ojson& entry)
{
    std::vector<std::string> out;
    const ojson* w = member(entry, "action_warnings");
    if (!w || !w->is_array()) return out;
    for (const auto& item : *w) {
        if (!item.is_string()) continue;
        std::string t = trim(item.get_ref<const std::string&>());
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// The result is in lower case, so the term looked for must be too. The rule is searched by its raw
// code, not by the sentence friendly_rule makes of it.
std::string entry_search_text(const ojson& entry)
{
    std::string text = clean_sender(entry);
    for (const char* key : {"subject", "summary", "matched_rule", "assignee"}) {
        // The blank between fields keeps the end of one and the start of the next from forming a
        // word that neither holds.
        text += ' ';
        text += entry_text(entry, key);
    }
    text += ' ';
    // One address or a list of them: every address is searched.
    if (const ojson* f = member(entry, "forward_to"); f && f->is_array()) {
        // A flag is needed because `text` already holds the earlier fields, so its being empty
        // cannot mark the first address.
        bool first = true;
        for (const auto& item : *f) {
            if (item.is_null()) continue;
            if (!first) text += ' ';
            text += text_of(item);
            first = false;
        }
    } else {
        text += entry_text(entry, "forward_to");
    }
    text += ' ';
    bool first = true;
    for (const auto& w : action_warnings(entry)) {
        if (!first) text += ' ';
        text += w;
        first = false;
    }
    return to_lower(text);
}

// An empty rule gives an empty text, which callers take as nothing to show. Any other rule gets
// the sentence of its kind or, failing that, the primary part of its code.
std::string friendly_rule(std::string_view matched_rule)
{
    if (matched_rule.empty()) return {};
    const ReasonCode r = parse_reason(matched_rule);
    switch (r.kind) {
    case ReasonKind::owner_unavailable: return "Reassigned because previous owner was unavailable";
    case ReasonKind::return_to_rotation_no_users: return "Returned to rotation, but no one was available";
    case ReasonKind::return_to_rotation: return "Returned to general rotation";
    case ReasonKind::no_effective_active_users: return "Held because no team members are available";
    case ReasonKind::no_general_rr_users: return "Held because no general rotation users are available";
    case ReasonKind::cc_off_hold: return "Held because copied team members are unavailable";
    case ReasonKind::staff_reply_copy: return "Staff reply — may need reviewing";
    case ReasonKind::cc_shared: return "Shared between copied team members";
    case ReasonKind::cc_direct: return "Assigned because a team member was copied in";
    case ReasonKind::special_cc_override: return "Assigned by copied specialist rule";
    case ReasonKind::filter: return "Handled by filter rule";
    case ReasonKind::sticky_thread: return "Assigned to previous thread owner";
    case ReasonKind::sticky_sender: return "Assigned to previous sender owner";
    case ReasonKind::sticky: return "Assigned by Sticky ownership";
    case ReasonKind::special_round_robin: return "Assigned by Special Round Robin";
    case ReasonKind::special: return "Assigned by Special rule";
    case ReasonKind::round_robin: return "Assigned by general rotation";
    case ReasonKind::master_invalid_hours: return "Held because schedule settings need attention";
    case ReasonKind::master_off_day: return "Held because Sortwell is outside scheduled days";
    case ReasonKind::master_off_hours: return "Held because Sortwell is outside scheduled hours";
    // There is no default case, so a compiler's switch warning can point out a new ReasonKind that
    // has no sentence yet.
    case ReasonKind::other: break;
    }
    // Older logs name the general rotation in full.
    if (r.code.find("ROUND_ROBIN") != std::string::npos) return "Assigned by general rotation";
    return r.primary;
}

// Numbers are taken as Unix seconds and shown in local time, while strings keep the clock time
// they were written with: "2024-03-05T09:07:00+02:00" gives "05/03 | 09:07". Other types and
// unreadable strings give "".
std::string format_time(const ojson& value)
{
    if (value.is_number()) {
        const double seconds = value.get<double>();
        // Years 1 to 9999; anything beyond is not a time anyone wrote.
        if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds >= 253402300800.0) return {};
        // The range check has to come first: it keeps infinities, NaN and far-off years away from
        // the calendar conversion.
        const LocalDateTime t = local_from_unix(seconds);
        return stamp_text(t.day, t.month, t.hour, t.minute);
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // parse_iso knows no "Z", so it is removed beforehand. The time is not shifted:
        // "2024-03-05T09:07Z" is shown as 09:07.
        std::erase(text, 'Z');
        int day = 0, month = 0, hour = 0, minute = 0;
        if (!parse_iso(text, day, month, hour, minute)) return {};
        return stamp_text(day, month, hour, minute);
    }
    return {};
}

// Only a bracket at the very start, after trimming, counts as a prefix: "[Sales] Order 12" gives
// "[Sales]" and "Order 12".
std::pair<std::string, std::string> split_prefix(std::string_view subject)
{
    const std::string_view text = trim_view(subject);
    if (text.empty()) return {};
    if (text.front() == '[') {
        // The first "]" ends the prefix, so "[A] [B] x" splits into "[A]" and "[B] x". With no "]"
        // the whole text stays the subject.
        const auto close = text.find(']');
        if (close != std::string_view::npos)
            return {trim(text.substr(0, close + 1)), trim(text.substr(close + 1))};
    }
    return {std::string(), std::string(text)};
}

bool is_simulated(const ojson& entry)
{
    const ojson* d = member(entry, "dry_run");
    return d && truthy(*d);
}

// Just this one kind counts as held. Other kinds whose sentence in friendly_rule begins with "Held
// because" are shown as normal rows with a headline.
bool is_held(const ojson& entry)
{
    return parse_reason(entry_text(entry, "matched_rule")).kind == ReasonKind::no_effective_active_users;
}

ActivityRow activity_row(const ojson& entry)
{
    ActivityRow row;
    row.sender = clean_sender(entry);
    if (const ojson* ts = member(entry, "ts")) row.time = format_time(*ts);
    auto [prefix, rest] = split_prefix(entry_text(entry, "subject"));
    row.subject = std::move(rest);
    const bool simulated = is_simulated(entry);
    row.held = is_held(entry);
    // A held row carries a status instead of a headline and returns early, so its prefix and
    // warnings do not reach the row.
    if (row.held) {
        row.status = "Held — waiting for availability";
        if (simulated) row.status += " · 🧪 Simulated";
        return row;
    }
    // Prefix, rule and simulation mark are joined by " · ", written only when something stands
    // before it, for example "[Sales] · Assigned by general rotation · 🧪 Simulated".
    std::string line = prefix;
    const std::string rule = friendly_rule(entry_text(entry, "matched_rule"));
    if (!rule.empty()) line += line.empty() ? rule : " · " + rule;
    if (simulated) line += line.empty() ? std::string("🧪 Simulated") : std::string(" · 🧪 Simulated");
    row.headline = std::move(line);
    row.needs_attention = !action_warnings(entry).empty();
    return row;
}

// Falls back to the text given when no record matches or the record has no name, so an owner no
// longer in the configuration still shows up.
std::string owner_display_name(const ojson& cfg, std::string_view owner)
{
    const ojson* person = find_person(cfg, owner);
    if (!person) return std::string(owner);
    const std::string name = str_member(*person, "name");
    return name.empty() ? std::string(owner) : name;
}

ActivityDetail activity_detail(const ojson& cfg, const ojson& entry)
{
    ActivityDetail d;
    const std::string matched_rule = entry_text(entry, "matched_rule");
    const ReasonCode reason = parse_reason(matched_rule);
    const std::string assignee = value_text(member(entry, "assignee"));
    const std::string owner = assignee.empty() ? std::string() : owner_display_name(cfg, assignee);
    const bool returned =
        reason.kind == ReasonKind::return_to_rotation || reason.kind == ReasonKind::return_to_rotation_no_users;

    // Both return kinds come here once somebody was assigned. Without an assignee the switch below
    // decides, and it has a sentence only for the kind where no one was available.
    if (returned && !assignee.empty()) {
        const std::string by = value_text(member(entry, "returned_by"));
        d.why = "Returned to general rotation by " + (by.empty() ? std::string("a team member") : owner_display_name(cfg, by)) +
                " → reassigned to " + owner;
    } else {
        switch (reason.kind) {
        case ReasonKind::return_to_rotation_no_users:
            d.why = "Returned to rotation, but no one was available → email held in inbox";
            break;
        case ReasonKind::cc_direct: d.why = "Email was directly copied to " + owner; break;
        case ReasonKind::cc_shared: d.why = "Email was copied to multiple team members"; break;
        case ReasonKind::staff_reply_copy: d.why = "Staff reply — may need reviewing"; break;
        case ReasonKind::special:
        case ReasonKind::special_round_robin:
        case ReasonKind::special_cc_override: d.why = "Matched a Special rule → assigned to " + owner; break;
        case ReasonKind::sticky_thread:
        case ReasonKind::sticky_sender:
        case ReasonKind::sticky:
        case ReasonKind::owner_unavailable: d.why = "Previous owner → returned to " + owner; break;
        case ReasonKind::round_robin: d.why = "Next in rotation → assigned to " + owner; break;
        case ReasonKind::no_effective_active_users: d.why = "No one available → email held in inbox"; break;
        // Kinds without a sentence leave `why` empty; the "Routing result" field below still
        // describes them.
        default: break;
        }
    }

    d.warnings = action_warnings(entry);

    // Blank values are dropped here, so the calls below can pass whatever they find. The order of
    // the calls is the order of the fields in the dialog.
    auto add = [&](std::string label, std::string value) {
        if (!is_blank(value)) d.fields.push_back({std::move(label), std::move(value)});
    };
    // An empty value is returned before the lookup, so a missing person gives no field.
    auto person = [&](std::string_view key) {
        const std::string v = value_text(member(entry, key));
        return v.empty() ? v : owner_display_name(cfg, v);
    };
    const ojson* ts = member(entry, "ts");
    add("Time", ts ? format_time(*ts) : std::string());
    add("Sender", clean_sender(entry));
    auto [prefix, subject] = split_prefix(entry_text(entry, "subject"));
    add("Prefix", prefix);
    add("Subject", subject);
    add("Routing result", friendly_rule(matched_rule));
    const std::string special = special_rule_of(entry, matched_rule);
    const std::string keyword = value_text(member(entry, "special_keyword"));
    // For a returned email the special rule and keyword belong to the first assignment, so the
    // rule's label says "Original" and the present assignee appears under "Reassigned to".
    if (returned) {
        add("Returned by", person("returned_by"));
        add("Originally assigned to", person("original_assignee"));
        add("Original Special rule", special);
        add("Triggered by", keyword);
        if (!assignee.empty()) add("Reassigned to", owner);
    } else {
        add("Special rule", special);
        add("Triggered by", keyword);
        if (!assignee.empty()) add("Assignee", owner);
    }
    add("Forward to", forward_text(member(entry, "forward_to")));
    // The value is never blank, so this field is present in every dialog.
    add("Simulated", is_simulated(entry) ? "Yes" : "No");
    return d;
}

}  // namespace sortwell::activity
