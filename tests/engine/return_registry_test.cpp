/*
 * Checks how a message handed back to the shared inbox is tied to the assignment that sent it out.
 * Registration writes into a JSON state document, either a token-keyed marker entry or a list
 * entry for a team member who was copied directly, and validation later reads that state to accept
 * or refuse a returning message. Wrappers turn the JSON fixtures into the engine's types and
 * results back into JSON, so expectations can be written as documents. The tests install a fixed
 * clock before they register anything, because entry times, expiry and eviction order all follow
 * from it.
 */
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/decision_json.h"
#include "core/matching.h"
#include "core/message_json.h"
#include "engine/return_registry.h"
#include "support/flat_message.h"

using namespace sortwell;
using namespace sortwell::engine;
using sortwell::testing::flat_message;

namespace {

// A whole number of seconds, so the stored time compares equal to the integer 1700000000 in the
// expected documents.
constexpr double T0 = 1'700'000'000;
constexpr const char* ABC_TOKEN = "9f82fe60bc8d0c094dfc6324739fa6017a9dc165";  // SHA-1 of "<abc@mail>"

ojson team_config()
{
    // The blanks and capitals around the addresses make the look-up normalise both sides. "amy"
    // and "amy2" share one address after that, which makes the order of the people visible, and
    // ordered JSON keeps them as written here.
    return ojson::parse(R"({
        "shared_inbox": "Shared@Contoso.com",
        "people": {
            "amy": {"name": "Amy", "email": " Amy@Contoso.com "},
            "bob": {"name": "Bob", "email": "bob@contoso.com"},
            "nomail": {"name": "No mail", "email": ""},
            "amy2": {"name": "Amy again", "email": "amy@contoso.com"}
        }
    })");
}

// A customer's message as the engine sees it in the shared inbox.
ojson customer_message()
{
    // Of the addresses on this message only Bob's belongs to a configured person, so a direct-copy
    // registration yields exactly one entry. The sender's capitals show which stored fields keep
    // the spelling and which are lower-cased.
    return ojson::parse(R"({
        "source": "graph", "mailbox": "shared@contoso.com", "graph_id": "AAMk-graph-1",
        "internet_message_id": "<abc@mail>", "conversation_id": "conv-1", "subject": "Quote",
        "from_email": "Cust@Example.com", "to": ["shared@contoso.com"],
        "cc": ["Bob@Contoso.com", "other@example.com"], "received_at": "2024-03-04T09:15:00Z",
        "is_read": false, "body_html": "", "body_text": "Please quote"
    })");
}

// A message sent to the shared inbox by `from` with the given HTML body.
ojson hand_back(const std::string& from, const std::string& body_html, const std::string& body_text = "")
{
    // Its message id differs from the customer's, so registering a hand-back creates a token of
    // its own, whatever marker the body carries.
    ojson m = ojson::parse(R"({"source": "graph", "mailbox": "shared@contoso.com", "graph_id": "AAMk-back",
                               "internet_message_id": "<back@mail>", "conversation_id": "conv-2",
                               "subject": "FW: Quote", "to": ["shared@contoso.com"], "cc": []})");
    m["from_email"] = from;
    m["body_html"] = body_html;
    m["body_text"] = body_text;
    return m;
}

ojson rr_decision()
{
    // Carries none of the original_* fields, so the registry entry takes its details from the
    // message itself.
    return ojson::parse(R"({"assignee": "Amy", "reason": "RR", "forward_to": "amy@contoso.com", "categories": [],
                            "prefix": "[🔴 Amy] ", "move_to_allocated": true})");
}

std::shared_ptr<FixedClock> clock_at(double unix_seconds)
{
    // The local date and time stay at their defaults, as the tests here vary just the Unix
    // seconds.
    return std::make_shared<FixedClock>(unix_seconds, LocalDateTime{});
}

// Ten characters of prefix plus a 40-digit token make 50, which is where the second of two
// adjoining markers starts.
std::string marker(const std::string& token) { return std::string(ROTATE_MARKER_PREFIX) + token; }

// The functions under test over the fixtures above, which give messages in the engine process's
// flat form (RoutedMessage), decisions as their records and the configuration as its document;
// a hand-back comes back in the form it takes on the engine message.
std::optional<ojson> as_json(const std::optional<ReturnRotation>& r)
{
    // An empty result stays empty instead of turning into a JSON null, so a test can still tell a
    // refusal from a record.
    if (!r) return std::nullopt;
    return return_rotation_json(*r);
}

// The engine:: qualifier names the function under test, as the plain name would find this wrapper
// first. The configuration is an empty object because the token comes from the message ids alone.
std::string rotation_token(const ojson& routed) { return engine::rotation_token(flat_message(routed, ojson::object())); }

std::string configured_person_for_address(const ojson& config, std::string_view address)
{
    return engine::configured_person_for_address(ConfigView(config), address);
}

std::optional<ojson> validated_return_rotation(const ojson& routed, const ojson& config, const json& state)
{
    // The state is const on this path, so validation can neither consume an entry nor tidy the
    // registry. Changes to it come from the two register functions below.
    return as_json(engine::validated_return_rotation(flat_message(routed, config), ConfigView(config), state));
}

std::optional<ojson> validated_direct_copy_return(const ojson& routed, const ojson& config, const json& state)
{
    return as_json(engine::validated_direct_copy_return(flat_message(routed, config), ConfigView(config), state));
}

bool is_staff_reply_copy(const ojson& routed, const ojson& config, std::string_view mailbox)
{
    return engine::is_staff_reply_copy(flat_message(routed, config), ConfigView(config), mailbox);
}

std::string register_rotate_marker(json& state, const ojson& routed, const ojson& decision, const ojson& config)
{
    // Returns the token that has to appear in the outgoing marker, or an empty string when the
    // message has no usable id. The state is changed in place.
    return engine::register_rotate_marker(state, flat_message(routed, config), decision_from_json(decision));
}

void register_direct_copy_assignment(json& state, const ojson& routed, const ojson& decision, const ojson& config)
{
    // Takes the configuration as a view too, because the people to register are found by looking
    // up the recipients' addresses among the team.
    engine::register_direct_copy_assignment(state, flat_message(routed, config), decision_from_json(decision), ConfigView(config));
}

// Runs `f` and returns what it printed.
template <class F>
std::string printed(F&& f)
{
    ::testing::internal::CaptureStdout();
    // Only the text is returned, so callers pass a lambda that captures by reference and stores
    // the function's own result outside.
    f();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(RotationToken, HashesTheTrimmedInternetMessageIdElseTheGraphId)
{
    // Each patch changes the customer message just enough to pick one path: the internet id, the
    // graph id, or no token at all. Two rows expect the same hash because a blank id and an absent
    // id both lead to the graph id.
    struct Row { const char* name; const char* patch; std::string token; };
    const Row rows[] = {
        {"internet message id with angle brackets", R"({})", ABC_TOKEN},
        {"surrounding blanks are trimmed", R"({"internet_message_id": "  <abc@mail>\n"})", ABC_TOKEN},
        {"blank id falls back to the graph id", R"({"internet_message_id": "  "})",
         "fae44cafbfbd2af30698ad93d265d3c609926e9b"},
        {"missing id falls back to the graph id", R"({"internet_message_id": null})",
         "fae44cafbfbd2af30698ad93d265d3c609926e9b"},
        {"neither", R"({"internet_message_id": null, "graph_id": " "})", ""},
        {"ids of the wrong kind", R"({"internet_message_id": 5, "graph_id": ["x"]})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson routed = customer_message();
        // In a merge patch a null removes the key, so the null rows test an absent field, while {}
        // leaves the message unchanged.
        routed.merge_patch(ojson::parse(row.patch));
        EXPECT_EQ(rotation_token(routed), row.token);
    }
    // A JSON null in place of a message object also gives an empty token and does not throw.
    EXPECT_EQ(rotation_token(ojson()), "");
}

TEST(RotateMarker, FindsEveryMarkerInAnyCaseLikeTheRegularExpression)
{
    const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
    const std::string upper40 = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct Row { const char* name; std::string text; std::vector<std::pair<size_t, std::string>> found; };
    // The offset is that of the prefix, not of the digits, and the token comes back in the
    // spelling found. So "x " puts the first marker at 2, and "SW-ROTATE:abc" pushes the real one
    // to 10 + 3 = 13. A caller that looks the token up must lower-case it first.
    const Row rows[] = {
        {"plain", "x " + marker(hex40) + " y", {{2, hex40}}},
        {"upper-case prefix and digits", "sw-rotate:" + upper40, {{0, upper40}}},
        {"39 digits is no marker", marker(hex40.substr(0, 39)) + " ", {}},
        {"a longer hex run matches on its first 40", marker(hex40 + "ab"), {{0, hex40}}},
        {"non-hex letter inside", marker(hex40.substr(0, 20) + "g" + hex40.substr(21)), {}},
        {"two in a row", marker(hex40) + marker(upper40), {{0, hex40}, {50, upper40}}},
        {"broken marker then a real one", "SW-ROTATE:abcSW-ROTATE:" + hex40, {{13, hex40}}},
        {"text ends early", "SW-ROTATE:" + hex40.substr(0, 10), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto found = find_rotate_markers(row.text);
        // Must be an ASSERT: the loop below indexes both lists by the same counter and would run
        // past the shorter one.
        ASSERT_EQ(found.size(), row.found.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].offset, row.found[i].first);
            EXPECT_EQ(found[i].token, row.found[i].second);
        }
    }
}

TEST(ConfiguredPerson, MatchesTrimmedLowerCasedAddressesInPeopleOrder)
{
    // The result is the key under "people", not the display name, and an empty string stands for
    // no match.
    const ojson config = team_config();
    EXPECT_EQ(configured_person_for_address(config, "amy@contoso.com"), "amy");  // first of two
    EXPECT_EQ(configured_person_for_address(config, " BOB@contoso.COM "), "bob");
    EXPECT_EQ(configured_person_for_address(config, "cust@example.com"), "");
    // A blank address must not match a person without an address.
    EXPECT_EQ(configured_person_for_address(config, "  "), "");
    // "people" given as a list has no keys to return, so it counts as a team without members.
    EXPECT_EQ(configured_person_for_address(ojson::parse(R"({"people": ["amy"]})"), "amy@contoso.com"), "");
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty state.
// The clock cannot be advanced from here, which gives all entries registered in these tests the
// same time, T0.
class ReturnRegistry : public ::testing::Test {
protected:
    ScopedClock clock_{clock_at(T0)};
    ojson config_ = team_config();
    json state_ = json::object();
};

TEST_F(ReturnRegistry, RoutedCopyComesBackAsAReturnWithItsToken)
{
    // The returned token is also the registry key. Registration must use the same hash as the
    // outgoing marker, or a hand-back would never find its entry.
    EXPECT_EQ(register_rotate_marker(state_, customer_message(), rr_decision(), config_), ABC_TOKEN);
    const json& entry = state_["rotate_registry"][ABC_TOKEN];
    EXPECT_EQ(entry, json::parse(R"({"created_ts": 1700000000, "original_assignee": "Amy",
        "original_forward_to": "amy@contoso.com", "original_reason": "RR", "special_rule": "",
        "special_keyword": "", "original_sender": "Cust@Example.com", "original_conversation_id": "conv-1",
        "original_subject": "Quote", "original_reply_target": "Cust@Example.com",
        "original_cc": ["Bob@Contoso.com", "other@example.com"]})"));

    // The sender is written in capitals to show that matching ignores case while returned_by_email
    // keeps the spelling of the message.
    const ojson back = hand_back("AMY@contoso.com", "<p>Not for me</p><div>" + marker(ABC_TOKEN) + "</div>");
    std::string out;
    std::optional<ojson> record;
    // An accepted return prints nothing. The console line is kept for markers that are ignored.
    out = printed([&] { record = validated_return_rotation(back, config_, state_); });
    EXPECT_EQ(out, "");
    ASSERT_TRUE(record);
    // Comparing the dumped text fixes the order of the keys as well as their values, which a
    // comparison of JSON objects without order would not do.
    EXPECT_EQ(record->dump(),
              R"({"validated":true,"token":"9f82fe60bc8d0c094dfc6324739fa6017a9dc165","returned_by":"amy",)"
              R"("returned_by_email":"AMY@contoso.com","original_assignee":"Amy",)"
              R"("original_forward_to":"amy@contoso.com","original_reason":"RR","special_rule":"",)"
              R"("special_keyword":"","original_sender":"Cust@Example.com","original_conversation_id":"conv-1",)"
              R"("original_subject":"Quote","original_reply_target":"Cust@Example.com",)"
              R"("original_cc":["Bob@Contoso.com","other@example.com"]})");
    // The entry is not consumed: the same marker can come back again.
    EXPECT_TRUE(validated_return_rotation(back, config_, state_));
}

TEST_F(ReturnRegistry, MarkerSearchPicksTheRightToken)
{
    const std::string other = "1111111111111111111111111111111111111111";
    // The entry has just two fields, so this also shows that a sparse entry is still accepted.
    state_["rotate_registry"][ABC_TOKEN] = {{"created_ts", T0}, {"original_reason", "RR"}};
    std::string upper = ABC_TOKEN;
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Row { const char* name; std::string html; std::string text; bool returned; };
    // ABC_TOKEN is registered and the other token is not, so the outcome tells which marker was
    // picked. Once the HTML holds any marker the text body is not consulted, even if the HTML's
    // marker is unknown and the text's is registered.
    const Row rows[] = {
        {"upper-case marker is lower-cased before the lookup", "sw-rotate:" + upper, "", true},
        {"two markers: the last one counts", marker(other) + " quoted " + marker(ABC_TOKEN), "", true},
        {"two markers: the last one is unregistered", marker(ABC_TOKEN) + " quoted " + marker(other), "", false},
        {"the text body is searched when the HTML has no marker", "<p>hi</p>", marker(ABC_TOKEN), true},
        {"the HTML wins over the text body", marker(other), marker(ABC_TOKEN), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<ojson> record;
        printed([&] { record = validated_return_rotation(hand_back("amy@contoso.com", row.html, row.text), config_, state_); });
        ASSERT_EQ(record.has_value(), row.returned);
        if (record) {
            // Lower case is expected here even for the row whose marker was in capitals, as the
            // record carries the registry key.
            EXPECT_EQ((*record)["token"], ABC_TOKEN);
        }
    }
}

TEST_F(ReturnRegistry, IgnoredMarkersSayWhy)
{
    state_["rotate_registry"][ABC_TOKEN] = {{"created_ts", T0}};
    struct Row { const char* name; ojson message; json state; std::string line; };
    // The first row uses a registered token, so the sender alone causes the refusal. The last row
    // has an outside sender as well but prints nothing: without a marker there is nothing to
    // ignore, and ordinary customer mail must not fill the log. Damaged registries read as "not
    // registered" and do not throw.
    const Row rows[] = {
        {"sender is not a team member", hand_back("cust@example.com", marker(ABC_TOKEN)), state_,
         "RETURN MARKER IGNORED \u2192 sender is not a configured Sortwell user\n"},
        {"token not in the registry", hand_back("bob@contoso.com", marker(std::string(40, 'e'))), state_,
         "RETURN MARKER IGNORED \u2192 marker is not registered\n"},
        {"registry is not an object", hand_back("bob@contoso.com", marker(ABC_TOKEN)),
         json{{"rotate_registry", json::array({ABC_TOKEN})}},
         "RETURN MARKER IGNORED \u2192 marker is not registered\n"},
        {"entry is not an object", hand_back("bob@contoso.com", marker(ABC_TOKEN)),
         json{{"rotate_registry", {{ABC_TOKEN, "x"}}}}, "RETURN MARKER IGNORED \u2192 marker is not registered\n"},
        {"no marker at all: silent", hand_back("cust@example.com", "<p>hello</p>", "hello"), state_, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<ojson> record;
        EXPECT_EQ(printed([&] { record = validated_return_rotation(row.message, config_, row.state); }), row.line);
        EXPECT_FALSE(record);
    }
}

TEST_F(ReturnRegistry, ReturnDecisionKeepsPointingAtTheFirstCustomerMessage)
{
    // A hand-back routed on to Bob: its own marker is registered with the first message's details.
    ojson decision = ojson::parse(R"({"assignee": "Bob", "reason": "RETURN_TO_ROTATION", "forward_to": "bob@contoso.com",
        "return_to_rotation": true, "reallocation_reason": "SPECIAL:Boilers", "original_sender": "cust@example.com", "original_conversation_id": "conv-1", "original_subject": "Quote",
        "original_reply_target": "reply@example.com", "original_cc": ["x@example.com"],
        "special_rule": "Boilers", "special_keyword": "boiler"})");
    // The body still holds the customer message's marker, but the token registered next is hashed
    // from the hand-back's own id. Both can exist side by side in the registry.
    const ojson back = hand_back("amy@contoso.com", marker(ABC_TOKEN));
    const std::string token = register_rotate_marker(state_, back, decision, config_);
    // The stored reason is the decision's "reason"; the reallocation reason does not reach the
    // entry. Sender, subject and conversation come from the decision, since the hand-back's own
    // would point at Amy and "FW: Quote".
    EXPECT_EQ(state_["rotate_registry"][token], json::parse(R"({"created_ts": 1700000000,
        "original_assignee": "Bob", "original_forward_to": "bob@contoso.com", "original_reason": "RETURN_TO_ROTATION",
        "special_rule": "Boilers", "special_keyword": "boiler", "original_sender": "cust@example.com",
        "original_conversation_id": "conv-1", "original_subject": "Quote",
        "original_reply_target": "reply@example.com", "original_cc": ["x@example.com"]})"));

    // An empty carried CC list falls back to the message's own.
    decision["original_cc"] = ojson::array();
    // The same message gives the same token, so this overwrites the entry instead of adding one,
    // which the size check below confirms.
    register_rotate_marker(state_, back, decision, config_);
    EXPECT_EQ(state_["rotate_registry"][token]["original_cc"], json::array());  // the hand-back has no CC
    EXPECT_EQ(state_["rotate_registry"].size(), 1u);
}

TEST_F(ReturnRegistry, RegistersNothingWithoutAToken)
{
    ojson routed = customer_message();
    // Both ids have to go: with the graph id left in place the token would be hashed from that
    // instead.
    routed["internet_message_id"] = nullptr;
    routed["graph_id"] = nullptr;
    EXPECT_EQ(register_rotate_marker(state_, routed, rr_decision(), config_), "");
    // Without a token the registry key is not even created, so the state stays as it was.
    EXPECT_FALSE(state_.contains("rotate_registry"));

    // A registry of the wrong kind is replaced.
    state_["rotate_registry"] = json::array({1, 2});
    // The old list had two elements. A size of one afterwards shows that it was thrown away and
    // not converted.
    EXPECT_EQ(register_rotate_marker(state_, customer_message(), rr_decision(), config_), ABC_TOKEN);
    EXPECT_EQ(state_["rotate_registry"].size(), 1u);
}

TEST(ReturnRegistryCap, TheTwoThousandAndFirstRegistrationForgetsTheOldest)
{
    // The pointer is kept next to the scope so that the loop can advance the very clock the engine
    // reads.
    auto clock = clock_at(T0);
    ScopedClock scoped(clock);
    const ojson config = team_config();
    json state = json::object();
    std::string first;
    for (int i = 0; i < 2001; ++i) {
        ojson routed = customer_message();
        // A different id per round gives a different token, otherwise the registry would stay at
        // one entry.
        routed["internet_message_id"] = "<m" + std::to_string(i) + "@mail>";
        const std::string token = register_rotate_marker(state, routed, rr_decision(), config);
        if (i == 0) first = token;
        // The size grows to 2000 at i = 1999 and stays there at i = 2000, when the extra entry
        // pushes one out. Checking in every round also shows that nothing is dropped before the
        // cap is reached.
        ASSERT_EQ(state["rotate_registry"].size(), static_cast<size_t>(std::min(i + 1, 2000)));
        // Advancing after the registration gives the first entry exactly T0 and each later one a
        // second more, so there is one clear oldest entry.
        clock->advance(1);
    }
    EXPECT_FALSE(state["rotate_registry"].contains(first));

    std::optional<ojson> record;
    // A marker whose entry was evicted is treated just like one that was never registered.
    EXPECT_EQ(printed([&] { record = validated_return_rotation(hand_back("amy@contoso.com", marker(first)), config, state); }),
              "RETURN MARKER IGNORED \u2192 marker is not registered\n");
    EXPECT_FALSE(record);

    ojson newest = customer_message();
    newest["internet_message_id"] = "<m2000@mail>";
    // The token is computed again from the last id of the loop, m2000, to show that the newest
    // registration survived its own eviction step.
    EXPECT_TRUE(state["rotate_registry"].contains(rotation_token(newest)));
}

TEST(ReturnRegistryCap, EqualTimesKeepTheEntriesAlreadyThere)
{
    ScopedClock scoped(clock_at(T0));
    json state = json::object();
    json& registry = state["rotate_registry"];
    // 1999 entries plus the stale one fill the registry to its cap of 2000, so the next
    // registration is the first that must let something go. Starting at 10000 keeps the names
    // equally long and their sorted order the same as their numeric order.
    for (int i = 0; i < 1999; ++i) registry["old" + std::to_string(10000 + i)] = {{"created_ts", T0}};
    registry["stale"] = {{"created_ts", "not a number"}};  // counts as the oldest
    const std::string token = register_rotate_marker(state, customer_message(), rr_decision(), team_config());
    EXPECT_EQ(state["rotate_registry"].size(), 2000u);
    EXPECT_FALSE(state["rotate_registry"].contains("stale"));
    EXPECT_TRUE(state["rotate_registry"].contains(token));

    // All 2001 times equal: the one just added is the one let go ...
    ojson routed = customer_message();
    routed["internet_message_id"] = "<another@mail>";
    // After the stale entry has gone, the registry again holds 2000, now all at T0. The caller
    // still gets a token back here, although its entry does not stay.
    const std::string newer = register_rotate_marker(state, routed, rr_decision(), team_config());
    EXPECT_EQ(state["rotate_registry"].size(), 2000u);
    EXPECT_FALSE(state["rotate_registry"].contains(newer));
    EXPECT_TRUE(state["rotate_registry"].contains(token));

    // ... while registering a known token again replaces its entry and loses nothing.
    const json before = state["rotate_registry"];
    // The whole registry can be compared because the clock stands still: the replaced entry gets
    // the same created_ts again.
    EXPECT_EQ(register_rotate_marker(state, customer_message(), rr_decision(), team_config()), token);
    EXPECT_EQ(state["rotate_registry"], before);
}

TEST(StaffReplyCopy, SharedMailboxInCcOnly)
{
    const ojson config = team_config();
    struct Row { const char* name; const char* message; const char* mailbox; bool copy; };
    // Three things must hold together: the sender is configured, the inbox is in CC, and it is not
    // in To. The mailbox argument decides which inbox is meant, with the configured one used when
    // it is blank. A string where a list belongs counts as no recipients, so it does not match
    // even if its text is the right address.
    const Row rows[] = {
        {"team member, shared inbox in CC only",
         R"({"from_email": "amy@contoso.com", "to": ["cust@example.com"], "cc": [" SHARED@contoso.com"]})", "shared@contoso.com", true},
        {"shared inbox in To as well",
         R"({"from_email": "amy@contoso.com", "to": ["Shared@contoso.com"], "cc": ["shared@contoso.com"]})", "shared@contoso.com", false},
        {"shared inbox in To only",
         R"({"from_email": "amy@contoso.com", "to": ["shared@contoso.com"], "cc": []})", "shared@contoso.com", false},
        {"sender is no team member",
         R"({"from_email": "cust@example.com", "to": ["x@example.com"], "cc": ["shared@contoso.com"]})", "shared@contoso.com", false},
        {"blank polled mailbox: the configured shared inbox, in any case",
         R"({"from_email": "amy@contoso.com", "to": [], "cc": [" SHARED@contoso.com"]})", " ", true},
        {"no mailbox anywhere: the configured shared inbox",
         R"({"from_email": "amy@contoso.com", "to": [], "cc": ["shared@contoso.com"]})", "", true},
        {"lists of the wrong kind",
         R"({"from_email": "amy@contoso.com", "to": "shared@contoso.com", "cc": "shared@contoso.com"})", "shared@contoso.com", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_staff_reply_copy(ojson::parse(row.message), config, row.mailbox), row.copy);
    }
}

TEST(ReplyCopySubject, PrefixesOnce)
{
    // The sign is followed by a variation selector, U+FE0F. Both code points belong to the prefix,
    // so a subject with the sign alone would not equal it.
    const std::string prefix = "\u26A0\uFE0F [Staff Reply \u2013 Review]";
    EXPECT_EQ(reply_copy_subject("Re: Quote"), prefix + " Re: Quote");
    EXPECT_EQ(reply_copy_subject(reply_copy_subject("Re: Quote")), prefix + " Re: Quote");
    // The prefix is recognised even when no blank follows it, and the subject is then left as it
    // is.
    EXPECT_EQ(reply_copy_subject(prefix + "Quote"), prefix + "Quote");
    EXPECT_EQ(reply_copy_subject(""), prefix);
    // The three blanks are the joining one plus the subject's own two. Blanks at the end are
    // dropped, which is also why an empty subject gives the prefix without a trailing blank.
    EXPECT_EQ(reply_copy_subject("  Quote  "), prefix + "   Quote");
}

TEST(ReturnSubjectKey, StripsTagAndReplyPrefixes)
{
    struct Row { const char* subject; const char* key; };
    // The steps run in order: one leading bracket tag goes, then any run of RE, FW and FWD
    // prefixes, then blanks are collapsed and letters lower-cased. "  [🔴 Amy]  Re: Quote" loses
    // the tag, then "Re:", and ends as "quote". A subject made only of prefixes gives an empty
    // key, which the direct-copy functions treat as unusable.
    const Row rows[] = {
        {"FW: RE:  Quote  for Job", "quote for job"},
        {"  [🔴 Amy]  Re: Quote", "quote"},
        {"Fwd: Quote", "quote"},
        {"re :fwd:FW :  Quote", "quote"},
        {"Reply: Quote", "reply: quote"},
        {"Re: [Amy] Quote", "[amy] quote"},  // only one leading tag, before the prefixes
        {"[] Quote", "[] quote"},            // an empty bracket pair is no tag
        {"RE: ", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.subject);
        EXPECT_EQ(return_subject_key(row.subject), row.key);
    }
}

// Unlike the fixture above, this one keeps a pointer to the clock so that tests can let entries
// grow old. clock_ must be declared before scoped_, because members are initialised in the order
// of declaration and scoped_ is built from it.
class DirectCopy : public ::testing::Test {
protected:
    std::shared_ptr<FixedClock> clock_ = clock_at(T0);
    ScopedClock scoped_{clock_};
    ojson config_ = team_config();
    json state_ = json::object();

    void assign_to_bob()
    {
        // The reason has blanks and small letters so that the stored CC_DIRECT shows it was
        // normalised. Bob is registered because he is in the message's CC; the assignee named here
        // is not what selects him.
        ojson decision = ojson::parse(R"({"assignee": "Bob", "reason": " cc_direct ", "forward_to": []})");
        register_direct_copy_assignment(state_, customer_message(), decision, config_);
    }

    static ojson forward_by(const std::string& from, const std::string& subject, const std::string& quoted)
    {
        ojson m = hand_back(from, "");
        m["subject"] = subject;
        // The customer's address sits in a quoted line of the text body, as mail programs write it
        // when forwarding. Validation looks for that address to connect the forward with the
        // registered message.
        m["body_text"] = "Can someone else take this?\n> From: " + quoted + "\n> Please quote";
        return m;
    }
};

TEST_F(DirectCopy, RegistersEveryCopiedTeamMember)
{
    assign_to_bob();
    // Direct copies have no token, so they are kept in a list and found by person, sender and
    // subject key. The sender is stored lower-cased for that comparison, while the reply target
    // keeps the customer's spelling.
    EXPECT_EQ(state_["direct_copy_registry"], json::parse(R"([{"created_ts": 1700000000, "original_assignee": "bob",
        "original_reason": "CC_DIRECT", "original_sender": "cust@example.com", "original_subject": "Quote",
        "subject_key": "quote", "original_conversation_id": "conv-1", "original_reply_target": "Cust@Example.com",
        "original_cc": ["Bob@Contoso.com", "other@example.com"]}])"));

    // To before CC, repeats once, people not in the team skipped; an empty reason reads DIRECT_COPY.
    ojson routed = customer_message();
    // The shared inbox is nobody in the team and is skipped, then BOB gives "bob" and amy gives
    // "amy". In CC, amy is a repeat and 7 is not an address, so two entries remain.
    routed["to"] = ojson::array({"shared@contoso.com", "BOB@contoso.com", "amy@contoso.com"});
    routed["cc"] = ojson::array({"amy@contoso.com", 7});
    state_ = json::object();
    // The empty decision names no assignee, yet two people are registered: the recipients alone
    // decide who gets an entry.
    register_direct_copy_assignment(state_, routed, ojson::object(), config_);
    ASSERT_EQ(state_["direct_copy_registry"].size(), 2u);
    EXPECT_EQ(state_["direct_copy_registry"][0]["original_assignee"], "bob");
    EXPECT_EQ(state_["direct_copy_registry"][1]["original_assignee"], "amy");
    EXPECT_EQ(state_["direct_copy_registry"][1]["original_reason"], "DIRECT_COPY");
}

TEST_F(DirectCopy, RegistersNothingWithoutSenderSubjectOrTeamMember)
{
    struct Row { const char* name; const char* patch; };
    // A list in a merge patch replaces the old one as a whole, so the last row really removes Bob.
    // The decision's Amy does not help there, because she is not a recipient.
    const Row rows[] = {
        {"no sender", R"({"from_email": null})"},
        {"blank subject", R"({"subject": "  "})"},
        {"subject that is only a prefix", R"({"subject": "RE:"})"},
        {"nobody of the team on it", R"({"cc": ["other@example.com"]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json state = json::object();
        ojson routed = customer_message();
        routed.merge_patch(ojson::parse(row.patch));
        register_direct_copy_assignment(state, routed, rr_decision(), config_);
        EXPECT_FALSE(state.contains("direct_copy_registry"));
    }
}

TEST_F(DirectCopy, ForwardWithinFortyEightHoursIsAReturn)
{
    assign_to_bob();
    // One hour inside the limit of 48. The clock moves another two hours further down, so the
    // second check differs from the first mainly in age.
    clock_->advance(47 * 3600);
    auto record = validated_direct_copy_return(forward_by("bob@contoso.com", "Fwd: Quote", "CUST@example.com"), config_, state_);
    ASSERT_TRUE(record);
    // The empty token and return_source tell this kind of return from one found by a marker.
    // original_forward_to is null because nothing was forwarded: Bob had the message through the
    // CC line.
    EXPECT_EQ(record->dump(),
              R"({"validated":true,"token":"","return_source":"direct_copy","returned_by":"bob",)"
              R"("returned_by_email":"bob@contoso.com","original_assignee":"bob","original_forward_to":null,)"
              R"("original_reason":"CC_DIRECT","special_rule":"","special_keyword":"",)"
              R"("original_sender":"cust@example.com","original_conversation_id":"conv-1","original_subject":"Quote",)"
              R"("original_reply_target":"Cust@Example.com","original_cc":["Bob@Contoso.com","other@example.com"]})");

    clock_->advance(2 * 3600);  // 49 hours
    EXPECT_FALSE(validated_direct_copy_return(forward_by("bob@contoso.com", "Fwd: Quote", "cust@example.com"), config_, state_));
}

TEST_F(DirectCopy, OnlyTheRegisteredPersonWithTheSameSubjectQuotingTheCustomer)
{
    assign_to_bob();
    struct Row { const char* name; ojson message; };
    // Each row changes one argument of the forward that the test above accepts, so a refusal
    // points at one condition. "Fwd: Quote 2" has the key "quote 2": keys must be equal, a common
    // beginning is not enough.
    const Row rows[] = {
        {"someone else of the team", forward_by("amy@contoso.com", "Fwd: Quote", "cust@example.com")},
        {"not a team member", forward_by("cust@example.com", "Fwd: Quote", "cust@example.com")},
        {"another subject", forward_by("bob@contoso.com", "Fwd: Quote 2", "cust@example.com")},
        {"customer not quoted", forward_by("bob@contoso.com", "Fwd: Quote", "someone@example.com")},
        {"subject key empty", forward_by("bob@contoso.com", "Fwd:", "cust@example.com")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(validated_direct_copy_return(row.message, config_, state_));
    }
}

TEST_F(DirectCopy, NewestCandidateWinsAndTheEarliestOnATie)
{
    // Holds just the fields needed for matching plus the reason, which serves as a label for the
    // entry that was chosen.
    auto entry = [](double ts, const char* reason) {
        return json{{"created_ts", ts}, {"original_assignee", "bob"}, {"original_reason", reason},
                    {"original_sender", "cust@example.com"}, {"subject_key", "quote"}};
    };
    // The two entries at T0 - 5 are the newest, and the one placed first in the list wins. The
    // stray string is passed over and does not end the search.
    state_["direct_copy_registry"] = json::array(
        {"junk", entry(T0 - 10, "OLD"), entry(T0 - 5, "FIRST"), entry(T0 - 5, "SECOND"), entry(T0 - 7, "")});
    auto record = validated_direct_copy_return(forward_by("bob@contoso.com", "RE: Quote", "cust@example.com"), config_, state_);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["original_reason"], "FIRST");

    // A recorded entry with an empty reason is reported as DIRECT_COPY, and without a recorded CC
    // list the record gets an empty list, not null.
    state_["direct_copy_registry"] = json::array({entry(T0, "")});
    record = validated_direct_copy_return(forward_by("bob@contoso.com", "RE: Quote", "cust@example.com"), config_, state_);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["original_reason"], "DIRECT_COPY");
    EXPECT_EQ((*record)["original_cc"], ojson::array());
}

TEST_F(DirectCopy, RegistryDropsOldEntriesAndKeepsTheNewestFiveHundred)
{
    // The key starts out as a JSON null, and the first push_back turns it into a list.
    json& registry = state_["direct_copy_registry"];
    registry.push_back(json{{"created_ts", T0 - 172801}});  // just over 48 hours
    registry.push_back(json{{"created_ts", T0 - 172800}});  // exactly 48 hours: kept
    registry.push_back(json{{"no_time", true}});
    registry.push_back("not an object");
    // Registration is also what tidies the list. The entry without a time and the stray string go
    // along with the expired one, which leaves the 48-hour entry and the new one.
    assign_to_bob();
    ASSERT_EQ(state_["direct_copy_registry"].size(), 2u);
    EXPECT_EQ(state_["direct_copy_registry"][0]["created_ts"], T0 - 172800);

    // The first second makes the 48-hour entry too old. The rounds add times T0 + 1 to T0 + 600,
    // and keeping the last 500 of them leaves T0 + 101 at the front.
    for (int i = 0; i < 600; ++i) {
        clock_->advance(1);
        assign_to_bob();
    }
    const json& kept = state_["direct_copy_registry"];
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.front()["created_ts"], T0 + 101);
    EXPECT_EQ(kept.back()["created_ts"], T0 + 600);
}
