/*
 * Converts mail in two steps: a Graph message becomes a flat record, and such a record becomes a
 * Graph-shaped message with extra sender fields. Missing values are written as null, empty text or
 * an empty array, so the keys of both results are fixed. The second step looks for a customer
 * address in the record when it is given a configuration. HTML bodies are also flattened to plain
 * text in the first step, by a single scan followed by white-space collapsing.
 */
#include "mailbox/transform.h"

#include <vector>

#include "core/matching.h"
#include "core/text.h"

namespace sortwell {
namespace {

// Byte length of the white-space character starting at text[i], 0 when there is none. The set
// is the one trim() removes, so collapsing and trimming agree.
size_t space_length(std::string_view text, size_t i)
{
    // Unsigned, because a plain char may be signed and 0xC2 would then compare as negative. The
    // caller must pass i < text.size().
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) ? 1 : 0;
    size_t left = text.size() - i;
    // U+0085 and U+00A0, the two-byte cases; the length test keeps b(1) inside the text.
    if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    // The cases below read up to b(2), so a sequence cut off at the end of the text counts as no
    // white space.
    if (left < 3) return 0;
    if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
    // For example E2 80 89 (U+2009) gives 3, while E2 80 8B (U+200B, zero width) lies just past
    // the range and gives 0.
    if (c == 0xE2 && b(1) == 0x80)                                  // U+2000..200A, 2028, 2029, 202F
        return (b(2) <= 0x8A && b(2) >= 0x80) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3 : 0;
    if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;     // U+205F
    if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;   // U+3000
    return 0;
}

// Runs of white space become one space; leading and trailing white space goes.
std::string collapse_spaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    size_t i = 0;
    while (i < text.size()) {
        if (size_t n = space_length(text, i)) {
            gap = true;
            i += n;
            continue;
        }
        // The space is written only once another character follows, which drops trailing gaps, and
        // the empty() test drops leading ones: "  a \t b " becomes "a b".
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        // Copying single bytes keeps multi-byte characters whole, since a UTF-8 continuation byte
        // is never one of the lead bytes space_length() looks for.
        out.push_back(text[i++]);
    }
    return out;
}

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

// The reverse of addresses_of(): ["x"] becomes [{"emailAddress": {"address": "x"}}]. Entries that
// are not strings are dropped.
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

// Unlike string_or_null(), passes on a value of whatever kind it has.
ojson value_or_null(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    return m ? *m : ojson(nullptr);
}

// The view points into the JSON string, so that value must outlive it unchanged.
std::string_view string_view_of(const ojson* value)
{
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

std::string html_to_text(std::string_view html)
{
    // A tag is "<", one or more characters other than ">", then ">". The next ">" only moves
    // forward, so the scan stays linear even for text full of "<" without any ">".
    std::string spaced;
    // Enough for the whole result: a tag of at least three bytes shrinks to one space and other
    // text is copied as it is.
    spaced.reserve(html.size());
    size_t next_gt = html.find('>');
    size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            spaced.push_back(html[i++]);
            continue;
        }
        // Passes over a ">" that was copied as text. In "a>b<i>" the first one is at 1; on
        // reaching "<" at 3 the search moves on to 5.
        if (next_gt != std::string_view::npos && next_gt <= i) next_gt = html.find('>', i + 1);
        if (next_gt == std::string_view::npos) {
            // With no ">" left there can be no further tag, so "1 < 2" keeps its "<".
            spaced.append(html.substr(i));
            break;
        }
        if (next_gt == i + 1) {  // "<>" is no tag
            spaced.push_back('<');
            ++i;
            continue;
        }
        // A space instead of nothing keeps neighbouring words apart: "<p>one</p><p>two</p>" ends
        // as "one two", not "onetwo".
        spaced.push_back(' ');
        i = next_gt + 1;
    }
    return collapse_spaces(spaced);
}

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
    // Null keeps "not known" distinct from an explicit false.
    routed["is_read"] = is_read && is_read->is_boolean() ? *is_read : ojson(nullptr);
    // Empty for a plain body; build_engine_message() later picks the content type by this.
    routed["body_html"] = html ? content : std::string();
    routed["body_text"] = html ? html_to_text(content) : trim(content);
    return routed;
}

ojson build_engine_message(const ojson& routed, const ojson* config)
{
    const ojson from_email = value_or_null(routed, "from_email");
    // Without a configuration nothing is extracted, and the display sender below falls back to
    // from_email, which may itself be null.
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
    // Chosen by content, not by a stored type: an HTML message with an empty body goes out as
    // "text".
    message["body"] = body_html.empty() ? ojson{{"contentType", "text"}, {"content", body_text}}
                                        : ojson{{"contentType", "html"}, {"content", body_html}};
    return message;
}

std::string extract_customer_address_from_routed(const ojson& routed, const ojson& config)
{
    const ojson* extract_sticky = member(config, "extract_sticky");
    if (!extract_sticky) return {};
    const std::string sender = trim_lower(string_view_of(member(routed, "from_email")));
    // These views refer to strings inside `routed`, which must not change before the extraction
    // below has finished.
    std::vector<std::string_view> texts;
    // HTML comes before plain text in the list, and blank bodies are left out of it.
    for (const char* key : {"body_html", "body_text"}) {
        std::string_view text = string_view_of(member(routed, key));
        if (!is_blank(text)) texts.push_back(text);
    }
    auto address = extract_customer_address(*extract_sticky, sender, string_view_of(member(routed, "subject")), texts,
                                            SubjectTest::Contains);
    // No address becomes an empty string, which build_engine_message() takes as nothing extracted.
    return address.value_or(std::string());
}

}  // namespace sortwell
