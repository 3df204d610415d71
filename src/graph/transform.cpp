#include "graph/transform.h"

#include <vector>

#include "core/matching.h"
#include "core/text.h"

namespace sortwell::graph {
namespace {

const ojson* object_member(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    return m && m->is_object() ? m : nullptr;
}

ojson string_or_null(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    return m && m->is_string() ? *m : ojson(nullptr);
}

// The `address` of an object's `emailAddress`, when it is a string.
const std::string* address_of(const ojson& holder)
{
    const ojson* email = object_member(holder, "emailAddress");
    const ojson* address = email ? member(*email, "address") : nullptr;
    return address && address->is_string() ? &address->get_ref<const std::string&>() : nullptr;
}

ojson addresses_of(const ojson& message, std::string_view key)
{
    ojson out = ojson::array();
    const ojson* list = member(message, key);
    if (!list || !list->is_array()) return out;
    for (const auto& entry : *list) {
        const std::string* address = address_of(entry);
        if (address && !address->empty()) out.push_back(*address);
    }
    return out;
}

ojson recipients_of(const ojson& routed, std::string_view key)
{
    ojson out = ojson::array();
    const ojson* list = member(routed, key);
    if (!list || !list->is_array()) return out;
    for (const auto& address : *list) {
        if (address.is_string()) out.push_back(ojson{{"emailAddress", ojson{{"address", address}}}});
    }
    return out;
}

ojson value_or_null(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    return m ? *m : ojson(nullptr);
}

std::string_view string_view_of(const ojson* value)
{
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

ojson graph_to_sortwell(const ojson& message, const std::string& mailbox)
{
    std::string content_type;
    std::string content;
    if (const ojson* body = object_member(message, "body")) {
        content_type = to_lower(str_member(*body, "contentType"));
        content = str_member(*body, "content");
    }
    const bool html = content_type == "html";

    ojson from_email = nullptr;
    if (const ojson* from = object_member(message, "from")) {
        if (const std::string* address = address_of(*from)) from_email = *address;
    }

    ojson routed = ojson::object();
    routed["source"] = "graph";
    routed["mailbox"] = mailbox;
    routed["graph_id"] = string_or_null(message, "id");
    routed["internet_message_id"] = string_or_null(message, "internetMessageId");
    routed["conversation_id"] = string_or_null(message, "conversationId");
    routed["subject"] = string_or_null(message, "subject");
    routed["from_email"] = std::move(from_email);
    routed["to"] = addresses_of(message, "toRecipients");
    routed["cc"] = addresses_of(message, "ccRecipients");
    routed["received_at"] = string_or_null(message, "receivedDateTime");
    const ojson* is_read = member(message, "isRead");
    routed["is_read"] = is_read && is_read->is_boolean() ? *is_read : ojson(nullptr);
    routed["body_html"] = html ? content : std::string();
    routed["body_text"] = html ? html_to_text(content) : trim(content);
    return routed;
}

ojson build_engine_message(const ojson& routed, const ojson* config)
{
    const ojson from_email = value_or_null(routed, "from_email");
    const std::string extracted = config ? extract_customer_address_from_routed(routed, *config) : std::string();
    const std::string body_html = str_member(routed, "body_html");
    const std::string body_text = str_member(routed, "body_text");

    ojson message = ojson::object();
    message["id"] = value_or_null(routed, "graph_id");
    message["internetMessageId"] = value_or_null(routed, "internet_message_id");
    message["conversationId"] = value_or_null(routed, "conversation_id");
    message["subject"] = value_or_null(routed, "subject");
    message["from"] = ojson{{"emailAddress", ojson{{"address", from_email}}}};
    message["original_sender"] = from_email;
    message["extracted_sender"] = extracted;
    message["display_sender"] = extracted.empty() ? from_email : ojson(extracted);
    message["toRecipients"] = recipients_of(routed, "to");
    message["ccRecipients"] = recipients_of(routed, "cc");
    message["bodyPreview"] = body_text;
    message["body"] = body_html.empty() ? ojson{{"contentType", "text"}, {"content", body_text}}
                                        : ojson{{"contentType", "html"}, {"content", body_html}};
    return message;
}

std::string extract_customer_address_from_routed(const ojson& routed, const ojson& config)
{
    const ojson* extract_sticky = member(config, "extract_sticky");
    if (!extract_sticky) return {};
    const std::string sender = trim_lower(string_view_of(member(routed, "from_email")));
    std::vector<std::string_view> texts;
    for (const char* key : {"body_html", "body_text"}) {
        std::string_view text = string_view_of(member(routed, key));
        if (!is_blank(text)) texts.push_back(text);
    }
    auto address = extract_customer_address(*extract_sticky, sender, string_view_of(member(routed, "subject")), texts,
                                            SubjectTest::Contains);
    return address.value_or(std::string());
}

}  // namespace sortwell::graph
