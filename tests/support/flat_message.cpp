/*
 * Builds an InboxMessage from a flat JSON record, field by field, then works out the customer
 * address from the result and the configuration.
 */
#include "support/flat_message.h"

#include <optional>
#include <string>
#include <vector>

#include "core/config_view.h"
#include "core/matching.h"

namespace sortwell::testing {

InboxMessage flat_message(const ojson& r, const ojson& config)
{
    // A missing key, a null and a value of another type all give nullopt.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const ojson* v = member(r, key);
        if (v && v->is_string()) return v->get<std::string>();
        return std::nullopt;
    };
    auto list = [&](const char* key) {
        std::vector<std::string> out;
        // Entries that are not strings are skipped, so ["a", 1, "b"] gives "a" and "b".
        if (const ojson* v = member(r, key); v && v->is_array())
            for (const auto& a : *v)
                if (a.is_string()) out.push_back(a.get<std::string>());
        return out;
    };
    InboxMessage m;
    m.id = text("graph_id");
    m.internet_message_id = text("internet_message_id");
    m.conversation_id = text("conversation_id");
    m.subject = text("subject");
    m.sender = text("from_email");
    m.to = list("to");
    m.cc = list("cc");
    m.received_at = text("received_at");
    m.body_html = text("body_html").value_or(std::string());
    m.body_text = text("body_text").value_or(std::string());
    // Comes last because customer_address is handed the message with the fields above filled in.
    m.customer = customer_address(m, extraction_view(config));
    return m;
}

}  // namespace sortwell::testing
