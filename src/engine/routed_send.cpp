/*
 * Turns a routed send into its JSON record and back. The first write leaves out draft_id,
 * send_started and log_offset, and the reader fills them only when the record has since gained
 * them. Optional members of the wrong type are passed over, so the matching fields stay empty. The
 * key is not among the members written, so the caller supplies it when reading.
 */
#include "engine/routed_send.h"

#include "core/decision_json.h"
#include "core/message_json.h"

namespace sortwell::engine {

namespace {

// Empty becomes JSON null, not a missing member; integer_member turns that null back into empty.
ojson optional_int(std::optional<std::int64_t> v)
{
    return v ? ojson(*v) : ojson(nullptr);
}

// A missing member, null, text or a fraction such as 2.5 gives nothing, while 0 counts as a real
// value.
std::optional<std::int64_t> integer_member(const ojson& record, std::string_view key)
{
    const ojson* p = member(record, key);
    if (!p || !p->is_number_integer()) return std::nullopt;
    return p->get<std::int64_t>();
}

}  // namespace

ojson routed_send_json(const RoutedSend& send, std::string_view mailbox, const ReturnRotation* returned,
                       const ojson& state_changes)
{
    ojson record = ojson::object();
    record["message_id"] = send.message_id;
    record["step"] = send.step;
    record["recipient"] = send.recipient;
    record["subject"] = send.subject;
    record["html"] = send.html;
    record["reply_to"] = send.reply_to;
    record["attachments"] = send.attachments;
    record["prefix"] = send.prefix;
    record["prefixed"] = send.prefixed;
    record["routed"] = routed_message_json(send.message, mailbox);
    // routed_send_from_record rebuilds the message from this form and does not read `routed`.
    record["log_message"] = engine_message_json(send.message, returned);
    record["decision"] = decision_json(send.decision);
    record["ptr_before"] = optional_int(send.ptr_before);
    record["ptr_after"] = optional_int(send.ptr_after);
    record["decided_ts"] = optional_int(send.decided_ts);
    record["state_changes"] = state_changes;
    // Starts empty whatever send.warnings holds.
    record["warnings"] = ojson::array();
    return record;
}

RoutedSend routed_send_from_record(std::string key, const ojson& record)
{
    RoutedSend send;
    send.key = std::move(key);
    send.message_id = str_member(record, "message_id");
    send.step = str_member(record, "step");
    send.recipient = str_member(record, "recipient");
    send.subject = str_member(record, "subject");
    send.html = str_member(record, "html");
    send.reply_to = str_member(record, "reply_to");
    send.attachments = truth_member(record, "attachments", true);
    send.prefix = str_member(record, "prefix");
    send.prefixed = str_member(record, "prefixed");
    if (const ojson* m = member(record, "log_message"); m && m->is_object()) send.message = engine_message_from_json(*m);
    if (const ojson* d = member(record, "decision")) send.decision = decision_from_json(*d);
    send.ptr_before = integer_member(record, "ptr_before");
    send.ptr_after = integer_member(record, "ptr_after");
    // Unlike the pointers above, this accepts a fraction and cuts it off: 1000.9 becomes 1000.
    if (const ojson* ts = member(record, "decided_ts"); ts && ts->is_number()) send.decided_ts = ts->get<std::int64_t>();
    if (const ojson* id = member(record, "draft_id"); id && id->is_string()) send.draft_id = id->get<std::string>();
    if (const ojson* s = member(record, "send_started"); s && s->is_number()) send.send_started = s->get<double>();
    // A negative or fractional number leaves the offset empty.
    if (const ojson* o = member(record, "log_offset"); o && o->is_number_unsigned())
        send.log_offset = o->get<std::uintmax_t>();
    // Entries that are not strings are skipped and the rest keep their order.
    if (const ojson* w = member(record, "warnings"); w && w->is_array())
        for (const auto& v : *w)
            if (v.is_string()) send.warnings.push_back(v.get<std::string>());
    return send;
}

}  // namespace sortwell::engine
