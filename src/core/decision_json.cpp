/*
 * Turns a Decision into an ordered JSON record and back again. decision_json adds keys one by one,
 * and since ojson keeps insertion order, the order of its statements is the order of the stored
 * format. Absent values are written as null or by leaving the key out, and decision_from_json maps
 * both back to the empty state of the field. The fields about a return form one block behind the
 * return_to_rotation flag, which the reader tests before it fills a ReturnOutcome.
 */
#include "core/decision_json.h"

#include "core/text.h"

namespace sortwell {

namespace {

ojson string_list(const std::vector<std::string>& items)
{
    ojson out = ojson::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// Takes a null pointer for a missing member and skips entries that are not strings, so a mixed
// list yields its readable part: ["a", 5, "b"] gives a and b.
std::vector<std::string> strings_of(const ojson* list)
{
    std::vector<std::string> out;
    if (!list || !list->is_array()) return out;
    for (const auto& v : *list)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// The JSON kind alone selects the form, so an empty array stays a list with no addresses, while
// null or a missing member gives nowhere.
ForwardTo forward_to_from(const ojson* value)
{
    if (!value) return {};
    if (value->is_string()) return ForwardTo::to_address(value->get<std::string>());
    if (value->is_array()) return ForwardTo::to_list(strings_of(value));
    return {};
}

}  // namespace

ojson forward_to_json(const ForwardTo& forward_to)
{
    switch (forward_to.form) {
    case ForwardTo::Form::address:
        // front() on an empty vector would be undefined, so that case is written as null and reads
        // back as nowhere.
        return forward_to.addresses.empty() ? ojson(nullptr) : ojson(forward_to.addresses.front());
    case ForwardTo::Form::list: return string_list(forward_to.addresses);
    case ForwardTo::Form::nowhere: break;
    }
    return nullptr;
}

ojson decision_json(const Decision& d)
{
    ojson out = ojson::object();
    out["assignee"] = d.assignee ? ojson(*d.assignee) : ojson(nullptr);
    out["reason"] = reason_text(d.reason);
    out["forward_to"] = forward_to_json(d.forward_to);
    // The early return also leaves out sticky_skipped_inactive, the return block and
    // action_warnings, even if they are set.
    if (d.reason.kind == ReasonKind::staff_reply_copy) return out;
    out["categories"] = ojson::array();
    out["prefix"] = d.prefix;
    out["move_to_allocated"] = d.move_to_allocated;
    // For returns these two keys are written further down instead, even when empty, which keeps
    // their place inside the return block.
    if (!d.returned) {
        if (!d.special_rule.empty()) out["special_rule"] = d.special_rule;
        if (!d.special_keyword.empty()) out["special_keyword"] = d.special_keyword;
    }
    if (d.sticky_skipped_inactive) out["sticky_skipped_inactive"] = *d.sticky_skipped_inactive;
    if (const auto& r = d.returned) {
        out["return_to_rotation"] = true;
        if (r->reallocation_reason) out["reallocation_reason"] = reason_text(*r->reallocation_reason);
        out["returned_by"] = r->returned_by;
        out["returned_by_email"] = r->returned_by_email;
        out["original_assignee"] = r->original_assignee;
        out["original_reason"] = r->original_reason;
        // Without a new owner these three keys are left out and read back as empty text.
        if (r->reallocation_reason) {
            out["original_sender"] = r->original_sender;
            out["original_conversation_id"] = r->original_conversation_id;
            out["original_subject"] = r->original_subject;
        }
        out["special_rule"] = d.special_rule;
        out["special_keyword"] = d.special_keyword;
        out["rotate_token"] = r->rotate_token;
        out["original_reply_target"] = r->original_reply_target;
        out["original_cc"] = string_list(r->original_cc);
    }
    if (!d.action_warnings.empty()) out["action_warnings"] = string_list(d.action_warnings);
    return out;
}

Decision decision_from_json(const ojson& record)
{
    Decision d;
    if (const ojson* a = member(record, "assignee"); a && a->is_string()) d.assignee = a->get<std::string>();
    d.reason = parse_reason(str_member(record, "reason"));
    d.forward_to = forward_to_from(member(record, "forward_to"));
    d.prefix = str_member(record, "prefix");
    d.move_to_allocated = truth_member(record, "move_to_allocated", false);
    d.special_rule = str_member(record, "special_rule");
    d.special_keyword = str_member(record, "special_keyword");
    // Tested for a boolean instead of read by truth_member, because a missing key must stay
    // distinct from a stored false.
    if (const ojson* s = member(record, "sticky_skipped_inactive"); s && s->is_boolean())
        d.sticky_skipped_inactive = s->get<bool>();
    if (truth_member(record, "return_to_rotation", false)) {
        ReturnOutcome r;
        if (const ojson* why = member(record, "reallocation_reason"); why && why->is_string())
            r.reallocation_reason = parse_reason(why->get_ref<const std::string&>());
        r.returned_by = str_member(record, "returned_by");
        r.returned_by_email = str_member(record, "returned_by_email");
        r.original_assignee = str_member(record, "original_assignee");
        r.original_reason = str_member(record, "original_reason");
        r.original_sender = str_member(record, "original_sender");
        r.original_conversation_id = str_member(record, "original_conversation_id");
        r.original_subject = str_member(record, "original_subject");
        r.rotate_token = str_member(record, "rotate_token");
        r.original_reply_target = str_member(record, "original_reply_target");
        r.original_cc = strings_of(member(record, "original_cc"));
        d.returned = std::move(r);
    }
    d.action_warnings = strings_of(member(record, "action_warnings"));
    return d;
}

}  // namespace sortwell
