/*
 * Reads a Graph message resource into an InboxMessage, checking the JSON kind of a member before
 * taking its value. The body's type is settled first because the attachment test, the plain text
 * and the stored HTML depend on it. The customer address comes last, since its search is given the
 * message built so far.
 */
#include "graph/transform.h"

#include "core/matching.h"
#include "core/text.h"
#include "graph/html_text.h"

namespace sortwell::graph {
namespace {

const ojson* object_member(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    return m && m->is_object() ? m : nullptr;
}

std::optional<std::string> string_member(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// The `address` of an object's `emailAddress`, when it is a string.
const std::string* address_of(const ojson& holder)
{
    // The result points into `holder` and is valid only while that JSON value lives unchanged.
    const ojson* email = object_member(holder, "emailAddress");
    const ojson* address = email ? member(*email, "address") : nullptr;
    return address && address->is_string() ? &address->get_ref<const std::string&>() : nullptr;
}

std::vector<std::string> addresses_of(const ojson& message, std::string_view key)
{
    std::vector<std::string> out;
    const ojson* list = member(message, key);
    if (!list || !list->is_array()) return out;
    for (const auto& entry : *list) {
        const std::string* address = address_of(entry);
        if (address && !address->empty()) out.push_back(*address);
    }
    return out;
}

// Graph says there are attachments, or the HTML body refers to an inline image (Graph leaves
// inline attachments out of "hasAttachments"). A listing without the field is not trusted.
bool may_have_attachments(const ojson& message, bool html, std::string_view content)
{
    const ojson* has = member(message, "hasAttachments");
    if (!has || !has->is_boolean() || has->get<bool>()) return true;
    // Lower-cased so that "CID:" counts too. The test is deliberately loose: "cid:" in visible
    // text also matches, which costs a needless fetch rather than a missed image.
    return html && to_lower(content).find("cid:") != std::string::npos;
}

}  // namespace

bool is_read_message(const ojson& message)
{
    const ojson* r = member(message, "isRead");
    // A missing or non-boolean flag counts as unread, so such mail is not passed over.
    return r && r->is_boolean() && r->get<bool>();
}

InboxMessage read_graph_message(const ojson& message, const ExtractionView& extraction)
{
    std::string content_type;
    std::string content;
    if (const ojson* body = object_member(message, "body")) {
        content_type = to_lower(str_member(*body, "contentType"));
        content = str_member(*body, "content");
    }
    // Without a body object both strings stay empty and the message is handled as plain text.
    const bool html = content_type == "html";

    InboxMessage m;
    m.id = string_member(message, "id");
    m.internet_message_id = string_member(message, "internetMessageId");
    m.conversation_id = string_member(message, "conversationId");
    m.subject = string_member(message, "subject");
    if (const ojson* from = object_member(message, "from"))
        if (const std::string* address = address_of(*from)) m.sender = *address;
    m.to = addresses_of(message, "toRecipients");
    m.cc = addresses_of(message, "ccRecipients");
    m.received_at = string_member(message, "receivedDateTime");
    // With a flag of another kind, m.is_read keeps the value InboxMessage starts with.
    if (const ojson* is_read = member(message, "isRead"); is_read && is_read->is_boolean()) m.is_read = is_read->get<bool>();
    m.may_have_attachments = may_have_attachments(message, html, content);
    m.body_text = html ? html_to_text(content) : trim(content);
    // Moves `content` away, so this must stay after the attachment test and the text conversion,
    // which still read it.
    if (html) m.body_html = std::move(content);
    m.customer = customer_address(m, extraction);
    return m;
}

}  // namespace sortwell::graph
