#pragma once
// One message of the shared inbox, as the engine process and the decision engine work with it.
// It is made once where the message comes in (from Graph's JSON in graph/transform.h; from the
// decision engine's JSON input form in core/message_json.h) and written as JSON only where it is
// stored (core/message_json.h); everything in between reads its fields.

#include <optional>
#include <string>
#include <vector>

namespace sortwell {

struct InboxMessage {
    // Missing ids, subject and sender stay missing (they are written as null where stored).
    std::optional<std::string> id;                   // Graph message id
    std::optional<std::string> internet_message_id;
    std::optional<std::string> conversation_id;
    std::optional<std::string> subject;
    std::optional<std::string> sender;               // the From address exactly as given
    std::vector<std::string> to;                     // recipients, as given; entries without an address left out
    std::vector<std::string> cc;                     // copied addresses, likewise
    std::optional<std::string> received_at;          // ISO 8601 text as Graph gives it
    std::optional<bool> is_read;
    std::string body_text;                           // the body as plain text
    std::string body_html;                           // the HTML body; "" for a plain-text message
    // The short text that rules read before the body. Messages from Graph have none: their plain
    // text stands for it (Graph's own "bodyPreview" is not used).
    std::optional<std::string> preview;
    // Whether fetching attachments is worth a request: Graph says there are some, or the HTML
    // refers to an inline image. True when unknown.
    bool may_have_attachments = true;
    // The customer address that the extraction found in a web-form message, "" when none. Found
    // once, when the message is made (customer_address in core/matching.h).
    std::string customer;

    bool is_html() const { return !body_html.empty(); }
    // The body as rules and the extraction read it: the HTML when there is some, else the text.
    const std::string& body() const { return is_html() ? body_html : body_text; }
    const std::string& preview_text() const { return preview ? *preview : body_text; }
    const std::string& subject_text() const { return subject ? *subject : none(); }  // "" when missing
    const std::string& sender_text() const { return sender ? *sender : none(); }     // "" when missing
    // The sender users see: the customer address when one was found, else the sender.
    const std::string& display_sender() const { return customer.empty() ? sender_text() : customer; }

private:
    static const std::string& none()
    {
        static const std::string empty;
        return empty;
    }
};

}  // namespace sortwell
