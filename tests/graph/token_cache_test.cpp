// The token cache object: the shared format's keys and text, the change flag, and keeping what
// other libraries wrote.
#include <gtest/gtest.h>

#include "graph/token_cache.h"

using namespace sortwell;
using namespace sortwell::graph;

namespace {

TEST(TokenCacheFormat, EntryKeysAreFormedLikeMsalForPython)
{
    // Each key from its parts and from an entry holding them as members (mixed case, so the
    // lower-casing shows; the app metadata key keeps its case).
    const ojson members = {{"home_account_id", "Uid.Utid"}, {"environment", "login.microsoftonline.com"},
                           {"client_id", "Client"},         {"realm", "Tenant"},
                           {"target", "Mail.Read User.Read"}, {"secret", "not part of any key"}};
    // The kind only tells entry_key which key form to use; key is already built by that kind's own
    // function when the row is made. Both have to give the same expected text.
    struct Row {
        std::string_view kind;
        std::string key;
        std::string expected;
    };
    // Parts are joined by hyphens, and an empty part keeps its hyphen. A refresh token has no
    // realm, hence the two hyphens before its scopes; an ID token has no scopes, hence the hyphen
    // at its end. The account key carries no kind name.
    const Row rows[] = {
        {cache_kind::ACCESS_TOKEN, access_token_key("Uid.Utid", "login.microsoftonline.com", "Client", "Tenant", "Mail.Read User.Read"),
         "uid.utid-login.microsoftonline.com-accesstoken-client-tenant-mail.read user.read"},
        {cache_kind::REFRESH_TOKEN, refresh_token_key("Uid.Utid", "login.microsoftonline.com", "Client", "Mail.Read User.Read"),
         "uid.utid-login.microsoftonline.com-refreshtoken-client--mail.read user.read"},
        {cache_kind::ID_TOKEN, id_token_key("Uid.Utid", "login.microsoftonline.com", "Client", "Tenant"),
         "uid.utid-login.microsoftonline.com-idtoken-client-tenant-"},
        {cache_kind::ACCOUNT, account_key("Uid.Utid", "login.microsoftonline.com", "Tenant"), "uid.utid-login.microsoftonline.com-tenant"},
        {cache_kind::APP_METADATA, app_metadata_key("login.microsoftonline.com", "Client"), "appmetadata-login.microsoftonline.com-Client"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(row.key, row.expected);
        EXPECT_EQ(entry_key(row.kind, members), row.expected);
    }
    // Missing and null members are empty parts; a refresh token written without scopes keeps
    // the key form this program wrote before.
    EXPECT_EQ(entry_key(cache_kind::REFRESH_TOKEN, {{"home_account_id", "h"}, {"environment", "e"}, {"client_id", "c"}, {"target", nullptr}}),
              "h-e-refreshtoken-c--");
    // An unknown kind gives an empty key, even though members holds every part the other forms
    // use.
    EXPECT_EQ(entry_key("FutureKind", members), "");
    EXPECT_EQ(time_text(1700000000), "1700000000");
}

TEST(TokenCacheFormat, StoreKeepsOneEntryPerCredentialUnderItsOwnKey)
{
    // Two entries belong to the same account, spelled H and h. One sits under a foreign key, the
    // other already under the key that store will form, so the write has to move one entry onto
    // the place of another.
    TokenCache cache;
    cache.deserialize(R"({"IdToken": {
        "legacy-key": {"home_account_id": "H", "environment": "e", "client_id": "c", "realm": "r", "secret": "old", "extra": 1},
        "other": {"home_account_id": "x", "environment": "e", "client_id": "c", "realm": "r", "secret": "x"},
        "h-e-idtoken-c-r-": {"home_account_id": "h", "environment": "e", "client_id": "c", "realm": "r", "secret": "dup"}}})");
    // The caller decides what counts as the same credential. Stored members keep their case while
    // keys are lower-cased, so both spellings have to match here.
    auto same = [](const ojson& e) { return e.value("home_account_id", "") == "h" || e.value("home_account_id", "") == "H"; };

    const ojson members = {{"home_account_id", "h"}, {"environment", "e"}, {"client_id", "c"}, {"realm", "r"}, {"secret", "new"}};
    // The entry under "legacy-key" matches first: H becomes h, "old" becomes "new", and extra
    // stays 1 because members doesn't name it. The result goes under "h-e-idtoken-c-r-", replacing
    // the "dup" entry.
    cache.store("IdToken", same, members);
    EXPECT_TRUE(cache.has_state_changed());
    // Written over the first match (its extra member stays), under its own key; the duplicate
    // went, the other account's entry stayed.
    EXPECT_EQ(cache.state()["IdToken"], ojson::parse(R"({
        "other": {"home_account_id": "x", "environment": "e", "client_id": "c", "realm": "r", "secret": "x"},
        "h-e-idtoken-c-r-": {"home_account_id": "h", "environment": "e", "client_id": "c", "realm": "r", "secret": "new", "extra": 1}})"));

    // Serializing clears the flag. Without this call it would still be set from the first store,
    // and the next check would fail.
    cache.serialize();
    cache.store("IdToken", same, members);
    EXPECT_FALSE(cache.has_state_changed()) << "the same entry again is no change";

    // A predicate that matches nothing forces a new entry. The client, realm and target are
    // missing, so three empty parts follow the kind and the key ends in three hyphens.
    cache.store("IdToken", [](const ojson&) { return false; }, {{"home_account_id", "y"}, {"environment", "e"}});
    EXPECT_TRUE(cache.has_state_changed());
    EXPECT_EQ(cache.state()["IdToken"]["y-e-idtoken---"], ojson::parse(R"({"home_account_id": "y", "environment": "e"})"));
}

TEST(TokenCacheFormat, TextKeepsUnknownKindsMembersAndOrder)
{
    const std::string text =
        R"({"Future": {"k": {"z": [1, {"b": null}], "a": true}}, "Account": {"x": {"username": "zoë", "authority_type": "MSSTS", "name": "Zoë"}}, "AppMetadata": {}})";
    TokenCache cache;
    cache.deserialize(text);
    EXPECT_FALSE(cache.has_state_changed());
    EXPECT_EQ(cache.serialize(),
              R"({"Future": {"k": {"z": [1, {"b": null}], "a": true}}, "Account": {"x": {"username": "zo\u00eb", "authority_type": "MSSTS", "name": "Zo\u00eb"}}, "AppMetadata": {}})");
    // The escapes belong to the written text alone; in memory the name is still UTF-8.
    ASSERT_EQ(cache.accounts().size(), 1u);
    EXPECT_EQ(cache.accounts()[0]["name"], "Zoë");
}

TEST(TokenCacheFormat, TextThatIsNoCacheIsRefusedAndTheOldContentStays)
{
    TokenCache cache;
    cache.deserialize(R"({"RefreshToken": {"k": {"secret": "rt"}}})");
    // The brackets balance, so this is well-formed JSON, but 100000 levels could exhaust the stack
    // of code that recurses once per level. It has to end in the same exception as the other
    // texts.
    const std::string deep = R"({"RefreshToken": {}, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& bad :
         {std::string("[]"), std::string(R"({"RefreshToken": []})"), std::string(R"({"RefreshToken": {"k": 1}})"),
          std::string(R"({"RefreshToken": )"), deep}) {
        SCOPED_TRACE(bad);
        // Only TokenCacheError is caught. An exception of another type leaves the loop and fails
        // the test.
        try {
            cache.deserialize(bad);
            ADD_FAILURE() << "accepted";
        } catch (const TokenCacheError& e) {
            // Never quotes the text: it holds secrets.
            EXPECT_EQ(std::string(e.what()).find("RefreshToken"), std::string::npos);
        }
        // Checked after each bad text, so a refused load may not leave the cache empty or half
        // replaced.
        EXPECT_EQ(cache.state()["RefreshToken"]["k"]["secret"], "rt");
    }
    // Empty text is no error: it replaces the content with an empty cache.
    cache.deserialize("");
    EXPECT_EQ(cache.state(), ojson::object());
}

TEST(TokenCacheFormat, ChangeFlagFollowsRealChanges)
{
    TokenCache cache;
    cache.deserialize(R"({"RefreshToken": {"k": {"secret": "rt", "home_account_id": "h", "extra": 1}}})");
    auto home_h = [](const ojson& e) { return e.value("home_account_id", "") == "h"; };

    // The key argument counts only when no entry matches. Here "k" matches and keeps its key,
    // unlike store, which moves an entry to the key formed from its members.
    cache.upsert("RefreshToken", home_h, "new-key", {{"secret", "rt"}});
    EXPECT_FALSE(cache.has_state_changed()) << "same value is no change";

    cache.upsert("RefreshToken", home_h, "new-key", {{"secret", "rt-2"}});
    EXPECT_TRUE(cache.has_state_changed());
    // Updated in place: same key, other members kept.
    EXPECT_EQ(cache.state()["RefreshToken"],
              ojson::parse(R"({"k": {"secret": "rt-2", "home_account_id": "h", "extra": 1}})"));
    cache.serialize();
    EXPECT_FALSE(cache.has_state_changed());

    // Nothing matches, so the entry is added under the given key. RefreshToken now holds two
    // entries, which the removal below counts.
    cache.upsert("RefreshToken", [](const ojson&) { return false; }, "new-key", {{"secret", "rt-3"}});
    EXPECT_TRUE(cache.has_state_changed());
    EXPECT_EQ(cache.state()["RefreshToken"]["new-key"]["secret"], "rt-3");
    cache.serialize();

    cache.put("IdToken", "i", {{"secret", "id"}});
    EXPECT_TRUE(cache.has_state_changed());
    cache.serialize();
    cache.put("IdToken", "i", {{"secret", "id"}});
    EXPECT_FALSE(cache.has_state_changed());

    // The return value is the number of entries removed; removing none leaves the flag clear.
    EXPECT_EQ(cache.remove("IdToken", [](const ojson& e) { return e.value("secret", "") == "other"; }), 0u);
    EXPECT_FALSE(cache.has_state_changed());
    EXPECT_EQ(cache.remove("RefreshToken", [](const ojson&) { return true; }), 2u);
    EXPECT_TRUE(cache.has_state_changed());
    // The kind itself stays as an empty object after its last entry has gone.
    EXPECT_EQ(cache.state()["RefreshToken"], ojson::object());

    cache.mark_changed();
    EXPECT_TRUE(cache.has_state_changed());
    // Loading replaces the content, so a change marked on the old content no longer counts.
    cache.deserialize("{}");
    EXPECT_FALSE(cache.has_state_changed());
}

}  // namespace
