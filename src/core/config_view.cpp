/*
 * Turns the loosely typed configuration document into plain structures with defaults filled in, so
 * callers need not inspect JSON. The ConfigView constructor reads everything once, handing the
 * schedule, the extraction settings, each person and each rule to a helper. Values of the wrong
 * type mostly fall back to a default or an empty list; problems with people are kept as text in
 * people_error. Several fields hold the stored form beside a cleaned one, because some readers
 * need the exact text. The lookup methods then search the finished lists and return pointers into
 * the view.
 */
#include "core/config_view.h"

#include <algorithm>

#include "core/availability.h"

namespace sortwell {

namespace {

// String entries of a list, as stored; anything but a list is empty.
std::vector<std::string> strings_of(const ojson* value)
{
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    for (const auto& v : *value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

ScheduleView schedule_view(const ojson& doc)
{
    ScheduleView s;
    const ojson* mc = member(doc, "master_control");
    // Missing and null both give the defaults; any other value that is not an object is flagged so
    // that callers can tell the difference.
    if (!mc || mc->is_null()) return s;
    if (!mc->is_object()) {
        s.is_object = false;
        return s;
    }
    s.enabled = truth_member(*mc, "enabled", config_keys::SCHEDULE_ENABLED_WHEN_ABSENT);
    const ojson* days = member(*mc, "days");
    s.days = strings_of(days);
    // Looks at the raw list, not the strings taken from it: [5] counts as listed although `days`
    // ends up empty.
    s.days_listed = days && days->is_array() && !days->empty();
    if (const ojson* v = member(*mc, "start")) {
        // The minutes are derived from a value of any type, but the text is kept only when it was
        // a string.
        s.start_minutes = clock_minutes_of(*v);
        if (v->is_string()) s.start = v->get<std::string>();
    }
    if (const ojson* v = member(*mc, "end")) {
        s.end_minutes = clock_minutes_of(*v);
        if (v->is_string()) s.end = v->get<std::string>();
    }
    return s;
}

namespace {

// Trimmed, lower-cased entries; blank ones dropped unless `keep_blank`.
std::vector<std::string> lowered(const std::vector<std::string>& entries, bool keep_blank = false)
{
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string v = trim_lower(e);
        if (!v.empty() || keep_blank) out.push_back(std::move(v));
    }
    return out;
}

bool non_empty_list(const ojson* value)
{
    return value && value->is_array() && !value->empty();
}

// A filter's "forward_to": non-blank strings of a list, trimmed; a non-blank string alone.
std::vector<std::string> forward_list(const ojson* value)
{
    std::vector<std::string> out;
    if (!value) return out;
    if (value->is_array()) {
        for (const auto& v : *value)
            if (v.is_string() && !is_blank(v.get_ref<const std::string&>()))
                out.push_back(trim(v.get_ref<const std::string&>()));
    } else if (value->is_string() && !is_blank(value->get_ref<const std::string&>())) {
        out.push_back(trim(value->get_ref<const std::string&>()));
    }
    return out;
}

// Expects a word already trimmed and lower-cased; anything else, "" included, is `other`.
RouteMode mode_of_word(std::string_view word)
{
    if (word == "single") return RouteMode::single;
    if (word == "round_robin") return RouteMode::round_robin;
    return RouteMode::other;
}

// Fills the common fields for every rule, then only those of its kind; the rest keep their
// defaults. A rule that is not an object keeps its index, so positions still match the document.
RuleView read_rule(const ojson& rule, std::size_t index)
{
    RuleView r;
    r.index = index;
    r.is_object = rule.is_object();
    if (!r.is_object) return r;
    r.stored_type = str_member(rule, "type");
    r.kind = rule_kind_of(rule);
    // Tells a type written exactly from one that matches only after cleaning: " Filter " has kind
    // filter but exact_type false.
    r.exact_type = rule_kind_of(rule, true) != RuleKind::unknown;
    r.enabled = enabled_member(rule);
    r.name = str_member(rule, "name");
    r.rule_name = trim(r.name);
    // The fallback depends only on whether the rule is a filter, so every other kind takes the
    // special rule's label.
    if (r.rule_name.empty())
        r.rule_name = r.kind == RuleKind::filter ? config_keys::UNNAMED_FILTER : config_keys::UNNAMED_SPECIAL;

    switch (r.kind) {
    case RuleKind::filter: {
        const ojson* phrases = member(rule, "phrases");
        // Keywords stand in when phrases is missing or not truthy, and the flag is set only if a
        // keywords member exists.
        if (!phrases || !truthy(*phrases)) {
            phrases = member(rule, "keywords");
            r.phrases_from_keywords = phrases != nullptr;
        }
        r.phrases = strings_of(phrases);
        r.prefix = str_member(rule, "prefix");
        r.forward_to = forward_list(member(rule, "forward_to"));
        r.matcher = KeywordSet(r.phrases);
        break;
    }
    case RuleKind::special: {
        r.keywords = strings_of(member(rule, "keywords"));
        r.target = str_member(rule, "target");
        r.target_group = strings_of(member(rule, "target_group"));
        r.special_only_members = strings_of(member(rule, "special_only_members"));
        r.matcher = KeywordSet(r.keywords);
        const ojson* mode = member(rule, "route_mode");
        const std::string word = mode && mode->is_string() ? trim_lower(mode->get_ref<const std::string&>()) : "";
        // The engine reads a missing or empty mode as single; the pages show a rule with a
        // group and no usable mode as a rotation.
        const bool blank = !mode || !mode->is_string() || mode->get_ref<const std::string&>().empty();
        // Three cases: a missing mode with a group gives route_mode single but shown_mode
        // round_robin; "weekly" gives other, with the shown mode taken from the group; " Single "
        // gives single for both.
        r.route_mode = blank ? RouteMode::single : mode_of_word(word);
        r.route_mode_stored = mode_of_word(word) != RouteMode::other;
        if (r.route_mode_stored) r.shown_mode = mode_of_word(word);
        else {
            const ojson* group = member(rule, "target_group");
            r.shown_mode = group && group->is_array() && !group->empty() ? RouteMode::round_robin : RouteMode::single;
        }
        break;
    }
    case RuleKind::sticky_thread:
        if (const ojson* t = member(rule, "ttl_hours")) {
            r.stored_ttl_hours = to_int(*t);
            // The stored number is kept even when out of range, but takes effect only from 1 up: 0
            // leaves ttl_hours at its default.
            if (r.stored_ttl_hours && *r.stored_ttl_hours >= 1) r.ttl_hours = *r.stored_ttl_hours;
        }
        break;
    default: break;
    }
    return r;
}

}  // namespace

ExtractionView extraction_view(const ojson& doc)
{
    ExtractionView e;
    const ojson* es = member(doc, "extract_sticky");
    if (!es || !es->is_object()) return e;
    e.is_object = true;
    e.enabled = truth_member(*es, "enabled", config_keys::EXTRACTION_ENABLED_WHEN_ABSENT);
    e.only_if_sender_contains = strings_of(member(*es, "only_if_sender_contains"));
    e.only_if_subject_contains = strings_of(member(*es, "only_if_subject_contains"));
    e.ignore_domains = strings_of(member(*es, "ignore_domains"));
    e.regex = str_member(*es, "regex");

    // Judged on the raw lists, so a list holding only numbers still counts as having rules
    // although no usable text comes out of it.
    e.has_rules = non_empty_list(member(*es, "only_if_sender_contains")) ||
                  non_empty_list(member(*es, "only_if_subject_contains"));
    e.sender_rules = lowered(e.only_if_sender_contains);
    // Blank subject entries stay as empty strings, whereas blank senders and domains are dropped.
    e.subject_rules = lowered(e.only_if_subject_contains, true);
    e.ignored_domains = lowered(e.ignore_domains);
    // Only entries containing "@" are collected: "@portal" is, "portal" stays a plain sender rule.
    for (const auto& rule : e.sender_rules)
        if (rule.find('@') != std::string::npos) e.platform_senders.push_back(rule);
    e.pattern = trim(e.regex);
    return e;
}

RuleView rule_view(const ojson& rule, std::size_t index)
{
    return read_rule(rule, index);
}

bool switch_value(const ojson& doc, const SwitchKey& key)
{
    return truth_member(doc, key.key, key.when_absent);
}

// Builds a new object on each call, with the same three members that person_view reads from
// work_hours.
ojson default_work_hours()
{
    ojson days = ojson::array();
    for (std::string_view d : config_keys::DEFAULT_WORK_DAYS) days.push_back(d);
    ojson hours = ojson::object();
    hours["days"] = std::move(days);
    hours["start"] = config_keys::DEFAULT_WORK_START;
    hours["end"] = config_keys::DEFAULT_WORK_END;
    return hours;
}

PersonView person_view(std::string id, const ojson& rec)
{
    PersonView p;
    p.id = std::move(id);
    p.is_object = rec.is_object();
    p.is_null = rec.is_null();
    // `record` is an object in either case, so later member reads work; is_object and is_null
    // remember what was really stored.
    if (p.is_object) p.record = rec;
    else p.record = ojson::object();
    p.name = str_member(rec, "name");
    p.display = p.name.empty() ? p.id : p.name;
    const ojson* email = member(rec, "email");
    p.has_email = email && email->is_string();
    if (p.has_email) p.email = email->get<std::string>();
    // The cleaned form that person_with_address compares; it is "" for a person without an email.
    p.email_key = trim_lower(p.email);
    p.dot = trim(str_member(rec, "dot"));
    if (const ojson* a = member(rec, "availability"); a && a->is_string()) {
        std::string word = trim_lower(a->get_ref<const std::string&>());
        // Any other word leaves `availability` at its default, so an unrecognised setting looks
        // the same as a missing one.
        if (word == AVAILABILITY_ACTIVE || word == AVAILABILITY_AVAILABLE || word == AVAILABILITY_OFF)
            p.availability = std::move(word);
    }
    p.active = truth_member(rec, "active", false);
    p.auto_hours_enabled = truth_member(rec, "auto_hours_enabled", false);
    if (const ojson* hours = member(rec, "work_hours"); hours && hours->is_object()) {
        WorkHoursView& w = p.work_hours;
        w.is_object = true;
        // Kept as stored because the DayList choice decides later whether the codes are cleaned
        // before they are compared.
        w.days = strings_of(member(*hours, "days"));
        if (const ojson* v = member(*hours, "start")) w.start_minutes = clock_minutes_of(*v);
        if (const ojson* v = member(*hours, "end")) w.end_minutes = clock_minutes_of(*v);
    }
    return p;
}

// With `exact` the stored word must match as written; otherwise it is trimmed and lower-cased
// first.
RuleKind rule_kind_of(const ojson& rule, bool exact)
{
    const ojson* t = member(rule, "type");
    if (!t || !t->is_string()) return RuleKind::unknown;
    const std::string word = exact ? t->get<std::string>() : trim_lower(t->get_ref<const std::string&>());
    static constexpr RuleKind kinds[] = {RuleKind::direct_override, RuleKind::sticky_thread, RuleKind::round_robin,
                                         RuleKind::filter,          RuleKind::special,       RuleKind::category};
    // The words come from rule_kind_name, so a new kind has to be added both to this array and to
    // that switch.
    for (RuleKind k : kinds)
        if (word == rule_kind_name(k)) return k;
    return RuleKind::unknown;
}

std::string_view rule_kind_name(RuleKind kind)
{
    switch (kind) {
    case RuleKind::direct_override: return "direct_override";
    case RuleKind::sticky_thread: return "sticky_thread";
    case RuleKind::round_robin: return "round_robin";
    case RuleKind::filter: return "filter";
    case RuleKind::special: return "special";
    case RuleKind::category: return "category";
    case RuleKind::unknown: break;
    }
    return "unknown";
}

std::string_view route_mode_name(RouteMode mode)
{
    switch (mode) {
    case RouteMode::single: return "single";
    case RouteMode::round_robin: return "round_robin";
    case RouteMode::other: break;
    }
    return "other";
}

// Reads each section on its own, so a bad one does not stop the others.
ConfigView::ConfigView(const ojson& doc)
{
    is_object = doc.is_object();
    if (const ojson* inbox = member(doc, "shared_inbox"); inbox && inbox->is_string())
        shared_inbox = trim(inbox->get_ref<const std::string&>());
    if (const ojson* azure = member(doc, "azure"); azure && azure->is_object()) {
        azure_client_id = trim(str_member(*azure, "client_id"));
        azure_tenant_id = trim(str_member(*azure, "tenant_id"));
    }
    dry_run = switch_value(doc, config_keys::dry_run);
    if (const ojson* v = member(doc, config_keys::sleep_seconds)) {
        const auto seconds = to_int(*v);
        // Zero or a negative number keeps the default, although check_config accepts a
        // sleep_seconds of 0.
        if (seconds && *seconds >= 1) poll_seconds = *seconds;
    }
    move_to_allocated = switch_value(doc, config_keys::move_to_allocated);
    colour_code_original = switch_value(doc, config_keys::colour_code_original);
    routing_header_enabled = switch_value(doc, config_keys::routing_header_enabled);
    prefer_cc_over_sticky = switch_value(doc, config_keys::prefer_cc_over_sticky);
    special_overrides_sticky = switch_value(doc, config_keys::special_overrides_sticky);
    for (const SwitchKey& k : config_keys::specialist_overrides_cc_names)
        specialist_overrides_cc = specialist_overrides_cc || switch_value(doc, k);
    // Only the hold word gives true; a misspelt word behaves like the ignore default.
    cc_off_hold = trim_lower(str_member(doc, config_keys::cc_off_behaviour, config_keys::CC_OFF_IGNORE)) ==
                  config_keys::CC_OFF_HOLD;

    schedule = schedule_view(doc);
    extraction = extraction_view(doc);
    sticky_ignore = strings_of(member(doc, "sticky_ignore"));

    if (const ojson* ps = member(doc, "people"); ps && !ps->is_null()) {
        if (!ps->is_object()) {
            people_error = "people must be an object of person records";
        } else {
            people.reserve(ps->size());
            for (auto it = ps->begin(); it != ps->end(); ++it) {
                PersonView p = person_view(it.key(), it.value());
                // A null record is tolerated. Only the first bad record is named, yet it is still
                // added so that its id can be found.
                if (!p.is_object && !p.is_null && people_error.empty())
                    people_error = "person record '" + p.id + "' must be an object";
                people.push_back(std::move(p));
            }
        }
    }

    // Rules that are not a list leave the view with none, and no error is recorded.
    if (const ojson* rs = member(doc, "rules"); rs && rs->is_array()) {
        rules.reserve(rs->size());
        for (std::size_t i = 0; i < rs->size(); ++i) rules.push_back(read_rule((*rs)[i], i));
    }
}

// Ids are compared as written. The pointer refers to an element of `people`, so it must not
// outlive the view.
const PersonView* ConfigView::person(std::string_view id) const
{
    for (const auto& p : people)
        if (p.id == id) return &p;
    return nullptr;
}

const PersonView* ConfigView::person_with_address(std::string_view address) const
{
    const std::string wanted = trim_lower(address);
    // Without this test a blank address would match the first person who has no email, whose key
    // is also "". With duplicate addresses the first person wins.
    if (wanted.empty()) return nullptr;
    for (const auto& p : people)
        if (p.email_key == wanted) return &p;
    return nullptr;
}

// Returns pointers into `rules` in document order, disabled rules included, so callers must test
// `enabled` themselves.
std::vector<const RuleView*> ConfigView::rules_of(RuleKind kind, bool exact) const
{
    std::vector<const RuleView*> out;
    for (const auto& r : rules)
        if (r.kind == kind && (!exact || r.exact_type)) out.push_back(&r);
    return out;
}

// True when at least one enabled special rule lists the id. Disabled rules reserve nobody, and the
// id must equal the stored entry exactly, since these lists are not trimmed when read.
bool ConfigView::special_only(std::string_view id) const
{
    for (const auto& r : rules) {
        if (r.kind != RuleKind::special || !r.enabled) continue;
        if (std::find(r.special_only_members.begin(), r.special_only_members.end(), id) != r.special_only_members.end())
            return true;
    }
    return false;
}

}  // namespace sortwell
