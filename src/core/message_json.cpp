/*
 * Turns inbox messages and hand-back records into JSON and back. The engine form is written by
 * engine_message_json and read by engine_message_from_json, but the preview, the bodies,
 * received_at and is_read are not written, so a message that makes the round trip comes back
 * without them. The flat routed form is written here and not read. A hand-back travels inside the
 * engine message under "return_rotation": the writer adds it when the caller passes one, and
 * return_rotation_from_json is called separately on the same message JSON to get it back.
 */
#include "core/message_json.h"

#include <stdexcept>

#include "core/text.h"

namespace sortwell {

namespace {

ojson optional_text(const std::optional<std::string>& v)
{
    // A missing value is written as null, so the key is present in the output either way.
    return v ? ojson(*v) : ojson(nullptr);
}

std::optional<std::string> string_member(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

ojson addressed(const std::vector<std::string>& addresses)
{
    ojson out = ojson::array();
    for (const auto& a : addresses) out.push_back(ojson{{"emailAddress", ojson{{"address", a}}}});
    return out;
}

// An address as the input form gives it: a string, or an object holding "emailAddress" with
// "address".
std::optional<std::string> address_of(const ojson& value)
{
    if (value.is_string()) return value.get<std::string>();
    if (const ojson* email = member(value, "emailAddress")) return string_member(*email, "address");
    return std::nullopt;
}

std::vector<std::string> recipients_of(const ojson& message, std::string_view key)
{
    // Order and duplicates are kept, and entries without a usable address are dropped. A plain
    // string becomes one entry as it stands: "a; b" is not split. A single object outside a list
    // gives no recipients.
    std::vector<std::string> out;
    const ojson* field = member(message, key);
    if (!field) return out;
    if (field->is_string()) {
        out.push_back(field->get<std::string>());
    } else if (field->is_array()) {
        for (const auto& entry : *field)
            if (auto a = address_of(entry)) out.push_back(std::move(*a));
    }
    return out;
}

// A text field of a hand-back: strings as they are, missing or null as "", anything else in its
// JSON form.
std::string record_text(const ojson& record, std::string_view key)
{
    const ojson* m = member(record, key);
    if (!m || m->is_null()) return {};
    return text_of(*m);
}

}  // namespace

ojson sender_json(const InboxMessage& message)
{
    return ojson{{"emailAddress", ojson{{"address", optional_text(message.sender)}}}};
}

ojson engine_message_json(const InboxMessage& m, const ReturnRotation* returned)
{
    ojson out = ojson::object();
    out["id"] = optional_text(m.id);
    out["internetMessageId"] = optional_text(m.internet_message_id);
    out["conversationId"] = optional_text(m.conversation_id);
    out["subject"] = optional_text(m.subject);
    out["from"] = sender_json(m);
    out["original_sender"] = optional_text(m.sender);
    // Written as "" when there is no customer, unlike original_sender, which is null when missing.
    // display_sender prefers the customer: with customer "c" and sender "s" it is "c", with an
    // empty customer it is "s".
    out["extracted_sender"] = m.customer;
    out["display_sender"] = m.customer.empty() ? optional_text(m.sender) : ojson(m.customer);
    out["toRecipients"] = addressed(m.to);
    out["ccRecipients"] = addressed(m.cc);
    if (returned) out["return_rotation"] = return_rotation_json(*returned);
    return out;
}

ojson routed_message_json(const InboxMessage& m, std::string_view mailbox)
{
    ojson out = ojson::object();
    out["source"] = "graph";
    out["mailbox"] = mailbox;
    out["graph_id"] = optional_text(m.id);
    out["internet_message_id"] = optional_text(m.internet_message_id);
    out["conversation_id"] = optional_text(m.conversation_id);
    out["subject"] = optional_text(m.subject);
    out["from_email"] = optional_text(m.sender);
    // Plain lists of address strings here, not the nested "emailAddress" objects of the engine
    // form.
    out["to"] = m.to;
    out["cc"] = m.cc;
    out["received_at"] = optional_text(m.received_at);
    // Three states: true, false, and null when the read state is not known.
    out["is_read"] = m.is_read ? ojson(*m.is_read) : ojson(nullptr);
    return out;
}

InboxMessage engine_message_from_json(const ojson& message)
{
    if (!message.is_object()) throw std::runtime_error("the message must be a JSON object");
    InboxMessage m;
    m.id = string_member(message, "id");
    m.internet_message_id = string_member(message, "internetMessageId");
    m.conversation_id = string_member(message, "conversationId");
    m.subject = string_member(message, "subject");
    // The sender comes from "from" alone; original_sender and display_sender, which the writer
    // also stores, are not read back.
    if (const ojson* from = member(message, "from")) m.sender = address_of(*from);
    m.to = recipients_of(message, "toRecipients");
    m.cc = recipients_of(message, "ccRecipients");
    m.preview = string_member(message, "bodyPreview").value_or(std::string());
    if (const ojson* body = member(message, "body")) {
        if (body->is_string()) {
            m.body_text = body->get<std::string>();
        } else if (body->is_object()) {
            std::string content = str_member(*body, "content");
            // The type is compared in lower case, so "HTML" and "html" both fill body_html; any
            // other type goes to body_text. One body is filled at most.
            if (to_lower(str_member(*body, "contentType")) == "html") m.body_html = std::move(content);
            else m.body_text = std::move(content);
        }
    }
    m.customer = string_member(message, "extracted_sender").value_or(std::string());
    return m;
}

ojson return_rotation_json(const ReturnRotation& r)
{
    ojson out = ojson::object();
    out["validated"] = true;
    out["token"] = r.token;
    // "marker" is the default and is left out; the reader keeps the field's initial value when the
    // key is absent, so both sides must agree on that default.
    if (r.return_source != "marker") out["return_source"] = r.return_source;
    out["returned_by"] = r.returned_by;
    out["returned_by_email"] = r.returned_by_email;
    out["original_assignee"] = r.original_assignee;
    out["original_forward_to"] = optional_text(r.original_forward_to);
    out["original_reason"] = r.original_reason;
    out["special_rule"] = r.special_rule;
    out["special_keyword"] = r.special_keyword;
    out["original_sender"] = r.original_sender;
    out["original_conversation_id"] = r.original_conversation_id;
    out["original_subject"] = r.original_subject;
    out["original_reply_target"] = r.original_reply_target;
    // Starts as an array so that an empty list is written as [].
    ojson cc = ojson::array();
    for (const auto& a : r.original_cc) cc.push_back(a);
    out["original_cc"] = std::move(cc);
    return out;
}

std::optional<ReturnRotation> return_rotation_from_json(const ojson& message)
{
    const ojson* record = member(message, "return_rotation");
    // A record not marked validated is ignored whole, never read in part.
    if (!record || !record->is_object() || !truth_member(*record, "validated", false)) return std::nullopt;
    ReturnRotation r;
    r.token = record_text(*record, "token");
    if (member(*record, "return_source")) r.return_source = trim_lower(record_text(*record, "return_source"));
    r.returned_by = record_text(*record, "returned_by");
    r.returned_by_email = record_text(*record, "returned_by_email");
    r.original_assignee = record_text(*record, "original_assignee");
    // Kept apart from record_text, which would turn null into "": here a missing or null address
    // stays nullopt, matching how the writer stores it.
    if (const ojson* f = member(*record, "original_forward_to"); f && !f->is_null())
        r.original_forward_to = text_of(*f);
    r.original_reason = record_text(*record, "original_reason");
    r.special_rule = record_text(*record, "special_rule");
    r.special_keyword = record_text(*record, "special_keyword");
    r.original_sender = record_text(*record, "original_sender");
    r.original_conversation_id = record_text(*record, "original_conversation_id");
    r.original_subject = record_text(*record, "original_subject");
    r.original_reply_target = record_text(*record, "original_reply_target");
    if (const ojson* cc = member(*record, "original_cc"); cc && cc->is_array())
        for (const auto& a : *cc)
            if (a.is_string()) r.original_cc.push_back(a.get<std::string>());
    return r;
}

}  // namespace sortwell
