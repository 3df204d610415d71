/*
 * Checks how a message becomes the addresses, search texts and keys that rules are compared with.
 * made() reads a JSON message and stores its customer address on it, and the tests then derive
 * sender, recipients, texts and thread keys from that message. It must get the same configuration
 * as message_identity(), because the stored address depends on it. Keywords are looked up in
 * normalised text, and joiner words may be missing on either side. Tables cover the single cases,
 * and two tests compare a search with a reference on seeded random text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/config_view.h"
#include "core/matching.h"
#include "core/message_json.h"

using namespace sortwell;

namespace {

ojson message_from(const char* sender, const char* subject, const ojson& body = nullptr)
{
    ojson m = {{"from", {{"emailAddress", {{"address", sender}}}}}, {"subject", subject}};
    if (!body.is_null()) m["body"] = body;
    return m;
}

// The message as the decision engine's input form reads it, with its customer address found
// once under `config`, as whoever makes a message does.
InboxMessage made(const ojson& message, const ojson& config = ojson::object())
{
    InboxMessage m = engine_message_from_json(message);
    m.customer = customer_address(m, extraction_view(config));
    return m;
}

std::optional<std::string> extracted(const ojson& message, const ojson& config)
{
    const std::string found = made(message, config).customer;
    if (found.empty()) return std::nullopt;
    return found;
}

// The string entries of a JSON list, as the configuration's view keeps them.
std::vector<std::string> strings(const char* list)
{
    // A value that is no list gives an empty vector, so a pattern given as plain text, such as
    // "cust.example", matches nobody. Numbers and nulls are dropped, while blank strings stay for
    // the code under test to deal with.
    std::vector<std::string> out;
    const ojson v = ojson::parse(list);
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace

// Addresses come out trimmed and lower-cased, also beyond ASCII, as in ÜLLA to ülla. An address
// may be a plain string or sit under emailAddress, but a recipient object outside a list is
// ignored.
TEST(Matching, SenderAndRecipientAddresses)
{
    struct Row { const char* name; const char* message; const char* sender; std::unordered_set<std::string> recipients; };
    const Row rows[] = {
        {"graph shape",
         R"({"from": {"emailAddress": {"address": " Amy@Example.COM "}},
             "toRecipients": [{"emailAddress": {"address": "Shared@Example.com"}}, " Bo@Example.com ", {"emailAddress": {"address": "  "}}],
             "ccRecipients": [{"emailAddress": {"address": "bo@example.com"}}, {"emailAddress": {}}, 7, null]})",
         "amy@example.com", {"shared@example.com", "bo@example.com"}},
        {"plain strings", R"({"from": " ÜLLA@Example.com", "toRecipients": "A@x.example", "ccRecipients": "  "})",
         "ülla@example.com", {"a@x.example"}},
        {"wrong kinds", R"({"from": 42, "toRecipients": {"emailAddress": {"address": "x@y.z"}}, "ccRecipients": 3})", "", {}},
        {"address not a string", R"({"from": {"emailAddress": {"address": ["a@b.c"]}}})", "", {}},
        {"emailAddress not an object", R"({"from": {"emailAddress": "a@b.c"}})", "", {}},
        {"missing everything", R"({})", "", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const InboxMessage m = made(ojson::parse(r.message));
        EXPECT_EQ(sender_address(m), r.sender);
        EXPECT_EQ(recipient_addresses(m), r.recipients);
    }
    EXPECT_THROW(made(ojson::parse(R"([1, 2])")), std::runtime_error) << "a message must be an object";
}

// Texts and keywords both pass through this form, so that spelling differences vanish on both
// sides. The signs &, / and + become the word and, the listed punctuation becomes a space, letters
// are lower-cased, and runs of whitespace, Unicode spaces included, shrink to one space with none
// at the ends.
TEST(Matching, NormalisationForKeywords)
{
    struct Row { std::string text; std::string expected; };
    // Each joiner sign counts by itself, so a&&b gives and twice. Markup gets no special
    // treatment: the slash in </p> turns into and. An invalid byte stays as it is and the letters
    // around it are still lower-cased; its literal is split before B because the hex escape would
    // otherwise take B as a further digit.
    const Row rows[] = {
        {"R&D", "r and d"},
        {"r/d", "r and d"},
        {"A+B", "a and b"},
        {"a&&b", "a and and b"},
        {"Sales & Marketing", "sales and marketing"},
        {"Vat-Return due", "vat return due"},
        {"  Hello,   World!!  ", "hello world"},
        {"_.,:;!?()[]{}'\"\\|-", ""},
        {"a_b.c,d:e;f!g?h(i)j[k]l{m}n'o\"p\\q|r-s", "a b c d e f g h i j k l m n o p q r s"},
        {"keep*these=#@<>~", "keep*these=#@<>~"},
        {"<p>Hi</p>", "<p>hi< and p>"},
        {"tab\tcr\rlf\nvt\vff\f.end", "tab cr lf vt ff end"},
        {"x\u00a0\u3000\u2028y\u0085z", "x y z"},
        {"RÜCKRUF Straße", "rückruf straße"},
        {std::string("A\xff") + "B", std::string("a\xff") + "b"},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(normalise_for_matching(r.text), r.expected);
    }
}

// Removing and from inside longer words would damage them, so a word character on either side
// protects it; digits, the underscore and letters of other scripts count as such. Leftover
// whitespace shrinks: "and and x and" becomes "x".
TEST(Matching, JoinerWordsAreWholeWordsOnly)
{
    struct Row { const char* text; const char* expected; };
    const Row rows[] = {
        {"sales and marketing", "sales marketing"},
        {"and", ""},
        {"and and x and", "x"},
        {"band andy android and1 1and", "band andy android and1 1and"},
        {"x and_y", "x and_y"},
        {"a\tand\n b", "a b"},
        {"café and thé", "café thé"},
        {"éand andé", "éand andé"},      // letters of any script are word characters
        {"日本and", "日本and"},
        {"x,and,y", "x, ,y"},
        {"AND", "AND"},                  // the text is already lower-cased when this runs
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(without_joiners(r.text), r.expected);
    }
}

// A keyword matches when it occurs in the normalised text, or when it does so once joiner words
// are removed from both sides. The result is the keyword as configured, only trimmed, not its
// normalised form, and an empty result means no match.
TEST(Matching, MatchedKeyword)
{
    struct Row { const char* name; std::string text; const char* keywords; std::string expected; };
    // a/b becomes "a and b", as does the keyword "A and B", so they match directly. The text "a b"
    // lacks the word, but removing it from the keyword leaves "a b" on both sides. A keyword that
    // shrinks to nothing, as !!! does when normalised or "and" does without joiners, must not
    // count as found, since an empty string occurs in any text.
    const Row rows[] = {
        {"ampersand joiner", "Call r and d today", R"(["R&D"])", "R&D"},
        {"slash joiner", "r/d budget", R"(["R&D"])", "R&D"},
        {"plural", "Invoices attached", R"(["invoice"])", "invoice"},
        {"not word bounded", "concatenate", R"(["cat"])", "cat"},
        {"ampersand in text", "Sales & Marketing", R"(["sales and marketing"])", "sales and marketing"},
        {"joiner dropped from text", "sales marketing", R"(["sales and marketing"])", "sales and marketing"},
        {"trimmed as written", "Vat-Return due", R"(["  VAT return  "])", "VAT return"},
        {"slash equals and", "a/b", R"(["A and B"])", "A and B"},
        {"joiner dropped from keyword", "a b", R"(["A and B"])", "A and B"},
        {"punctuation-only keyword", "!!! -- ?", R"(["!!!", " -- ", "?"])", ""},
        {"joiner-only keyword", "xyz", R"(["and"])", ""},
        {"non-strings skipped", "hello", R"([1, null, {"k": "hello"}, ["hello"], "Hello"])", "Hello"},
        {"non-ascii case", "RÜCKRUF bitte", R"(["Rückruf"])", "Rückruf"},
        {"first in list order wins", "bar foo", R"(["zzz", "foo", "bar"])", "foo"},
        {"punctuation inside words differs", "c.a.t", R"(["cat"])", ""},
        {"no keyword matches", "nothing here", R"(["invoice", "refund"])", ""},
        {"empty list", "invoice", R"([])", ""},
        {"not a list", "invoice", R"("invoice")", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ojson keywords = ojson::parse(r.keywords);
        // Position in the list decides, not position in the text: for "bar foo" the answer is foo,
        // because it is listed before bar.
        EXPECT_EQ(matched_keyword(r.text, keywords), r.expected);
        // The prepared form used by the engine agrees with the convenience form.
        auto prepared = PreparedText::from_normalised(normalise_for_matching(r.text));
        EXPECT_EQ(matched_keyword(prepared, keywords), r.expected);
    }
}

// Keyword search is a plain substring search, whatever byte the searcher starts from.
TEST(Matching, KeywordSearchAgreesWithPlainFind)
{
    // No "n" or "d", so no joiner word can appear and only the substring search decides.
    const char* pieces[] = {"a", "b", "e", "z", "q", " ", "\xc3\xa9", "\xe2\x82\xac", "7"};
    std::mt19937 rng(4242);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    auto random_text = [&](int max_pieces) {
        std::string t;
        for (int n = std::uniform_int_distribution<int>(0, max_pieces)(rng); n > 0; --n) t += pieces[pick(rng)];
        return t;
    };
    int found = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = random_text(30);
        const std::string keyword = random_text(5);
        const std::string n_text = normalise_for_matching(text);
        const std::string n_keyword = normalise_for_matching(keyword);
        // find() with an empty string succeeds at 0, but a keyword with nothing left to search for
        // must not match; hence the separate test for empty.
        const bool expected = !n_keyword.empty() && n_text.find(n_keyword) != std::string::npos;
        found += expected;
        ASSERT_EQ(matched_keyword(text, ojson::array({keyword})).empty(), !expected)
            << "text: '" << text << "' keyword: '" << keyword << "'";
    }
    // Without enough real hits the comparison would prove little, as two searches that find
    // nothing also agree.
    EXPECT_GT(found, 2000);
}

// The full text joins subject, preview and body; the special text leaves the body out when
// contentType is HTML. A body without contentType, or one given as a plain string, counts as text
// and appears in both. Members of the wrong kind add nothing.
TEST(Matching, FullTextAndSpecialText)
{
    struct Row { const char* name; const char* message; const char* full; const char* special; };
    const Row rows[] = {
        {"html body: markup in full text only",
         R"({"subject": " Quote ", "bodyPreview": "Hello Jo", "body": {"contentType": "HTML", "content": "<b>Secret</b>"}})",
         "quote hello jo <b>secret< and b>", "quote hello jo"},
        {"text body in both",
         R"({"subject": "Quote", "bodyPreview": "Hi", "body": {"contentType": "text", "content": "Body text"}})",
         "quote hi body text", "quote hi body text"},
        {"string body in both", R"({"subject": null, "bodyPreview": "  ", "body": "Plain body"})", "plain body", "plain body"},
        {"body without content type", R"({"subject": "S", "body": {"content": "C"}})", "s c", "s c"},
        {"wrong kinds ignored",
         R"({"subject": 5, "bodyPreview": ["x"], "body": {"contentType": "text", "content": 9}})", "", ""},
        {"body a list", R"({"subject": "Only subject", "body": [1, 2]})", "only subject", "only subject"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const InboxMessage m = made(ojson::parse(r.message));
        EXPECT_EQ(full_text(m), r.full);
        EXPECT_EQ(special_text(m), r.special);
    }
}

// Removes one leading tag, then reply and forward prefixes, then one more tag, and lower-cases the
// rest, so a reply shares its root with the first message. "[Ticket 42] RE: Fwd: [ext] Quote"
// loses [Ticket 42], RE:, Fwd: and [ext] and ends as "quote".
TEST(Matching, SubjectRoot)
{
    // Stripping is bounded, but not by a plain count of prefixes: of seven RE: one stays, and of
    // seven RE: FW: pairs one whole pair stays, so six prefixes go in the first case and twelve in
    // the second.
    std::string seven_re;
    for (int i = 0; i < 7; ++i) seven_re += "RE: ";
    std::string seven_re_fw;
    for (int i = 0; i < 7; ++i) seven_re_fw += "RE: FW: ";
    struct Row { std::string subject; std::string root; };
    const Row rows[] = {
        {"[Ticket 42] RE: Fwd: [ext] Quote", "quote"},
        {"Antwort: SV: Re: hello", "hello"},
        {seven_re + "x", "re: x"},
        {seven_re_fw + "x", "re: fw: x"},
        {"RE: RE: RE: RE: RE: RE: x", "x"},
        {"re:re:x", "x"},
        {"Fwd:Fw:Re: x", "x"},
        {"FW: WG: Hello World", "hello world"},
        {"[a][b] RE: c", "re: c"},  // one tag before the prefixes, one after
        {"[] Re: x", "[] re: x"},    // an empty tag is not a tag
        {"Re:   [X]   Ünïcode  ", "ünïcode"},
        {"Réponse: y", "réponse: y"},
        {"  ", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.subject);
        EXPECT_EQ(subject_root(r.subject), r.root);
    }
}

TEST(Matching, BuiltInAddressPattern)
{
    struct Row { const char* text; std::vector<std::string> matches; };
    const Row rows[] = {
        {"Mail JO.Bloggs+x@Example.co.uk.", {"JO.Bloggs+x@Example.co.uk"}},
        {"a@b.c and a@b.cd9", {"a@b.cd"}},
        {"x@y.com@z.org", {"x@y.com"}},
        {"a@b@c.de", {"b@c.de"}},
        {"one@a.io, two@b.io;three@c.io", {"one@a.io", "two@b.io", "three@c.io"}},
        {"@nobody.example no-at.example", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(address_matches(r.text), r.matches);
    }
}

// The built-in pattern is scanned by hand; it must find exactly what the regex engine finds.
TEST(Matching, BuiltInScanAgreesWithRegexEngine)
{
    // The group changes the pattern's text but not what it matches, which sends this copy through
    // the regex engine instead of the hand scan.
    const std::string as_regex = "(?:" + std::string(DEFAULT_ADDRESS_PATTERN) + ")";
    // When case is ignored under Unicode rules, ſ equals s and the Kelvin sign equals k, so a scan
    // that knew only ASCII letters could differ from the regex. The lone bytes \xe2 and \xff make
    // text that is not valid UTF-8, and fragments such as @x. and .de make addresses more likely.
    const char* pieces[] = {"a", "Z", "k", "0", ".", "..", "@", "-", "_", "%", "+", " ", "<", "\xc5\xbf" /* ſ */,
                            "\xe2\x84\xaa" /* Kelvin sign */, "\xc3\xa9", "\xe2", "\xff", "co", "@x.", ".de"};
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 24);
    int with_matches = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
        auto expected = address_matches(text, as_regex);
        if (!expected.empty()) ++with_matches;
        ASSERT_EQ(address_matches(text), expected) << "text: " << text;
    }
    EXPECT_GT(with_matches, 1000);  // the alphabet really produces addresses
}

// GoogleTest builds a new fixture for each test, so changes to config stay within one test. Inside
// a test the rows share it, and each row must overwrite the setting it depends on.
class Extraction : public ::testing::Test {
protected:
    ojson config = ojson::parse(R"({
        "extract_sticky": {"enabled": true, "only_if_sender_contains": ["Forms@Site.example", "webform"],
                           "only_if_subject_contains": ["new submission"], "ignore_domains": [" Ours.Example "]}
    })");
    ojson& settings() { return config["extract_sticky"]; }
    std::optional<std::string> extract(const char* sender, const char* subject, const std::string& body)
    {
        return extracted(message_from(sender, subject, body), config);
    }
};

// Extraction runs only when a rule fits the sender or the subject, and then takes the first
// address that is not a listed form sender, not the message's own sender and not in an ignored
// domain. Domains are compared whole, so ours.example does not cover mail.ours.example.
TEST_F(Extraction, SkipsSystemAddresses)
{
    struct Row { const char* name; const char* sender; std::string body; std::optional<std::string> expected; };
    const Row rows[] = {
        {"platform sender skipped", "forms@site.example", "From forms@site.example for Jo.Bloggs@Example.COM",
         "jo.bloggs@example.com"},
        {"platform sender skipped under another sender", "noreply@webform.example",
         "Sent by Forms@Site.example for jo@cust.example", "jo@cust.example"},
        {"ignored domain skipped", "forms@site.example", "staff@ours.example then jo@cust.example", "jo@cust.example"},
        {"subdomain of ignored domain kept", "forms@site.example", "jo@mail.ours.example", "jo@mail.ours.example"},
        {"sender itself skipped", "noreply@webform.example", "noreply@webform.example wrote: jo@cust.example",
         "jo@cust.example"},
        {"only system addresses", "forms@site.example", "forms@site.example staff@ours.example", std::nullopt},
        {"sender not a form system", "jo@cust.example", "amy@cust.example", std::nullopt},
        {"blank body", "forms@site.example", " \n ", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(extract(r.sender, "Hello", r.body), r.expected);
    }
}

TEST_F(Extraction, SearchesBodyThenPreview)
{
    ojson m = message_from("forms@site.example", "x", {{"contentType", "html"}, {"content", "<p>a@b.example</p>"}});
    m["bodyPreview"] = "c@d.example";
    EXPECT_EQ(extracted(m, config), "a@b.example");
    // The body now holds only the form system's own address, which is skipped, so the search moves
    // on to the preview instead of ending here.
    m["body"]["content"] = "<p>forms@site.example</p>";
    EXPECT_EQ(extracted(m, config), "c@d.example");
    m["body"] = 12;  // a body of the wrong kind is skipped, the preview still searched
    EXPECT_EQ(extracted(m, config), "c@d.example");
}

TEST_F(Extraction, SubjectMustEqualARule)
{
    struct Row { const char* rule; const char* subject; bool extracts; };
    const Row rows[] = {
        {"new submission", " New Submission ", true},
        {"new submission", "New submission from site", false},
        {"new submission", "Old message", false},
        // A blank entry is taken as written: it equals only a blank subject.
        {"  ", "Any subject", false},
        {"  ", " ", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.rule) + " / " + r.subject);
        settings()["only_if_subject_contains"] = ojson::array({r.rule});
        EXPECT_EQ(extract("jo@cust.example", r.subject, "reply to amy@cust2.example").has_value(), r.extracts);
        // The same rule over plain texts.
        std::vector<std::string_view> texts = {"reply to amy@cust2.example"};
        EXPECT_EQ(extract_customer_address(extraction_view(config), "jo@cust.example", r.subject, texts).has_value(),
                  r.extracts);
    }
}

TEST_F(Extraction, ConfiguredRegex)
{
    struct Row { const char* name; const char* regex; std::string body; std::optional<std::string> expected; };
    const Row rows[] = {
        {"whole match is the candidate", "Customer: \\S+", "Name: Jo\nCUSTOMER: Jo@X.example\n",
         "customer: jo@x.example"},
        {"lookbehind match", "(?<=customer=)[^;\\s]+", "id=1;customer=Jo@X.example;", "jo@x.example"},
        {"case ignored", "JO@[a-z.]+", "mail jo@x.example", "jo@x.example"},
        {"blank regex means the built-in", "   ", "mail jo@x.example", "jo@x.example"},
        {"invalid regex gives no address", "([a-z", "mail jo@x.example", std::nullopt},
        {"empty matches step on", "(?:jo@x\\.example)?", "mail jo@x.example", "jo@x.example"},
        {"only empty matches", "q*", "mail jo@x.example", std::nullopt},
        {"catastrophic pattern gives up", "(a+)+$", std::string(100000, 'a') + "!", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        settings()["regex"] = r.regex;
        EXPECT_EQ(extract("forms@site.example", "x", r.body), r.expected);
        // Cached compiled patterns give the same answer the second time.
        EXPECT_EQ(extract("forms@site.example", "x", r.body), r.expected);
    }
}

// Extraction is off when enabled is missing or false, while the text "yes" turns it on. It also
// needs at least one usable rule: blank entries and numbers do not count, so a sender list of "  "
// and 3 is like an empty one.
TEST_F(Extraction, DisabledOrWithoutRules)
{
    struct Row { const char* name; const char* settings; bool extracts; };
    const Row rows[] = {
        {"enabled", R"({"enabled": true, "only_if_sender_contains": ["site"]})", true},
        {"enabled missing", R"({"only_if_sender_contains": ["site"]})", false},
        {"enabled false", R"({"enabled": false, "only_if_sender_contains": ["site"]})", false},
        {"enabled as text", R"({"enabled": "yes", "only_if_sender_contains": ["site"]})", true},
        {"both lists empty", R"({"enabled": true, "only_if_sender_contains": [], "only_if_subject_contains": null})", false},
        {"blank sender rules only", R"({"enabled": true, "only_if_sender_contains": ["  ", 3]})", false},
        {"not an object", R"("enabled")", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        config["extract_sticky"] = ojson::parse(r.settings);
        EXPECT_EQ(extract("forms@site.example", "x", "jo@cust.example").has_value(), r.extracts);
    }
    config.erase("extract_sticky");
    EXPECT_FALSE(extract("forms@site.example", "x", "jo@cust.example").has_value());
}

TEST(Matching, StickyExclusionPatterns)
{
    struct Row { const char* sender; const char* patterns; bool matches; };
    const Row rows[] = {
        {"jo@cust.example", R"(["JO@Cust.Example"])", true},
        {" JO@cust.example ", R"(["jo@cust.example"])", true},
        {"jo2@cust.example", R"(["jo@cust.example"])", false},
        {"jo@cust.example", R"(["@cust.example"])", true},
        {"jo@sub.cust.example", R"(["@cust.example"])", false},
        {"jo@cust.example", R"(["jo@"])", true},
        {"joe@cust.example", R"(["jo@"])", false},
        {"jo@cust.example", R"([" Cust.EXAMPLE "])", true},
        {"jo@sub.cust.example", R"(["cust.example"])", false},
        {"localonly", R"(["localonly"])", false},
        {"", R"(["@cust.example", ""])", false},
        {"jo@cust.example", R"(["  ", 5, null, "other.example", "@cust.example"])", true},
        {"jo@cust.example", R"("cust.example")", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.sender) + " / " + r.patterns);
        EXPECT_EQ(sticky_exclusion_matches(r.sender, strings(r.patterns)), r.matches);
    }
}

// The thread key takes the first source available: the extracted customer, then the trimmed
// conversation id, then subject root plus sender. A form system's address does not become the
// effective sender, so when nothing is extracted the sender key is empty, and so is the thread key
// unless there is a conversation id.
TEST(Matching, MessageIdentity)
{
    const ojson config = ojson::parse(R"({
        "extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@site.example"]}
    })");
    struct Row {
        const char* name;
        const char* message;
        const char* effective;
        const char* thread;
        const char* sender_key;
    };
    const Row rows[] = {
        {"customer address wins",
         R"({"from": "forms@site.example", "conversationId": "c1", "body": "Customer: Jo@Cust.example"})",
         "jo@cust.example", "thread:extracted:jo@cust.example", "sender:jo@cust.example"},
        {"conversation id trimmed",
         R"({"from": "Amy@X.example", "conversationId": "  AAQk=  ", "subject": "Quote"})", "amy@x.example",
         "thread:AAQk=", "sender:amy@x.example"},
        {"subject root and sender",
         R"({"from": "Amy@X.example", "conversationId": "  ", "subject": "[Ticket 42] RE: Fwd: [ext] Quote"})",
         "amy@x.example", "thread:quote|amy@x.example", "sender:amy@x.example"},
        {"null subject", R"({"from": "amy@x.example", "subject": null})", "amy@x.example", "thread:|amy@x.example",
         "sender:amy@x.example"},
        {"platform sender, nothing found, conversation",
         R"({"from": "forms@site.example", "conversationId": "c9", "body": "no address"})", "", "thread:c9", ""},
        {"platform sender, nothing found, no conversation",
         R"({"from": "forms@site.example", "subject": "Form", "body": "no address"})", "", "", ""},
        {"no sender at all", R"({"subject": "Hi", "conversationId": 12})", "", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto id = message_identity(made(ojson::parse(r.message), config), ConfigView(config));
        EXPECT_EQ(id.effective_sender, r.effective);
        EXPECT_EQ(id.thread_key, r.thread);
        EXPECT_EQ(id.sender_key, r.sender_key);
    }

    // Platform senders count even while extraction is off.
    ojson off = config;
    off["extract_sticky"]["enabled"] = false;
    auto id = message_identity(made(ojson::parse(R"({"from": "Forms@Site.example", "body": "jo@cust.example"})"), off),
                               ConfigView(off));
    EXPECT_EQ(id.sender, "forms@site.example");
    // The address in the body stays unused because extraction is off, yet the sender is still
    // recognised as a form system, so it gets no sender key.
    EXPECT_FALSE(id.customer.has_value());
    EXPECT_EQ(id.effective_sender, "");
    EXPECT_EQ(id.sender_key, "");
}

TEST(Matching, StickyIgnoreClearsBothKeys)
{
    struct Row { const char* name; const char* message; const char* ignore; bool cleared; };
    const Row rows[] = {
        {"customer domain ignored", R"({"from": "forms@site.example", "conversationId": "c1", "body": "jo@cust.example"})",
         R"(["@cust.example"])", true},
        {"pattern on the form system does not hit the customer",
         R"({"from": "forms@site.example", "conversationId": "c1", "body": "jo@cust.example"})",
         R"(["forms@site.example"])", false},
        {"platform sender tested when nobody else",
         R"({"from": "forms@site.example", "conversationId": "c1", "body": "none"})", R"(["site.example"])", true},
        {"bare domain in mixed case", R"({"from": "amy@Partner.example", "conversationId": "c1"})",
         R"(["PARTNER.example"])", true},
        {"subdomain not excluded", R"({"from": "amy@eu.partner.example", "conversationId": "c1"})",
         R"(["partner.example"])", false},
        {"ignore list not a list", R"({"from": "amy@partner.example", "conversationId": "c1"})",
         R"("partner.example")", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ojson config = ojson::parse(R"({"extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@site.example"]}})");
        config["sticky_ignore"] = ojson::parse(r.ignore);
        auto id = message_identity(made(ojson::parse(r.message), config), ConfigView(config));
        if (r.cleared) {
            EXPECT_EQ(id.thread_key, "");
            EXPECT_EQ(id.sender_key, "");
        } else {
            EXPECT_NE(id.thread_key, "");
        }
    }
}

// Each message is tried with each configuration, six pairs in all. Neither message holds a
// readable sender, so the sender key has to be empty in each pair; the text and recipient readers
// are called only to show that they do not throw.
TEST(Matching, WrongKindsNeverThrow)
{
    const char* messages[] = {
        R"({"from": [1], "toRecipients": 5, "subject": {"a": 1}, "bodyPreview": 3, "body": true, "conversationId": []})",
        R"({"from": {"emailAddress": null}, "body": {"contentType": 1, "content": null}})",
    };
    const char* configs[] = {
        R"({"extract_sticky": {"enabled": true, "only_if_sender_contains": "x", "ignore_domains": 4, "regex": 5}, "sticky_ignore": {}})",
        R"(null)",
        R"({"extract_sticky": [], "sticky_ignore": [null, 1]})",
    };
    for (const char* m : messages) {
        for (const char* c : configs) {
            SCOPED_TRACE(std::string(m) + " with " + c);
            ojson config = ojson::parse(c);
            EXPECT_NO_THROW({
                const InboxMessage message = made(ojson::parse(m), config);
                auto id = message_identity(message, ConfigView(config));
                EXPECT_EQ(id.sender_key, "");
                (void)full_text(message);
                (void)special_text(message);
                (void)recipient_addresses(message);
            });
        }
    }
}

// A 2 MB HTML body with the interesting parts at its very end.
TEST(Matching, LargeHtmlBodyMatchesNearTheEnd)
{
    // At least 2 MiB of table rows come before the parts that matter, so a search that stops early
    // shows up here.
    std::string html = "<html><body>";
    while (html.size() < 2 * 1024 * 1024) {
        html += "<tr><td class=\"cell\">Order line, quantity 12 &amp; price 4.50 (see terms)</td>"
                "<td>Sales-team/office</td></tr>\n";
    }
    // A long run of address characters and an "@" with no domain: hard for a backtracking search.
    html += std::string(200000, 'a') + "@ ";
    // The run of 200000 letters ends in an @ followed by a space, which is no address, so the
    // customer's is the only one in the body.
    html += "<p>Please arrange a Rückruf. Customer: Jo.Bloggs@Cust.Example</p></body></html>";

    ojson json_message = message_from("forms@site.example", "New submission", {{"contentType", "html"}, {"content", html}});
    json_message["bodyPreview"] = "Order";
    ojson config = ojson::parse(R"({"extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@site.example"]}})");
    const InboxMessage message = made(json_message, config);

    EXPECT_EQ(message.customer, "jo.bloggs@cust.example");
    auto text = PreparedText::from_normalised(full_text(message));
    EXPECT_EQ(matched_keyword(text, ojson::parse(R"(["missing", "RÜCKRUF"])")), "RÜCKRUF");
    // "Sales-team/office" becomes "sales team and office" and "Team & Office" becomes "team and
    // office", which occurs in it.
    EXPECT_EQ(matched_keyword(text, ojson::parse(R"(["Team & Office"])")), "Team & Office");
    EXPECT_EQ(matched_keyword(text, ojson::parse(R"(["refund", "chargeback"])")), "");
    // The special text of an HTML message leaves the body out.
    EXPECT_EQ(matched_keyword(special_text(message), ojson::parse(R"(["rückruf"])")), "");
}
