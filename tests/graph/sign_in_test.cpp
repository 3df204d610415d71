// Sign-in against a local stand-in for the identity platform: silent acquisition, the
// device-code flow, the runtime status it publishes, and the failures it reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/paths.h"
#include "core/platform.h"
#include "graph/data_protector.h"
#include "graph/graph_auth.h"
#include "graph/protected_cache.h"
#include "graph/runtime_status.h"
#include "graph/sign_in_client.h"
#include "support/fake_identity.h"
#include "support/pass_through_protector.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::graph;
using namespace sortwell::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The base for the times the sign-in tests expect. The fixed clock starts here, so two polls five
// seconds apart end at 1700000010, and a token then good for 3600 seconds expires at 1700003610.
constexpr double T0 = 1'700'000'000;
// The home account id of the user in the prepared cache. The first test also expects it for the
// account it signs in, so cached entries and fresh answers describe the same user.
const std::string HOME_ID = std::string("uid-1.") + TEST_TENANT;
// The scope text expected on the wire for the default scopes, the same in the device-code request
// and in the refresh grant.
const std::string GRAPH_DEFAULT_REQUEST = "https://graph.microsoft.com/.default offline_access openid profile";

// A cache as another library writes it: its own key spellings, members and kinds this
// program does not know, times as decimal text.
ojson signed_in_cache(std::int64_t access_token_seconds_left, const std::string& at_secret = "at-cached")
{
    // The same environment value that the program writes in its own entries, as the first test
    // shows. Entries are matched on it along with the client and account members.
    const std::string env = "127.0.0.1";
    // The keys are deliberately not ones this program would form: the account key starts with
    // "UID-1." although home_account_id is in lower case, and the token keys are free text. The
    // tests that use this cache therefore pass only if entries are found by their members and not
    // by a computed key.
    return {
        {"Account",
         {{"UID-1." + std::string(TEST_TENANT) + "-127.0.0.1-" + TEST_TENANT,
           {{"home_account_id", HOME_ID}, {"environment", env}, {"realm", TEST_TENANT},
            {"local_account_id", "uid-1"}, {"username", "office@contoso.example"}, {"authority_type", "MSSTS"},
            {"account_source", "urn:ietf:params:oauth:grant-type:device_code"}}}}},
        {"RefreshToken",
         {{"rt-key-as-the-other-library-writes-it",
           {{"credential_type", "RefreshToken"}, {"secret", "rt-cached"}, {"home_account_id", HOME_ID},
            {"environment", env}, {"client_id", TEST_CLIENT}, {"last_modification_time", "1699999000"},
            {"member_of_a_newer_library", "kept"}}}}},
        {"AccessToken",
         {{"at-key-as-the-other-library-writes-it",
           {{"credential_type", "AccessToken"}, {"secret", at_secret}, {"home_account_id", HOME_ID},
            {"environment", env}, {"client_id", TEST_CLIENT}, {"realm", TEST_TENANT},
            {"target", "Mail.ReadWrite Mail.Send User.Read profile openid email"}, {"token_type", "Bearer"},
            {"cached_at", "1699999000"},
            {"expires_on", std::to_string(static_cast<std::int64_t>(T0) + access_token_seconds_left)},
            {"extended_expires_on", std::to_string(static_cast<std::int64_t>(T0) + access_token_seconds_left)}}}}},
        {"AppMetadata", {{"appmetadata-127.0.0.1-" + std::string(TEST_CLIENT), {{"client_id", TEST_CLIENT}, {"environment", env}}}}},
        {"FutureKind", {{"x", {{"kept", true}}}}},
    };
}

// Members are built in the order declared and destroyed in reverse, and the fixture relies on it:
// the environment guards take their values from the directory and the fake service, and the sleep
// callback uses the clock, the list of sleeps and the hook. Keep each guard below what it uses.
class SignIn : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data_dir{"SORTWELL_DATA_DIR", dir.path().string()};
    FakeIdentity idp;
    ScopedEnv authority{"SORTWELL_AUTHORITY_HOST", idp.host()};
    // Time stands still until something calls advance, which here only the replaced sleep does. A
    // test that never waits therefore sees T0 in each timestamp it checks.
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(T0, local_from_unix(T0));
    ScopedClock scoped_clock{clock};
    std::vector<double> sleeps;
    std::function<void()> on_sleep;
    // Stands in for the wait between polls. The hook runs before the clock advances, so a status
    // read from it belongs to the start of the wait, while the code that slept finds the clock
    // moved by the full interval and meets its deadlines without real delay.
    ScopedSignInSleep sleep{[this](double s) {
        sleeps.push_back(s);
        if (on_sleep) on_sleep();
        clock->advance(s);
    }};
    // Data passes through unchanged, which is what lets write_cache put plain JSON behind the
    // marker and have the program load it.
    ScopedDataProtectorFactory protector{[](const std::filesystem::path&) { return std::make_unique<PassThroughProtector>(); }};

    // The blanks around the client id are intended: the requests are expected to carry the bare
    // id, so each sign-in through this configuration also checks that the value is trimmed.
    void SetUp() override { write_config({{"client_id", std::string(" ") + TEST_CLIENT + " "}, {"tenant_id", TEST_TENANT}}); }

    void write_config(const ojson& azure) { write_file(dir / "config.json", ojson({{"azure", azure}}).dump()); }
    // The marker has to come first, as it does in a cache file that the program protects; the JSON
    // follows directly after it.
    void write_cache(const ojson& state) { write_file(dir / "token_cache.json", std::string(protected_cache::MAGIC) + state.dump()); }
    // Reads through the program's own loader, so assertions see what a later sign-in would find
    // and not the raw file.
    ojson cache_state() { return graph::auth::load_cache().state(); }
    // Needs the file to exist and to hold valid JSON, because parse throws otherwise. Use
    // status_written to test for absence.
    ojson status() { return ojson::parse(read_file(dir / "runtime_status.json")); }
    bool status_written() { return std::filesystem::exists(dir / "runtime_status.json"); }

    // get_access_token with the console captured; a failure is kept as its message.
    struct Outcome {
        std::string token;
        std::string error;
        std::string out;
        std::string err;
    };
    static Outcome sign_in()
    {
        // Both captures must be ended on every path, since GoogleTest allows only one active
        // capture per stream. That is why the failure is caught between start and end and kept as
        // text. When the call throws, the token stays empty; when it returns, the error does.
        Outcome o;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        try {
            o.token = graph::auth::get_access_token();
        } catch (const std::exception& e) {
            o.error = e.what();
        }
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        return o;
    }
};

TEST_F(SignIn, EmptyCacheSignsInWithADeviceCodeAndPublishesIt)
{
    // The fake service hands out token answers in the order queued, so the first poll is told to
    // wait and the second gets the tokens.
    idp.queue_token_answer(FakeIdentity::oauth_error("authorization_pending", "Waiting for the user."));
    idp.queue_token_answer(FakeIdentity::tokens());
    ojson while_waiting;
    on_sleep = [&] {
        // Keeps only the status seen in the first wait. This shows that the code is published
        // before any poll has been answered, which the user needs in order to act on it.
        if (while_waiting.is_null()) while_waiting = status();
    };

    const Outcome first = sign_in();
    const std::string& out = first.out;
    const std::string& err = first.err;

    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.token, "at-1");
    EXPECT_EQ(out, "\nLOGIN REQUIRED\nGo to: https://microsoft.com/devicelogin\nEnter code: ABCD-EFGH\n\nAuth success\n\n");
    EXPECT_EQ(err, "");
    // The time is still T0, because the hook that read this status runs before the clock is
    // advanced.
    EXPECT_EQ(while_waiting, ojson::parse(R"({"auth_required": true, "auth_url": "https://microsoft.com/devicelogin",
        "auth_code": "ABCD-EFGH", "auth_message": "Microsoft sign-in required", "engine_state": "auth_required",
        "engine_note": "Microsoft sign-in required", "updated_ts": 1700000000})"));
    // Success clears the link, the code and the message, so no stale code stays on display. Two
    // waits of five seconds give 1700000010.
    EXPECT_EQ(status(), ojson::parse(R"({"auth_required": false, "auth_url": "", "auth_code": "", "auth_message": "",
        "engine_state": "running", "engine_note": "Authenticated", "updated_ts": 1700000010})"));
    // Two waits for two answers: a wait comes before each poll, including the first.
    EXPECT_EQ(sleeps, (std::vector<double>{5, 5}));

    // The requests: one device code for Graph's ".default", then polls with the device code.
    ASSERT_EQ(idp.device_code_requests().size(), 1u);
    auto start = form_fields(idp.device_code_requests()[0]);
    EXPECT_EQ(start["client_id"], TEST_CLIENT);
    EXPECT_EQ(start["scope"], GRAPH_DEFAULT_REQUEST);
    ASSERT_EQ(idp.token_requests().size(), 2u);
    // The second request is the poll that succeeded; it repeats the same device code as the first.
    auto poll = form_fields(idp.token_requests()[1]);
    EXPECT_EQ(poll["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(poll["device_code"], "device-code-secret-1");
    EXPECT_EQ(poll["client_id"], TEST_CLIENT);
    EXPECT_EQ(poll["client_info"], "1");
    EXPECT_EQ(idp.token_requests()[1].header("Content-Type"), "application/x-www-form-urlencoded");

    // What the cache holds, in the shared format, with the account's home id from client info.
    ojson cache = cache_state();
    const std::string env = "127.0.0.1";
    // In the key the scopes are in lower case, while the "target" member of the entry keeps the
    // spelling of the answer. Other libraries sharing the cache must arrive at the same key, so
    // the two must not be mixed up.
    const std::string at_key = HOME_ID + "-" + env + "-accesstoken-" + TEST_CLIENT + "-" + TEST_TENANT + "-mail.readwrite user.read";
    ASSERT_TRUE(cache["AccessToken"].contains(at_key)) << cache.dump(2);
    // The whole entry is compared, so an extra or missing member fails. Times are decimal text:
    // obtained at 1700000010, plus 3600 seconds of life, gives 1700003610.
    EXPECT_EQ(cache["AccessToken"][at_key],
              ojson::parse(R"({"credential_type": "AccessToken", "secret": "at-1", "home_account_id": ")" + HOME_ID
                           + R"(", "environment": "127.0.0.1", "client_id": ")" + TEST_CLIENT
                           + R"(", "target": "Mail.ReadWrite User.Read", "realm": ")" + TEST_TENANT
                           + R"(", "token_type": "Bearer", "cached_at": "1700000010", "expires_on": "1700003610",
                              "extended_expires_on": "1700003610"})"));
    // The refresh token's key ends with its scopes, and it says when it was obtained.
    EXPECT_EQ(cache["RefreshToken"],
              ojson::parse(R"({")" + HOME_ID + "-" + env + "-refreshtoken-" + TEST_CLIENT
                           + R"(--mail.readwrite user.read": {"credential_type": "RefreshToken", "secret": "rt-1",
                              "home_account_id": ")" + HOME_ID + R"(", "environment": "127.0.0.1", "client_id": ")"
                           + TEST_CLIENT + R"(", "target": "Mail.ReadWrite User.Read", "last_modification_time": "1700000010"}})"));
    EXPECT_EQ(cache["Account"],
              ojson::parse(R"({")" + HOME_ID + "-" + env + "-" + TEST_TENANT + R"(": {"home_account_id": ")" + HOME_ID
                           + R"(", "environment": "127.0.0.1", "realm": ")" + TEST_TENANT
                           + R"(", "local_account_id": "uid-1", "username": "office@contoso.example", "authority_type": "MSSTS"}})"));
    // The key ends in a dash because the place for scopes is there but empty for an id token.
    EXPECT_TRUE(cache["IdToken"].contains(HOME_ID + "-" + env + "-idtoken-" + TEST_CLIENT + "-" + TEST_TENANT + "-"));
    EXPECT_EQ(cache["AppMetadata"],
              ojson::parse(R"({"appmetadata-127.0.0.1-)" + std::string(TEST_CLIENT) + R"(": {"client_id": ")" + TEST_CLIENT
                           + R"(", "environment": "127.0.0.1"}})"));

    // No secret in the console or the status.
    for (const char* secret : {"at-1", "rt-1", "device-code-secret-1"}) {
        EXPECT_THAT(out + err, Not(HasSubstr(secret)));
        EXPECT_THAT(read_file(dir / "runtime_status.json"), Not(HasSubstr(secret)));
    }

    // The next poll is silent: the cached token, no request, no status write, no output.
    std::filesystem::remove(dir / "runtime_status.json");
    // The server still counts the requests of the first sign-in, so silence is shown by an
    // unchanged count and not by zero.
    const std::size_t requests = idp.server().request_count();
    const Outcome second = sign_in();
    EXPECT_EQ(second.token, "at-1") << second.error;
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_EQ(idp.server().request_count(), requests);
    EXPECT_FALSE(status_written());
}

TEST_F(SignIn, CachedAccessTokenServesDefaultScopeUntilFiveMinutesBeforeExpiry)
{
    struct Row {
        std::int64_t seconds_left;
        bool refreshed;
    };
    // The rows sit around the limit. With exactly 300 seconds left the cached token is still
    // served, with 299 it is refreshed, and a token that expired five seconds ago takes the same
    // path as one about to expire.
    for (const Row row : {Row{3600, false}, Row{301, false}, Row{300, false}, Row{299, true}, Row{-5, true}}) {
        SCOPED_TRACE(row.seconds_left);
        write_cache(signed_in_cache(row.seconds_left));
        // The request list outlives a row, and the count checked below must cover this row alone.
        idp.server().clear_requests();
        idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-new", .refresh_token = "rt-new"}));

        // The cached entry lists single permissions and not ".default", yet it has to satisfy the
        // default scopes; a literal comparison of scopes would refresh in every row.
        EXPECT_EQ(graph::auth::get_access_token(), row.refreshed ? "at-new" : "at-cached");
        EXPECT_EQ(idp.token_requests().size(), row.refreshed ? 1u : 0u);
        EXPECT_FALSE(status_written());
        if (!row.refreshed) {
            // Take back the unused answer.
            EXPECT_EQ(graph::auth::get_access_token(), "at-cached");
            // With an expired access token the next call must refresh, which uses up the answer
            // queued for this row. Otherwise it would stay in the queue for the next row. The
            // request count was checked before this, so the extra request does not disturb it.
            write_cache(signed_in_cache(-5));
            EXPECT_EQ(graph::auth::get_access_token(), "at-new");
        }
    }
}

TEST_F(SignIn, RefreshReplacesTheRefreshTokenAndKeepsWhatOtherLibrariesWrote)
{
    // A hundred seconds are left, so the token has not expired but is inside the five-minute
    // margin and is refreshed.
    write_cache(signed_in_cache(100));
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-2", .refresh_token = "rt-2"}));

    const Outcome o = sign_in();
    EXPECT_EQ(o.token, "at-2") << o.error;
    EXPECT_EQ(o.out + o.err, "");

    ASSERT_EQ(idp.token_requests().size(), 1u);
    auto grant = form_fields(idp.token_requests()[0]);
    EXPECT_EQ(grant["grant_type"], "refresh_token");
    EXPECT_EQ(grant["refresh_token"], "rt-cached");
    EXPECT_EQ(grant["scope"], GRAPH_DEFAULT_REQUEST);
    EXPECT_EQ(grant["client_id"], TEST_CLIENT);

    ojson cache = cache_state();
    // One refresh token, the new one, now under the key formed from its members (it has no
    // scopes), with the time it was obtained and the member this program does not know.
    ASSERT_EQ(cache["RefreshToken"].size(), 1u);
    // The two dashes at the end enclose the empty place for the realm and are followed by the
    // empty scopes. The free-text key is gone, as the size of one above shows.
    const ojson& rt = cache["RefreshToken"][HOME_ID + "-127.0.0.1-refreshtoken-" + TEST_CLIENT + "--"];
    EXPECT_EQ(rt["secret"], "rt-2");
    // No wait took place, so the clock still reads T0.
    EXPECT_EQ(rt["last_modification_time"], "1700000000");
    EXPECT_EQ(rt["member_of_a_newer_library"], "kept");
    // The stale access token for Graph gave way to the new one.
    ASSERT_EQ(cache["AccessToken"].size(), 1u);
    // The old entry had a free-text key, so the new token cannot simply have overwritten it; the
    // stale one has to be found by its members and removed. With one entry left, the first is the
    // new one.
    EXPECT_EQ(cache["AccessToken"].begin().value()["secret"], "at-2");
    EXPECT_EQ(cache["FutureKind"], ojson::parse(R"({"x": {"kept": true}})"));
    // The account key differs in case from the form this program writes, so an account written
    // again during the refresh would show up here as a second entry.
    EXPECT_EQ(cache["Account"].size(), 1u);
    EXPECT_EQ(cache["Account"].begin().value()["account_source"], "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_FALSE(status_written());
}

TEST_F(SignIn, NewestRefreshTokenOfTheAccountAndClientIsUsedAndKeptUnderItsKey)
{
    // Peers leave several refresh tokens; this one sits under the key form this program wrote
    // before (no scopes at its end).
    const std::string legacy_key = HOME_ID + "-127.0.0.1-refreshtoken-" + TEST_CLIENT + "--";
    // Builds one refresh token entry. A null time leaves the member out altogether, which differs
    // from storing null.
    auto rt = [](const std::string& secret, const ojson& modified, const std::string& home = HOME_ID,
                 const std::string& client = TEST_CLIENT) {
        ojson e = {{"credential_type", "RefreshToken"}, {"secret", secret}, {"home_account_id", home},
                   {"environment", "127.0.0.1"}, {"client_id", client}, {"target", "Mail.ReadWrite User.Read"}};
        if (!modified.is_null()) e["last_modification_time"] = modified;
        return e;
    };
    // Each entry would win if one rule were missing. Against the winner's 1699999500, "older" and
    // the numeric 1699999400 are earlier and one has no time at all; the other three carry the
    // later 1699999999 but belong to another client or account, or have an empty secret.
    const ojson others = {
        {"older", rt("rt-older", "1699990000")},
        {"no-time", rt("rt-no-time", nullptr)},
        {"time-as-number", rt("rt-number", 1699999400)},
        {"other-client", rt("rt-other-client", "1699999999", HOME_ID, "another-client")},
        {"other-account", rt("rt-other-account", "1699999999", std::string("uid-9.") + TEST_TENANT)},
        {"no-secret", rt("", "1699999999")},
    };
    ojson refresh_tokens = others;
    // The only entry that is both usable and newest, added last so that taking the first match
    // would not find it.
    refresh_tokens[legacy_key] = rt("rt-newest", "1699999500");
    TokenCache cache;
    cache.deserialize(ojson({{"RefreshToken", refresh_tokens}}).dump());
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-new", .refresh_token = "rt-new"}));

    PublicClientApplication app(TEST_CLIENT, authority_for_tenant(TEST_TENANT), cache);
    // The account is passed in with its home id alone, as the cache under test has no account
    // entry to take it from.
    auto result = app.acquire_token_silent(graph::auth::DEFAULT_SCOPES, {{"home_account_id", HOME_ID}});
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["access_token"], "at-new");
    ASSERT_EQ(idp.token_requests().size(), 1u);
    EXPECT_EQ(form_fields(idp.token_requests()[0])["refresh_token"], "rt-newest");

    // The used entry holds the new token under the key a peer forms from its members; the
    // others are as they were.
    ojson expected = others;
    // The same entry with the new secret and the time of the refresh, which is T0 because nothing
    // slept.
    ojson renewed = rt("rt-new", "1700000000");
    // The entry has scopes in its "target", so its key now ends with them in lower case. Comparing
    // the complete set below also proves that the old key is gone and the other six entries are
    // untouched.
    expected[HOME_ID + "-127.0.0.1-refreshtoken-" + TEST_CLIENT + "--mail.readwrite user.read"] = renewed;
    EXPECT_EQ(cache.state()["RefreshToken"], expected);
    // A refresh writes no account: one that a peer signed out stays signed out.
    EXPECT_FALSE(cache.state().contains("Account"));
    // The id token from the answer is stored even though no account is.
    EXPECT_EQ(cache.state()["IdToken"].size(), 1u);
}

TEST_F(SignIn, FirstListedAccountIsUsed)
{
    ojson state = signed_in_cache(3600, "at-first");
    ojson second = signed_in_cache(3600, "at-second");
    // Moves a copied entry to a second user. Only home_account_id changes, since that is what ties
    // an access token to its account.
    auto rename = [](ojson entry) {
        entry["home_account_id"] = std::string("uid-2.") + TEST_TENANT;
        return entry;
    };
    // The second account is added after the first. Both have tokens good for an hour, so which one
    // comes back depends on the account chosen and not on expiry.
    state["Account"]["second"] = rename(second["Account"].begin().value());
    state["AccessToken"]["second"] = rename(second["AccessToken"].begin().value());
    write_cache(state);
    EXPECT_EQ(graph::auth::get_access_token(), "at-first");
    EXPECT_EQ(idp.server().request_count(), 0u);
}

TEST_F(SignIn, FailedRefreshStartsADeviceFlowAndAFailedFlowLeavesTheCodeShown)
{
    // The expired access token forces a refresh, so the first queued answer goes to the refresh
    // grant and the second to the first device-code poll.
    write_cache(signed_in_cache(-5));
    idp.queue_token_answer(FakeIdentity::oauth_error("invalid_grant", "AADSTS70043: The refresh token has expired."));
    idp.queue_token_answer(FakeIdentity::oauth_error("authorization_declined", "The user declined."));

    const Outcome o = sign_in();
    EXPECT_EQ(o.token, "");
    // Windows users see a plain sentence; elsewhere the service's own answer is shown.
    EXPECT_EQ(o.error, current_platform() == Platform::Windows
                           ? "Microsoft sign-in failed. Please try again."
                           : R"(Auth failed: {"error":"authorization_declined","error_description":"The user declined."})");
    const std::string& out = o.out;
    EXPECT_THAT(out, HasSubstr("LOGIN REQUIRED"));
    EXPECT_THAT(out, Not(HasSubstr("Auth success")));
    // The last published status is the one that shows the code; the refusal does not overwrite it.
    ojson s = status();
    EXPECT_EQ(s["auth_required"], true);
    EXPECT_EQ(s["auth_code"], "ABCD-EFGH");
    EXPECT_EQ(s["engine_state"], "auth_required");
    // The cache keeps its refresh token: nothing was gained, nothing is lost.
    EXPECT_EQ(cache_state()["RefreshToken"].begin().value()["secret"], "rt-cached");
}

TEST_F(SignIn, DeviceFlowOutcomes)
{
    using R = FakeResponse;
    const R pending = FakeIdentity::oauth_error("authorization_pending", "Waiting.");
    const R slow = FakeIdentity::oauth_error("slow_down", "Slow down.");
    struct Row {
        const char* name;
        // The lifetime of the code in seconds, as the service announces it.
        long flow_seconds;
        std::vector<R> answers;
        std::vector<double> sleeps;
        const char* error;  // nullptr: success
    };
    // Every flow starts with an interval of five seconds. Each slow_down adds five to it for good,
    // hence 5, 10, 15. In "flow runs out" the polls fall at 5 and 10 seconds; the third wait ends
    // at 15, past the limit of 12, so the flow ends without another poll.
    const Row rows[] = {
        {"pending then success", 900, {pending, pending, FakeIdentity::tokens()}, {5, 5, 5}, nullptr},
        {"slow_down adds five seconds each time", 900, {slow, slow, FakeIdentity::tokens()}, {5, 10, 15}, nullptr},
        {"declined", 900, {pending, FakeIdentity::oauth_error("authorization_declined", "No.")}, {5, 5}, "authorization_declined"},
        {"expired at the service", 900, {FakeIdentity::oauth_error("expired_token", "Too late.")}, {5}, "expired_token"},
        {"bad code", 900, {FakeIdentity::oauth_error("bad_verification_code", "Bad.")}, {5}, "bad_verification_code"},
        {"other error ends it", 900, {FakeIdentity::oauth_error("invalid_client", "Unknown app.", 401)}, {5}, "invalid_client"},
        {"flow runs out", 12, {pending, pending, pending, pending}, {5, 5, 5}, "expired_token"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own service, because the row that runs out leaves answers unused that
        // would otherwise reach the next one. The guard below points the program at it for this
        // row only.
        FakeIdentity local;
        ScopedEnv host("SORTWELL_AUTHORITY_HOST", local.host());
        local.set_device_code_answer(FakeIdentity::device_code_answer("CODE-1", "device-secret", 5, row.flow_seconds));
        for (const auto& a : row.answers) local.queue_token_answer(a);
        sleeps.clear();

        // Declared before the application, which stores its results in this very object, so the
        // cache outlives its user.
        TokenCache cache;
        PublicClientApplication app(TEST_CLIENT, authority_for_tenant(TEST_TENANT), cache);
        ojson flow = app.initiate_device_flow({"User.Read", "Mail.Send"});
        EXPECT_EQ(flow["user_code"], "CODE-1");
        // Named scopes are sent in the order given, with the three sign-in scopes appended.
        EXPECT_EQ(form_fields(local.device_code_requests().at(0))["scope"], "User.Read Mail.Send offline_access openid profile");
        ojson result = app.acquire_token_by_device_flow(flow);

        EXPECT_EQ(sleeps, row.sleeps);
        if (row.error) {
            // Exactly "error" and "error_description" come back, so nothing else from the flow,
            // such as the device code, can slip into a message or log.
            EXPECT_EQ(result.size(), 2u) << result.dump();
            EXPECT_EQ(result["error"], row.error);
            EXPECT_TRUE(result["error_description"].is_string());
            // A failed flow must not mark the cache as changed.
            EXPECT_FALSE(cache.has_state_changed());
            EXPECT_THAT(result.dump(), Not(HasSubstr("device-secret")));
        } else {
            EXPECT_EQ(result["access_token"], "at-1");
            EXPECT_EQ(app.get_accounts().size(), 1u);
        }
        // One poll per queued answer, except when time runs out: four answers are queued there but
        // only two are fetched.
        const std::size_t polls = row.name == std::string("flow runs out") ? 2u : row.answers.size();
        EXPECT_EQ(local.token_requests().size(), polls);
    }
}

TEST_F(SignIn, AnswerThatIsNotJsonFailsWithoutQuotingIt)
{
    // The body holds text that looks like tokens, so an error message that quoted it would fail
    // the exact comparisons below. Only the HTTP status may be reported.
    FakeResponse html(502, "<html>rt-cached at-secret gateway</html>");
    html.content_type = "text/html";

    // During the silent refresh: the poll fails, and no device flow is started for it.
    write_cache(signed_in_cache(-5));
    idp.queue_token_answer(html);
    try {
        graph::auth::get_access_token();
        ADD_FAILURE() << "should fail";
    } catch (const SignInError& e) {
        EXPECT_STREQ(e.what(), "The Microsoft sign-in service gave an answer that is not JSON (HTTP 502)");
    }
    // Unlike a clear refusal such as invalid_grant, an unreadable answer says nothing about the
    // refresh token, so the user is not asked to sign in again.
    EXPECT_TRUE(idp.device_code_requests().empty());
    EXPECT_FALSE(status_written());

    // While polling for a device code.
    std::filesystem::remove(dir / "token_cache.json");
    idp.queue_token_answer(html);
    EXPECT_EQ(sign_in().error, "The Microsoft sign-in service gave an answer that is not JSON (HTTP 502)");
    // The code had been published before the poll failed, so the status still asks for sign-in.
    EXPECT_EQ(status()["engine_state"], "auth_required");
}

TEST_F(SignIn, ConfigurationProblems)
{
    struct Row {
        const char* name;
        std::optional<std::string> config;  // nullopt: no file
        std::string message;
    };
    const std::string client_msg = "Missing Azure client_id in app/config.json under azure.client_id";
    const std::string tenant_msg = "Missing Azure tenant_id in app/config.json under azure.tenant_id";
    // The client id is checked before the tenant: where both are missing, as in "azure empty", the
    // client message is expected. Null, absent and blank values count as missing alike, and a tab
    // is as blank as a space.
    const Row rows[] = {
        {"no config", std::nullopt, "Config not found: " + (dir / "config.json").string()},
        {"azure missing", R"({"shared_inbox": "x@y"})", client_msg},
        {"azure null", R"({"azure": null})", client_msg},
        {"azure empty", R"({"azure": {}})", client_msg},
        {"client id blank", R"({"azure": {"client_id": "   ", "tenant_id": "t"}})", client_msg},
        {"client id null", R"({"azure": {"client_id": null, "tenant_id": "t"}})", client_msg},
        {"tenant id blank", R"({"azure": {"client_id": "c", "tenant_id": " \t"}})", tenant_msg},
        {"tenant id missing", R"({"azure": {"client_id": "c"}})", tenant_msg},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the fixture's file and that of the previous row, so that "no config" really has
        // none. Removing a file that is not there is no error.
        std::filesystem::remove(dir / "config.json");
        if (row.config) write_file(dir / "config.json", *row.config);
        try {
            graph::auth::get_access_token();
            ADD_FAILURE() << "should fail";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), row.message);
        }
    }
    // JSON cut off in the middle, for the case where the file exists but cannot be parsed.
    write_file(dir / "config.json", "{\"azure\": ");
    try {
        graph::auth::get_access_token();
        ADD_FAILURE() << "should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Could not read config.json: "));
        // Some detail has to follow the prefix; its wording belongs to the JSON parser and is not
        // fixed here.
        EXPECT_GT(std::string(e.what()).size(), std::string("Could not read config.json: ").size());
    }
    // Configuration is checked before the network is used, so none of these cases reaches the
    // service.
    EXPECT_EQ(idp.server().request_count(), 0u);
}

TEST_F(SignIn, DeviceFlowThatCannotStartFails)
{
    // The cache is empty, so the device flow is tried at once. With no code to show, no status is
    // published either.
    idp.set_device_code_answer(FakeIdentity::oauth_error("invalid_scope", "Nope."));
    try {
        graph::auth::get_access_token();
        ADD_FAILURE() << "should fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create device flow");
    }
    EXPECT_FALSE(status_written());
}

TEST_F(SignIn, PollsInRealTime)
{
    // An empty function takes out the recording sleep, so this test waits for real. The fixed
    // clock then stands still, as only that sleep advanced it.
    set_sign_in_sleep({});
    idp.set_device_code_answer(FakeIdentity::device_code_answer("CODE-RT", "dc", 1, 60));
    idp.queue_token_answer(FakeIdentity::oauth_error("authorization_pending", "Waiting."));
    idp.queue_token_answer(FakeIdentity::tokens());
    TokenCache cache;
    PublicClientApplication app(TEST_CLIENT, authority_for_tenant(TEST_TENANT), cache);
    const auto started = std::chrono::steady_clock::now();
    ojson result = app.acquire_token_by_device_flow(app.initiate_device_flow(graph::auth::DEFAULT_SCOPES));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result["access_token"], "at-1");
    // Two polls, each after a wait of one second, take about two seconds; the bound allows 100
    // milliseconds for timer tolerance. There is no upper bound, so a slow machine does not fail
    // the test.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_TRUE(cache.has_state_changed());
}

TEST(RuntimeStatus, MergesIntoTheDocumentOnDisk)
{
    TempDir dir;
    const auto path = dir / "runtime_status.json";
    // The fraction shows that the stamp is cut to whole seconds and not rounded: 1700000000.75 is
    // written as 1700000000.
    auto clock = std::make_shared<FixedClock>(T0 + 0.75, local_from_unix(T0));
    ScopedClock scoped(clock);

    // Valid JSON but not an object, so there is nothing to merge into and the document starts
    // afresh.
    write_file(path, R"([1, 2])");
    write_runtime_status(path, {{"engine_state", "running"}});
    EXPECT_EQ(read_file(path), "{\n  \"engine_state\": \"running\",\n  \"updated_ts\": 1700000000\n}\n");

    write_file(path, R"({"started_ts": 5, "engine_note": "old", "last_error": "kept"})");
    // A known key is changed in its place, a new one goes to the end, and the rest is kept. Text
    // outside ASCII is written as an escape, and without the stamp no "updated_ts" appears.
    write_runtime_status(path, {{"engine_note", "Café"}, {"auth_required", false}}, StampUpdated::no);
    EXPECT_EQ(read_file(path),
              "{\n  \"started_ts\": 5,\n  \"engine_note\": \"Caf\\u00e9\",\n  \"last_error\": \"kept\",\n"
              "  \"auth_required\": false\n}\n");

    // Text that cannot be parsed is replaced like the array above; it must not make the write
    // fail.
    write_file(path, "{ half written");
    write_runtime_status(path, {{"engine_state", "error"}}, StampUpdated::no);
    EXPECT_EQ(ojson::parse(read_file(path)), ojson({{"engine_state", "error"}}));

    // A write that cannot happen is ignored.
    EXPECT_NO_THROW(write_runtime_status(dir / "missing" / "runtime_status.json", {{"a", 1}}));
}

TEST(RuntimeStatus, AReaderNeverMeetsItHalfWritten)
{
    TempDir dir;
    const auto path = dir / "runtime_status.json";
    // The file must exist before the reader starts. The long note is kept by every later merge, so
    // the document stays large and a partial write would be easier to catch.
    write_runtime_status(path, {{"engine_state", "starting"}, {"engine_note", std::string(4000, 'n')}});

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Needs no atomic: only the reader thread changes it, and the main thread looks at it after
    // the join.
    int unreadable = 0;
    std::thread reader([&] {
        while (!done.load()) {
            ++reads;
            // accept reports bad JSON by its return value and does not throw, so an unreadable
            // version is counted and the reading goes on.
            if (!ojson::accept(read_file(path))) ++unreadable;
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    // Starts only once the reader has begun its first read, so the writes overlap with reading.
    // Each one reads, merges and replaces the whole document.
    for (int i = 0; i < 300; ++i) write_runtime_status(path, {{"last_error", "poll " + std::to_string(i)}});
    done = true;
    reader.join();
    EXPECT_EQ(unreadable, 0) << "of " << reads.load() << " reads";
    // The loop ends with index 299, so the last write must be the one that remains.
    EXPECT_EQ(ojson::parse(read_file(path))["last_error"], "poll 299");
}

}  // namespace
