/*
 * Checks the HTML sent on to an assignee and the text helpers it is built from. The page runs from
 * a routing note through the message's headers and body to a hidden marker, whose token comes from
 * the message being sent on. For a hand-back, the decision supplies the first customer message's
 * sender, subject, reply target and CC list, and markers left over in the body are removed so that
 * just the new one remains.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/config_view.h"
#include "core/decision_json.h"
#include "core/matching.h"
#include "core/text.h"
#include "engine/return_registry.h"
#include "engine/routed_email.h"
#include "support/flat_message.h"

using namespace sortwell;
using namespace sortwell::engine;
using sortwell::testing::flat_message;

namespace {

constexpr const char* ABC_TOKEN = "9f82fe60bc8d0c094dfc6324739fa6017a9dc165";  // SHA-1 of "<abc@mail>"
// One pixel high with its overflow hidden, so the reader does not notice the marker while it stays
// in the HTML that a later forward can quote.
constexpr const char* MARKER_DIV_OPEN =
    R"(<div style="font-size:1px; line-height:1px; height:1px; overflow:hidden; color:#f5f5f5;">)";

ojson customer_message()
{
    // The blanks, the second spelling of Bob's address, the number and the empty entry are there
    // to be cleaned up. The HTML body is empty, so the page has to be built from the text body.
    return ojson::parse(R"({
        "source": "graph", "mailbox": "shared@contoso.com", "graph_id": "AAMk-1",
        "internet_message_id": "<abc@mail>", "conversation_id": "conv-1",
        "subject": " Quote <urgent> & 'soon' ", "from_email": " Cust@Example.com ",
        "to": ["shared@contoso.com", "Sales@Contoso.com"],
        "cc": ["Bob@Contoso.com", " bob@contoso.com", 5, "", "other@example.com"],
        "received_at": "2024-03-04T09:15:00Z", "is_read": false,
        "body_html": "", "body_text": "Please quote\nThanks & regards"
    })");
}

ojson rr_decision()
{
    // The subject prefix and the categories do not appear in the expected HTML below.
    return ojson::parse(R"({"assignee": "Amy", "reason": "RR", "forward_to": "amy@contoso.com", "categories": [],
                            "prefix": "[🔴 Amy] ", "move_to_allocated": true})");
}

std::string html_of(const ojson& decision, const ojson& message, const ojson& config)
{
    // The message is flattened with the same configuration the builder reads, which matters for
    // web forms, where the configuration decides whose address is the reply target.
    return build_routed_email_html(decision_from_json(decision), flat_message(message, config), ConfigView(config));
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(FriendlyReason, RecipientsSeeALabelNeverTheCode)
{
    struct Row { const char* reason; const char* label; };
    // The reason is parsed first, so blanks, case and any detail after ":" or "|" do not matter.
    // What remains must be a known code in full: RR_EXTRA and SPECIAL_OTHER merely begin like one
    // and get the general label, as does a return that found no users.
    const Row rows[] = {
        {"RR", "General rotation"},
        {" rr | forced", "General rotation"},
        {"RR_EXTRA", "Processed by Sortwell"},
        {"STICKY", "Previous owner"},
        {"STICKY_THREAD:24h", "Previous owner"},
        {"sticky_sender:8h", "Previous owner"},
        {"SPECIAL:Boilers", "Special rule"},
        {"SPECIAL_RR:Heating team", "Special rule"},
        {"SPECIAL_CC_OVERRIDE:Boilers", "Special rule"},
        {"SPECIAL", "Special rule"},
        {"SPECIAL_OTHER", "Processed by Sortwell"},
        {"RETURN_TO_ROTATION", "Returned to general rotation"},
        {"RETURN_TO_ROTATION_NO_USERS", "Processed by Sortwell"},
        {"FILTER:Junk", "Processed by Sortwell"},
        {"", "Processed by Sortwell"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        EXPECT_EQ(friendly_email_reason(parse_reason(row.reason)), row.label);
    }
}

TEST(ForwardComment, JoinsSortwellAssigneeAndLabel)
{
    struct Row { const char* decision; const char* comment; };
    // A blank assignee is left out together with its separator. The general label follows a name,
    // as for CC_DIRECT, but is dropped when there is no assignee, which leaves "Sortwell" alone. A
    // decision that is not an object reads as an empty one.
    const Row rows[] = {
        {R"({"assignee": " Amy ", "reason": "RR"})", "Sortwell \u00B7 Amy \u00B7 General rotation"},
        {R"({"assignee": "Amy", "reason": "SPECIAL:Boilers"})", "Sortwell \u00B7 Amy \u00B7 Special rule"},
        {R"({"assignee": "Amy", "reason": "CC_DIRECT"})", "Sortwell \u00B7 Amy \u00B7 Processed by Sortwell"},
        {R"({"assignee": null, "reason": "WHATEVER"})", "Sortwell"},
        {R"({"assignee": "  ", "reason": "RR"})", "Sortwell \u00B7 General rotation"},
        {R"([1, 2])", "Sortwell"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.decision);
        EXPECT_EQ(format_forward_comment(decision_from_json(ojson::parse(row.decision))), row.comment);
    }
}

TEST(ReplyTargetAndCc, WebFormCustomerElseTheSender)
{
    // A message counts as a web form by its sender, and the case of the address does not matter.
    // The customer is then taken from the "Email:" line of the body.
    const ojson web_form_config = ojson::parse(
        R"({"extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@site.com"]}})");
    ojson form = customer_message();
    form["from_email"] = "Forms@Site.com";
    form["body_text"] = "Name: Jo\nEmail: Jo@Customer.com\nMessage: quote";
    EXPECT_EQ(original_reply_target(flat_message(form, web_form_config)), "jo@customer.com");
    // Not a form sender, so the message's own sender is used, trimmed but with its capitals kept.
    // The address taken from a form comes out in lower case.
    EXPECT_EQ(original_reply_target(flat_message(customer_message(), web_form_config)), "Cust@Example.com");
    EXPECT_EQ(original_reply_target(flat_message(ojson::parse(R"({"from_email": null})"))), "");

    const std::string html = html_of(rr_decision(), form, web_form_config);
    EXPECT_NE(html.find("<div>Reply to: jo@customer.com</div>"), std::string::npos) << html;

    // A return decision carries the first message's reply target.
    ojson decision = rr_decision();
    decision["reason"] = "RETURN_TO_ROTATION";
    decision["return_to_rotation"] = true;
    decision["reallocation_reason"] = "RR";
    decision["original_reply_target"] = " first@customer.com ";
    EXPECT_NE(html_of(decision, form, web_form_config).find("<div>Reply to: first@customer.com</div>"),
              std::string::npos);
}

TEST(ReplyTargetAndCc, OriginalCcKeepsTheFirstSpellingOfEachAddress)
{
    EXPECT_EQ(original_cc_list(flat_message(customer_message())),
              (std::vector<std::string>{"Bob@Contoso.com", "other@example.com"}));
    EXPECT_TRUE(original_cc_list(InboxMessage{}).empty());
}

TEST(HtmlText, EscapesAndJoinsLines)
{
    EXPECT_EQ(html_escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/a&gt;");

    struct Row { const char* name; std::string text; std::string html; };
    // Some literals are split, as in "\x1c" "d", because a hex escape would otherwise take the
    // following letter as another digit. U+2027 shares its first two UTF-8 bytes with the line
    // separator U+2028, so that row shows the whole character is compared.
    const Row rows[] = {
        {"two lines with markup", "a < b\nline 2", "a &lt; b<br>line 2"},
        {"empty", "", ""},
        {"only a line break", "\n", ""},
        {"final line break adds no line", "a\r\n", "a"},
        {"blank lines kept", "a\n\nb", "a<br><br>b"},
        {"leading line break", "\na", "<br>a"},
        {"CR LF is one break, CR alone too", "a\r\nb\rc", "a<br>b<br>c"},
        {"LF CR is two breaks", "a\n\rb", "a<br><br>b"},
        {"vertical tab, form feed, separators", "a\vb\fc\x1c" "d\x1d" "e\x1eg", "a<br>b<br>c<br>d<br>e<br>g"},
        {"unit separator is no line break", "a\x1f" "b", "a\x1f" "b"},
        {"next line, line and paragraph separators", "a\u0085b\u2028c\u2029d", "a<br>b<br>c<br>d"},
        {"other non-ASCII untouched", "caf\u00e9 \u2027 \u20ac", "caf\u00e9 \u2027 \u20ac"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plain_text_to_html(row.text), row.html);
    }
}

TEST(HtmlText, RemovesMarkersInAnyCase)
{
    const std::string token(ABC_TOKEN);
    std::string upper = token;
    // In ASCII the capitals lie 32 below the small letters; the token's digits stay as they are.
    for (char& c : upper) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;
    // Only the marker itself goes. The blanks on both sides of the first one stay, which gives the
    // double blank after "a".
    EXPECT_EQ(remove_rotate_markers("a SW-ROTATE:" + token + " b sw-rotate:" + upper + "c"), "a  b c");
    // A marker ends after 40 digits, so "ff" is ordinary text and is kept.
    EXPECT_EQ(remove_rotate_markers("SW-ROTATE:" + token + "ff"), "ff");
    EXPECT_EQ(remove_rotate_markers("SW-ROTATE:abc"), "SW-ROTATE:abc");
}

TEST(HtmlText, NoMarkerSurvivesTheRemovalOfAnother)
{
    // Taking out one marker can join the text around it into a new one: "SW-ROT" and "ATE:" plus a
    // token meet once the middle has gone. A single pass would leave that marker in the page,
    // where a hand-back could be matched to the wrong entry, so removal goes on until none is
    // left.
    const std::string token(ABC_TOKEN);
    const std::string marker = "SW-ROTATE:" + token;
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"split around one", "x SW-ROT" + marker + "ATE:" + token + " y", "x  y"},
        {"split inside the token", "SW-ROTATE:" + token.substr(0, 20) + marker + token.substr(20), ""},
        {"nested three deep", "SW-" + std::string("ROT") + "SW-ROT" + marker + "ATE:" + token + "ATE:" + token, ""},
        {"prefix left over stays", "SW-ROTATE:" + marker, "SW-ROTATE:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = remove_rotate_markers(row.text);
        EXPECT_EQ(out, row.expected);
        // Asks the finder itself, so the check holds for exactly what a later marker search would
        // pick up.
        EXPECT_TRUE(find_rotate_markers(out).empty());
    }
}

TEST(RoutedHtml, FullNoteHeadersBodyAndMarker)
{
    // With an empty configuration the routing note is shown. The parts are joined by line breaks
    // with none after the last, and the number, the empty entry and the second spelling of Bob are
    // gone from both CC lines.
    const std::string expected =
        "<div>Sortwell \u00B7 Amy \u00B7 General rotation</div>\n"
        "<div>Reply to: Cust@Example.com</div>\n"
        "<div>Original CC: Bob@Contoso.com, other@example.com</div>\n"
        "<hr>\n"
        "<div><b>From:</b> Cust@Example.com</div>\n"
        "<div><b>Sent:</b> 2024-03-04T09:15:00Z</div>\n"
        "<div><b>To:</b> shared@contoso.com, Sales@Contoso.com</div>\n"
        "<div><b>CC:</b> Bob@Contoso.com, other@example.com</div>\n"
        "<div><b>Subject:</b> Quote &lt;urgent&gt; &amp; &#x27;soon&#x27;</div>\n"
        "<br>\n"
        "Please quote<br>Thanks &amp; regards\n"
        "<div style=\"font-size:1px; line-height:1px; height:1px; overflow:hidden; color:#f5f5f5;\">"
        "SW-ROTATE:9f82fe60bc8d0c094dfc6324739fa6017a9dc165</div>";
    EXPECT_EQ(html_of(rr_decision(), customer_message(), ojson::object()), expected);
}

TEST(RoutedHtml, WithoutRoutingNoteStartsAtFrom)
{
    const ojson config = ojson::parse(R"({"routing_header_enabled": false})");
    const std::string html = html_of(rr_decision(), customer_message(), config);
    // rfind with a start position of 0 can match only at the beginning, so a result of 0 means the
    // page starts with this text.
    EXPECT_EQ(html.rfind("<div><b>From:</b> Cust@Example.com</div>\n<div><b>Sent:</b>", 0), 0u) << html;
    EXPECT_EQ(html.find("Sortwell"), std::string::npos);
    EXPECT_EQ(html.find("<hr>"), std::string::npos);
    EXPECT_EQ(html.find("Reply to:"), std::string::npos);
    // The marker does not belong to the note and is written even when the note is switched off; a
    // hand-back could not be recognised otherwise.
    const std::string tail = std::string(MARKER_DIV_OPEN) + "SW-ROTATE:" + ABC_TOKEN + "</div>";
    EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
}

TEST(RoutedHtml, BareMessageLeavesOutEmptyLines)
{
    // Nothing but an HTML body: only the note, the break and the body remain; no marker line.
    const ojson routed = ojson::parse(R"({"body_html": "<p>Hi</p>", "body_text": "ignored"})");
    // Without either id there is no token and so no marker line. The HTML body is used and the
    // text body ignored when both are present.
    EXPECT_EQ(html_of(ojson::object(), routed, ojson::object()), "<div>Sortwell</div>\n<hr>\n<br>\n<p>Hi</p>");
    // A routing flag of 0 counts as off. The break and the empty body are still joined, hence the
    // final line feed.
    EXPECT_EQ(html_of(ojson::object(), ojson(), ojson::parse(R"({"routing_header_enabled": 0})")),
              "<br>\n");
}

TEST(RoutedHtml, HandBackShowsTheFirstMessageAndOnlyTheNewMarker)
{
    const std::string earlier = "SW-ROTATE:" + std::string(ABC_TOKEN);
    const ojson back = ojson::parse(R"({
        "graph_id": "AAMk-2", "internet_message_id": "<back@mail>", "subject": "FW: Quote",
        "from_email": "amy@contoso.com", "to": ["shared@contoso.com"], "cc": ["amy@contoso.com"],
        "received_at": "2024-03-05T10:00:00Z", "body_text": ""})");
    ojson routed = back;
    // The body quotes the customer message's marker twice, once in capitals. Both must go, or the
    // next hand-back would carry old markers next to the new one.
    routed["body_html"] = "<p>Not mine</p><blockquote>Please quote<div>" + earlier +
                          "</div><div>SW-ROTATE:9F82FE60BC8D0C094DFC6324739FA6017A9DC165</div></blockquote>";
    const ojson decision = ojson::parse(R"({"assignee": "Bob", "reason": "RETURN_TO_ROTATION",
        "forward_to": "bob@contoso.com", "return_to_rotation": true, "reallocation_reason": "RR",
        "original_sender": "Cust@Example.com", "original_subject": "Quote",
        "original_reply_target": "cust@example.com", "original_cc": ["X@example.com", "x@example.com ", 3]})");

    // Hashed from the hand-back's own id, so it differs from the marker that was in the body.
    const std::string new_token = rotation_token(flat_message(routed));
    // From, subject, reply target and CC are the first customer message's, while Sent and To come
    // from the hand-back. The removed markers leave their empty div elements behind.
    const std::string expected =
        "<div>Sortwell \u00B7 Bob \u00B7 Returned to general rotation</div>\n"
        "<div>Reply to: cust@example.com</div>\n"
        "<div>Original CC: X@example.com</div>\n"
        "<hr>\n"
        "<div><b>From:</b> Cust@Example.com</div>\n"
        "<div><b>Sent:</b> 2024-03-05T10:00:00Z</div>\n"
        "<div><b>To:</b> shared@contoso.com</div>\n"
        "<div><b>CC:</b> X@example.com</div>\n"
        "<div><b>Subject:</b> Quote</div>\n"
        "<br>\n"
        "<p>Not mine</p><blockquote>Please quote<div></div><div></div></blockquote>\n" +
        std::string(MARKER_DIV_OPEN) + "SW-ROTATE:" + new_token + "</div>";
    const std::string html = html_of(decision, routed, ojson::object());
    EXPECT_EQ(html, expected);
    // Counted in lower-cased text, so a marker left over in any spelling would raise the number.
    EXPECT_EQ(count_of(to_lower(html), "sw-rotate:"), 1u);

    // An empty carried CC list stands: the hand-back's own CC is not shown.
    ojson no_cc = decision;
    no_cc["original_cc"] = ojson::array();
    // Searching for "CC:" covers the note's "Original CC:" line as well as the CC header, so both
    // have to disappear.
    EXPECT_EQ(html_of(no_cc, routed, ojson::object()).find("CC:"), std::string::npos);
}
