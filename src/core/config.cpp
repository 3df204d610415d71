/*
 * Reads the JSON configuration and reports what is wrong with it. The checks append messages to a
 * shared list instead of stopping at the first problem, so one pass can show several. The engine's
 * validator and the panel's share the top-level and rule-type checks, and only the engine's goes
 * on into special and sticky_thread rules. The standalone loader runs in a fixed order: read,
 * parse, check single keys, fill defaults, normalise special rules, then validate. load_config and
 * the engine's validate_config end the process on failure, while the panel's validate_config
 * throws.
 */
#include "core/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "core/config_view.h"
#include "core/json_text.h"
#include "core/text.h"

namespace sortwell {

namespace {

std::string join_lines(const std::vector<std::string>& messages)
{
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += '\n';
        out += messages[i];
    }
    return out;
}

// Compact JSON for non-strings; invalid UTF-8 is replaced rather than thrown on, because
// the validators must survive any document built in memory.
std::string text_form(const ojson& v)
{
    if (v.is_string()) return v.get<std::string>();
    return compact_json(v);
}

bool is_nonblank_string(const ojson* v)
{
    return v && v->is_string() && !is_blank(v->get_ref<const std::string&>());
}

bool present(const ojson* v) { return v && !v->is_null(); }

// A word-valued member read trimmed and lower-cased; missing and null read as "".
std::string word_member(const ojson& obj, std::string_view key)
{
    const ojson* v = member(obj, key);
    if (!present(v)) return {};
    // A value that is not a string is compared by its JSON text, so a type of 5 is reported as '5'
    // not supported rather than as missing.
    return trim_lower(text_form(*v));
}

// Builds the position used in messages, counted from zero: the third rule is "rules[2]".
std::string idx(std::string_view what, std::size_t i)
{
    return std::string(what) + "[" + std::to_string(i) + "]";
}

// The id must equal a key of `people` exactly; nothing is trimmed or lower-cased here.
bool is_person(const ojson& doc, const std::string& id)
{
    const ojson* people = member(doc, "people");
    return people && people->is_object() && people->contains(id);
}

// Steps shared by both validators: people, rules and extract_sticky.
void check_top_level(const ojson& doc, std::vector<std::string>& out, bool panel)
{
    const ojson* people = member(doc, "people");
    // Missing, null, wrong type and empty share one message, and the checks below still run.
    if (!present(people) || !people->is_object() || people->empty())
        out.emplace_back("people must be a non-empty object");

    const ojson* rules = member(doc, "rules");
    if (!present(rules) || !rules->is_array() || rules->empty())
        out.emplace_back("rules must be a non-empty list");

    const ojson* es = member(doc, "extract_sticky");
    if (!present(es)) return;
    if (!es->is_object()) {
        out.emplace_back("extract_sticky must be an object if provided");
        return;
    }
    // Only the panel checks this switch. A null value is reported too, because the test is for a
    // boolean and not for presence.
    if (panel) {
        const ojson* enabled = member(*es, "enabled");
        if (enabled && !enabled->is_boolean()) out.emplace_back("extract_sticky.enabled must be true/false");
    }
    for (std::string_view key : {"only_if_sender_contains", "only_if_subject_contains", "ignore_domains"}) {
        const ojson* v = member(*es, key);
        // Only the container is checked; entries of the wrong type inside the list go unreported.
        if (present(v) && !v->is_array())
            out.push_back("extract_sticky." + std::string(key) + " must be a list if provided");
    }
    const ojson* regex = member(*es, "regex");
    // Tests only that there is text; the pattern is not compiled here.
    if (present(regex) && !is_nonblank_string(regex))
        out.emplace_back("extract_sticky.regex must be a non-empty string if provided");
}

// The first three rule checks; returns the rule's type word when they pass.
std::optional<std::string> check_rule_type(const ojson& rule, std::size_t i,
                                           const std::vector<std::string_view>& allowed,
                                           std::vector<std::string>& out)
{
    const std::string r = idx("rules", i);
    if (!rule.is_object()) {
        out.push_back(r + " must be an object");
        return std::nullopt;
    }
    std::string type = word_member(rule, "type");
    // Covers a missing or null type as well as a blank string, since word_member turns them all
    // into "".
    if (type.empty()) {
        out.push_back(r + ".type is required");
        return std::nullopt;
    }
    if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
        std::string list = "[";
        for (std::size_t k = 0; k < allowed.size(); ++k) {
            if (k) list += ", ";
            list += "'" + std::string(allowed[k]) + "'";
        }
        list += "]";
        out.push_back(r + ".type '" + type + "' is not supported (allowed: " + list + ")");
        return std::nullopt;
    }
    return type;
}

// A list member where missing or null means empty; anything else that is not a list is
// reported and then read as empty.
const ojson& list_member(const ojson& rule, std::string_view key, const std::string& r,
                         std::vector<std::string>& out)
{
    // Static so that a reference to it can be returned; otherwise the result points into `rule`
    // and lives no longer than that.
    static const ojson empty_list = ojson::array();
    const ojson* v = member(rule, key);
    if (!present(v)) return empty_list;
    if (!v->is_array()) {
        out.push_back(r + "." + std::string(key) + " must be a list");
        return empty_list;
    }
    return *v;
}

// Adds every problem of one special rule to `out`. The name, keywords and list types are checked
// whatever the mode; the target and member checks depend on it, and are skipped when the mode is
// neither of the two known words.
void check_special_rule(const ojson& doc, const ojson& rule, std::size_t i, std::vector<std::string>& out)
{
    const std::string r = idx("rules", i);

    if (!is_nonblank_string(member(rule, "name")))
        out.push_back(r + " special requires name (non-empty string)");

    const ojson* keywords = member(rule, "keywords");
    bool has_keyword = false;
    // One non-blank string is enough; other entries, blank or not strings, are passed over without
    // a message.
    if (keywords && keywords->is_array())
        for (const auto& k : *keywords)
            if (is_nonblank_string(&k)) has_keyword = true;
    if (!has_keyword) out.push_back(r + " special must include non-empty keywords (list of strings)");

    const ojson* mode_value = member(rule, "route_mode");
    std::string mode = "single";
    // Missing, null and "" keep the default "single". A string of spaces is not empty, so it is
    // trimmed to "" and then reported as an unknown mode.
    if (present(mode_value) && !(mode_value->is_string() && mode_value->get_ref<const std::string&>().empty()))
        mode = trim_lower(text_form(*mode_value));
    const bool single = mode == "single";
    const bool round_robin = mode == "round_robin";
    if (!single && !round_robin) out.push_back(r + ".route_mode must be 'single' or 'round_robin'");

    // Read before the mode is looked at, so a value that is not a list is reported in either mode.
    // In round_robin a target_group of the wrong type therefore gets two messages: not a list,
    // then empty.
    const ojson& group = list_member(rule, "target_group", r, out);
    const ojson& reserved = list_member(rule, "special_only_members", r, out);

    const ojson* target = member(rule, "target");
    if (single) {
        std::string target_id;
        if (!is_nonblank_string(target)) {
            out.push_back(r + ".target must be a non-empty string when route_mode='single'");
        } else {
            // Taken without trimming, so a target with spaces around it has to match a key that
            // has the same spaces.
            target_id = target->get<std::string>();
            if (!is_person(doc, target_id)) out.push_back(r + ".target '" + target_id + "' not found in people");
        }
        if (!group.empty()) out.push_back(r + ".target_group must be empty when route_mode='single'");
        for (std::size_t j = 0; j < reserved.size(); ++j) {
            const ojson& m = reserved[j];
            // With one fixed target the only member that can be reserved is that target. If the
            // target itself is unusable, each non-blank entry here is reported as a mismatch as
            // well.
            if (!is_nonblank_string(&m))
                out.push_back(r + "." + idx("special_only_members", j) + " must be a non-empty string");
            else if (!is_nonblank_string(target) || m.get_ref<const std::string&>() != target_id)
                out.push_back(r + "." + idx("special_only_members", j) + " must match target when route_mode='single'");
        }
    } else if (round_robin) {
        // Null and "" both count as empty, but a string of spaces does not.
        if (present(target) && !(target->is_string() && target->get_ref<const std::string&>().empty()))
            out.push_back(r + ".target must be empty when route_mode='round_robin'");
        if (group.empty()) {
            out.push_back(r + ".target_group must be a non-empty list when route_mode='round_robin'");
        } else {
            for (std::size_t j = 0; j < group.size(); ++j) {
                const ojson& m = group[j];
                if (!is_nonblank_string(&m))
                    out.push_back(r + "." + idx("target_group", j) + " must be a non-empty string");
                else if (!is_person(doc, m.get<std::string>()))
                    out.push_back(r + ".target_group '" + m.get<std::string>() + "' not found in people");
            }
        }
        for (std::size_t j = 0; j < reserved.size(); ++j) {
            const ojson& m = reserved[j];
            if (!is_nonblank_string(&m)) {
                out.push_back(r + "." + idx("special_only_members", j) + " must be a non-empty string");
                continue;
            }
            const std::string id = m.get<std::string>();
            // A reserved member must be a known person and also take part in the rotation. The two
            // tests are chained, so an unknown id gets only the first message.
            if (!is_person(doc, id))
                out.push_back(r + ".special_only_members '" + id + "' not found in people");
            else if (std::find(group.begin(), group.end(), m) == group.end())
                out.push_back(r + ".special_only_members '" + id + "' must also be in target_group");
        }
    }
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void print_and_exit(const std::vector<std::string>& lines)
{
    for (const auto& line : lines) std::cout << line << '\n';
    std::cout.flush();
    std::exit(1);
}

// Shared by validate_config and check_config, so both print the same heading and line format.
std::vector<std::string> failure_lines(const std::vector<std::string>& messages)
{
    std::vector<std::string> lines{"❌ Config validation failed:"};
    for (const auto& m : messages) lines.push_back(" - " + m);
    return lines;
}

// Reads the whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_text(const std::filesystem::path& path)
{
    std::error_code ec;
    // Tested first because some platforms let a directory be opened as a stream. The error_code
    // overload reports failure without throwing.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    // Binary mode keeps the bytes as stored, with no line-ending translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // An empty file gives an empty string, not nullopt: only `in` is tested afterwards, not the
    // state of `ss`.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Trimmed string members of a list, blanks and repeats dropped, first occurrence kept.
ojson clean_ids(const ojson& list, const ojson* keep_only)
{
    ojson out = ojson::array();
    if (!list.is_array()) return out;
    for (const auto& v : list) {
        if (!v.is_string()) continue;
        ojson id = trim(v.get_ref<const std::string&>());
        if (id.get_ref<const std::string&>().empty()) continue;
        // The trimmed id is compared with the entries of `keep_only` as they stand, so that list
        // must be clean already.
        if (keep_only && std::find(keep_only->begin(), keep_only->end(), id) == keep_only->end()) continue;
        if (std::find(out.begin(), out.end(), id) != out.end()) continue;
        out.push_back(std::move(id));
    }
    return out;
}

// Puts one special rule into a form where route_mode, target, target_group and
// special_only_members are all present and agree with each other. The mode is settled first
// because every later step depends on it.
void normalise_special_rule(ojson& rule)
{
    std::string mode = word_member(rule, "route_mode");
    // An unusable mode is inferred from the group: a non-empty list means rotation, anything else
    // a single target.
    if (mode != "single" && mode != "round_robin") {
        const ojson* group = member(rule, "target_group");
        mode = (group && group->is_array() && !group->empty()) ? "round_robin" : "single";
    }
    rule["route_mode"] = mode;
    const bool single = mode == "single";

    if (!present(member(rule, "target"))) rule["target"] = "";
    // From here on both members exist and the group is a list, which the steps below rely on.
    if (!member(rule, "target_group") || !rule["target_group"].is_array()) rule["target_group"] = ojson::array();

    const ojson* reserved_value = member(rule, "special_only_members");
    // The older-style flag counts only when there is no member list; an existing list wins, even
    // an empty one. With the flag set, target "anna" in single mode gives ["anna"], and in
    // round_robin the whole group becomes reserved.
    if (!reserved_value || !reserved_value->is_array()) {
        ojson reserved = ojson::array();
        if (truth_member(rule, "exclude_from_main_rr", false)) {
            const ojson& target = rule["target"];
            if (single && !(target.is_string() && target.get_ref<const std::string&>().empty()))
                reserved.push_back(target);
            else if (!single)
                reserved = rule["target_group"];
        }
        rule["special_only_members"] = std::move(reserved);
    }

    if (single) {
        rule["target_group"] = ojson::array();
        const ojson& target = rule["target"];
        const std::string target_id = target.is_string() ? trim(target.get_ref<const std::string&>()) : "";
        bool reserved_target = false;
        if (!target_id.empty())
            for (const auto& m : rule["special_only_members"])
                if (m.is_string() && trim(m.get_ref<const std::string&>()) == target_id) reserved_target = true;
        // Reduces the list to the target or to nothing: target "anna" with ["bob", " anna "] gives
        // ["anna"], and with ["bob"] it gives an empty list.
        rule["special_only_members"] = reserved_target ? ojson::array({target_id}) : ojson::array();
    } else {
        rule["target"] = "";
        // The group must be cleaned before the reserved members, which are filtered against it.
        // Group [" anna ", "bob", "anna"] becomes ["anna", "bob"]; reserved ["bob ", "carl"] then
        // becomes ["bob"].
        rule["target_group"] = clean_ids(rule["target_group"], nullptr);
        rule["special_only_members"] = clean_ids(rule["special_only_members"], &rule["target_group"]);
    }
}

}  // namespace

// The base class is initialised before the member, so the text is joined while `messages` still
// holds its strings; only then is the vector moved.
ConfigValidationError::ConfigValidationError(std::vector<std::string> messages)
    : std::runtime_error(join_lines(messages)), messages_(std::move(messages))
{
}

namespace router_config {

ojson load_runtime_config(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw std::runtime_error("Config missing: " + path.string());
    auto text = read_text(path);
    if (!text) throw std::runtime_error("Config unreadable: " + path.string());
    try {
        return parse_json<ojson>(*text);
    } catch (const ojson::exception& e) {
        // Parser errors do not derive from std::runtime_error, so they are rethrown as one and
        // callers can catch a single type for every failure.
        throw std::runtime_error(e.what());
    }
}

std::vector<std::string> engine_validation_messages(const ojson& doc)
{
    static const std::vector<std::string_view> allowed{"direct_override", "filter", "round_robin", "special",
                                                       "sticky_thread"};
    std::vector<std::string> out;
    check_top_level(doc, out, false);

    const ojson* rules = member(doc, "rules");
    // check_top_level has already reported this, so there is nothing to add.
    if (!rules || !rules->is_array()) return out;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const ojson& rule = (*rules)[i];
        auto type = check_rule_type(rule, i, allowed, out);
        // A rule without a usable type is reported once and skipped; the rules after it are still
        // checked.
        if (!type) continue;
        if (*type == "sticky_thread") {
            const ojson* ttl = member(rule, "ttl_hours");
            // Missing or null is accepted; a present value must convert to an integer of at least
            // 1, so 0 is reported.
            if (present(ttl)) {
                auto hours = to_int(*ttl);
                if (!hours || *hours < 1) out.push_back(idx("rules", i) + ".ttl_hours must be an int >= 1 if provided");
            }
        } else if (*type == "special") {
            check_special_rule(doc, rule, i, out);
        }
    }
    return out;
}

void validate_config(const ojson& doc)
{
    auto messages = engine_validation_messages(doc);
    if (!messages.empty()) print_and_exit(failure_lines(messages));
}

void normalise_special_rules(ojson& doc)
{
    if (!doc.is_object()) return;
    auto it = doc.find("rules");
    if (it == doc.end() || !it->is_array()) return;
    for (auto& rule : *it) {
        if (!rule.is_object()) continue;
        const ojson* type = member(rule, "type");
        // The stored word is compared as it is, whereas the validator trims and lower-cases it. A
        // rule typed "Special" is therefore checked as special but not rewritten.
        if (type && type->is_string() && type->get_ref<const std::string&>() == "special") normalise_special_rule(rule);
    }
}

// Stops at the first failed key check with a single line, but collects all structural problems at
// the end. The document is handed over only as the last step, so an empty `document` means failure
// and `lines` says why.
StandaloneLoad check_config(const std::filesystem::path& path)
{
    StandaloneLoad result;
    // Adds the line to the captured result and returns a copy of it, whose document is still
    // empty.
    auto fail = [&](std::string line) {
        result.lines.push_back(std::move(line));
        return result;
    };

    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail("❌ Config missing: " + path.string());
    auto text = read_text(path);
    if (!text) return fail("❌ Config unreadable: " + path.string());

    ojson doc;
    try {
        doc = parse_json<ojson>(*text);
    } catch (const ojson::exception& e) {
        return fail(std::string("❌ Config invalid JSON: ") + e.what());
    }

    // A document that is not an object has none of the keys; null reads as blank, not "null".
    const ojson* inbox = member(doc, "shared_inbox");
    if (!present(inbox) || is_blank(text_form(*inbox))) return fail("❌ Config missing required key: shared_inbox");

    // This key and the next are optional: absent ones pass and get no default here.
    if (const ojson* passes = member(doc, "passes")) {
        auto n = to_int(*passes);
        if (!n || *n < 1) return fail("❌ Config key \"passes\" must be an integer >= 1");
    }
    if (const ojson* sleep = member(doc, "sleep_seconds")) {
        auto n = to_int(*sleep);
        if (!n || *n < 0) return fail("❌ Config key \"sleep_seconds\" must be an integer >= 0");
    }

    // The inbox check has passed, so `doc` is an object and keys can be added to it.
    if (!doc.contains(config_keys::dry_run.key)) doc[config_keys::dry_run.key] = config_keys::LOADER_DRY_RUN;

    // Works on a copy that is stored back below. A value that is not an object is replaced by one
    // made of defaults; in an existing object only absent keys are filled, so a null entry stays
    // null.
    ojson master = doc.contains("master_control") && doc["master_control"].is_object() ? doc["master_control"]
                                                                                        : ojson::object();
    if (!master.contains("enabled")) master["enabled"] = config_keys::SCHEDULE_ENABLED_WHEN_ABSENT;
    if (!master.contains("days")) {
        ojson days = ojson::array();
        for (std::string_view d : config_keys::DEFAULT_WORK_DAYS) days.push_back(d);
        master["days"] = std::move(days);
    }
    if (!master.contains("start")) master["start"] = config_keys::LOADER_SCHEDULE_START;
    if (!master.contains("end")) master["end"] = config_keys::LOADER_SCHEDULE_END;
    doc["master_control"] = std::move(master);

    // Checked after the default is filled in, so only a value stored in the file can fail.
    if (!doc["dry_run"].is_boolean()) return fail("❌ Config key \"dry_run\" must be true or false");

    // Must come before validation: a special rule with a group but no mode becomes round_robin
    // here, while the validator alone would read the missing mode as single and object to the
    // group.
    normalise_special_rules(doc);

    auto messages = engine_validation_messages(doc);
    if (!messages.empty()) {
        result.lines = failure_lines(messages);
        return result;
    }
    result.document = std::move(doc);
    return result;
}

ojson load_config(const std::filesystem::path& path)
{
    auto result = check_config(path);
    // print_and_exit does not return, so the document below is known to be there.
    if (!result.document) print_and_exit(result.lines);
    return std::move(*result.document);
}

}  // namespace router_config

namespace config_validation {

// Allows the type "category", which the engine's validator rejects, and looks at nothing in a rule
// beyond its type. A document accepted here can still fail the engine's checks.
std::vector<std::string> panel_validation_messages(const ojson& doc)
{
    static const std::vector<std::string_view> allowed{"category", "direct_override", "filter", "round_robin",
                                                       "special", "sticky_thread"};
    std::vector<std::string> out;
    check_top_level(doc, out, true);
    const ojson* rules = member(doc, "rules");
    if (!rules || !rules->is_array()) return out;
    for (std::size_t i = 0; i < rules->size(); ++i) check_rule_type((*rules)[i], i, allowed, out);
    return out;
}

void validate_config(const ojson& doc)
{
    auto messages = panel_validation_messages(doc);
    if (!messages.empty()) throw ConfigValidationError(std::move(messages));
}

}  // namespace config_validation

}  // namespace sortwell
