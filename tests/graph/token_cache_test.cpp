// The token cache object: the shared format's keys and text, the change flag, and keeping what
// other libraries wrote.
#include <gtest/gtest.h>

#include "graph/token_cache.h"

using namespace sortwell;
using namespace sortwell::graph;

namespace {

TEST(TokenCacheFormat, EntryKeysAreFormedLikeTheOtherLibraries)
{
    struct Row {
        const char* name;
        std::string key;
        std::string expected;
    };
    const Row rows[] = {
        {"access token", access_token_key("Uid.Utid", "login.microsoftonline.com", "Client", "Tenant", "Mail.Read User.Read"),
         "uid.utid-login.microsoftonline.com-accesstoken-client-tenant-mail.read user.read"},
        {"refresh token", refresh_token_key("uid.utid", "login.microsoftonline.com", "client"),
         "uid.utid-login.microsoftonline.com-refreshtoken-client--"},
        {"id token", id_token_key("uid.utid", "login.microsoftonline.com", "client", "tenant"),
         "uid.utid-login.microsoftonline.com-idtoken-client-tenant-"},
        {"account", account_key("uid.utid", "login.microsoftonline.com", "Tenant"), "uid.utid-login.microsoftonline.com-tenant"},
        {"app metadata", app_metadata_key("login.microsoftonline.com", "client"), "appmetadata-login.microsoftonline.com-client"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.key, row.expected);
    }
    EXPECT_EQ(time_text(1700000000), "1700000000");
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
    ASSERT_EQ(cache.accounts().size(), 1u);
    EXPECT_EQ(cache.accounts()[0]["name"], "Zoë");
}

TEST(TokenCacheFormat, TextThatIsNoCacheIsRefusedAndTheOldContentStays)
{
    TokenCache cache;
    cache.deserialize(R"({"RefreshToken": {"k": {"secret": "rt"}}})");
    const std::string deep = R"({"RefreshToken": {}, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& bad :
         {std::string("[]"), std::string(R"({"RefreshToken": []})"), std::string(R"({"RefreshToken": {"k": 1}})"),
          std::string(R"({"RefreshToken": )"), deep}) {
        SCOPED_TRACE(bad);
        try {
            cache.deserialize(bad);
            ADD_FAILURE() << "accepted";
        } catch (const TokenCacheError& e) {
            // Never quotes the text: it holds secrets.
            EXPECT_EQ(std::string(e.what()).find("RefreshToken"), std::string::npos);
        }
        EXPECT_EQ(cache.state()["RefreshToken"]["k"]["secret"], "rt");
    }
    cache.deserialize("");
    EXPECT_EQ(cache.state(), ojson::object());
}

TEST(TokenCacheFormat, ChangeFlagFollowsRealChanges)
{
    TokenCache cache;
    cache.deserialize(R"({"RefreshToken": {"k": {"secret": "rt", "home_account_id": "h", "extra": 1}}})");
    auto home_h = [](const ojson& e) { return e.value("home_account_id", "") == "h"; };

    cache.upsert("RefreshToken", home_h, "new-key", {{"secret", "rt"}});
    EXPECT_FALSE(cache.has_state_changed()) << "same value is no change";

    cache.upsert("RefreshToken", home_h, "new-key", {{"secret", "rt-2"}});
    EXPECT_TRUE(cache.has_state_changed());
    // Updated in place: same key, other members kept.
    EXPECT_EQ(cache.state()["RefreshToken"],
              ojson::parse(R"({"k": {"secret": "rt-2", "home_account_id": "h", "extra": 1}})"));
    cache.serialize();
    EXPECT_FALSE(cache.has_state_changed());

    cache.upsert("RefreshToken", [](const ojson&) { return false; }, "new-key", {{"secret", "rt-3"}});
    EXPECT_TRUE(cache.has_state_changed());
    EXPECT_EQ(cache.state()["RefreshToken"]["new-key"]["secret"], "rt-3");
    cache.serialize();

    cache.put("IdToken", "i", {{"secret", "id"}});
    EXPECT_TRUE(cache.has_state_changed());
    cache.serialize();
    cache.put("IdToken", "i", {{"secret", "id"}});
    EXPECT_FALSE(cache.has_state_changed());

    EXPECT_EQ(cache.remove("IdToken", [](const ojson& e) { return e.value("secret", "") == "other"; }), 0u);
    EXPECT_FALSE(cache.has_state_changed());
    EXPECT_EQ(cache.remove("RefreshToken", [](const ojson&) { return true; }), 2u);
    EXPECT_TRUE(cache.has_state_changed());
    EXPECT_EQ(cache.state()["RefreshToken"], ojson::object());

    cache.mark_changed();
    EXPECT_TRUE(cache.has_state_changed());
    cache.deserialize("{}");
    EXPECT_FALSE(cache.has_state_changed());
}

}  // namespace
