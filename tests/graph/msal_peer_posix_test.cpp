// The token cache shared with Microsoft's MSAL for Python as a peer: each reads what the other
// wrote, refreshes it, and both write the same keys and members for the same sign-in. MSAL runs
// in a child process (tests/support/msal_peer.py) against the identity stand-in on 127.0.0.1.
// The file is the plain JSON form, as on a session without a protection service: an encrypted
// file is this program's alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <unistd.h>

#include "graph/data_protector.h"
#include "graph/graph_auth.h"
#include "graph/sign_in_client.h"
#include "support/child_process.h"
#include "support/fake_identity.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::graph;
using namespace sortwell::testing;

namespace {

const std::string HOME_ID = std::string("uid-1.") + TEST_TENANT;
const std::string GRAPH_DEFAULT = "https://graph.microsoft.com/.default";
// Members that hold the time of writing; the two writers run a moment apart.
const std::set<std::string> TIME_MEMBERS = {"cached_at", "expires_on", "extended_expires_on", "last_modification_time"};

// Reporting false from available() is what selects the plain JSON file that MSAL can read. The
// other two methods throw, so data that went through the protector by mistake could not end up in
// a readable cache file.
class NoProtectionService final : public DataProtector {
public:
    bool available() override { return false; }
    std::string protect(std::string_view) override { throw ProtectionError("no protection service"); }
    std::string unprotect(std::string_view) override { throw ProtectionError("no protection service"); }
};

const std::filesystem::path PEER_SCRIPT = std::filesystem::path(SORTWELL_SOURCE_DIR) / "tests/support/msal_peer.py";

// The interpreter that has MSAL: Debian's own first (python3-msal is installed for it), then any
// other python3 on the PATH. Empty when none has it.
const std::filesystem::path& msal_python()
{
    // The search runs once per process, on first use, because each probe starts an interpreter and
    // may take up to 60 seconds.
    static const std::filesystem::path found = [] {
        std::vector<std::filesystem::path> candidates{"/usr/bin/python3"};
        const char* path = std::getenv("PATH");
        std::string_view rest = path ? path : "";
        // Splits PATH at the colons: "/opt/bin:/usr/bin" gives /opt/bin/python3, then
        // /usr/bin/python3. An empty element in the middle gives the relative path "python3", that
        // is the current folder, as a shell would read it.
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            candidates.push_back(std::filesystem::path(rest.substr(0, colon)) / "python3");
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        // The cheap access() test comes first, so the script is started only for files that exist
        // and can be run. Exit code 0 of "check" decides.
        for (const auto& python : candidates)
            if (::access(python.c_str(), X_OK) == 0
                && run_program(python, {PEER_SCRIPT.string(), "check"}, std::chrono::seconds(60)).exit_code == 0)
                return python;
        // The empty path tells SetUp to skip the tests.
        return std::filesystem::path();
    }();
    return found;
}

// The order of the members matters. The folder and the identity server have to exist before the
// environment variables that name them are set, and because members are destroyed in reverse, the
// variables are restored before the folder and the server go away.
class MsalPeer : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data_dir{"SORTWELL_DATA_DIR", dir.path().string()};
    FakeIdentity idp;
    ScopedEnv authority{"SORTWELL_AUTHORITY_HOST", idp.host()};
    // Replaces the waiting between polls during sign-in, so the tests don't spend real time on it.
    ScopedSignInSleep no_wait{[](double) {}};
    ScopedDataProtectorFactory protector{[](const std::filesystem::path&) { return std::make_unique<NoProtectionService>(); }};

    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running.
        if (msal_python().empty()) GTEST_SKIP() << "python3-msal is not installed (scripts/install-deps.sh installs it)";
        // The engine takes client and tenant from this file. They have to equal what msal() passes
        // to the script, or the two would write different cache keys.
        write_file(dir / "config.json",
                   ojson({{"azure", {{"client_id", TEST_CLIENT}, {"tenant_id", TEST_TENANT}}}}).dump());
    }

    std::filesystem::path cache_file() const { return dir / "token_cache.json"; }
    ojson file_state(const std::filesystem::path& file) const { return ojson::parse(read_file(file)); }

    // Runs MSAL's `command` on `cache`; its RESULT record.
    ojson msal(const std::string& command, const std::filesystem::path& cache)
    {
        // Standard output and errors may hold more than the result, so the record is searched for
        // below by its marker.
        const ProcessResult run = run_program(
            msal_python(), {PEER_SCRIPT.string(), cache.string(), idp.https_authority(), TEST_CLIENT, command, GRAPH_DEFAULT},
            std::chrono::seconds(120));
        // Not fatal, because ASSERT can be used only in functions that return void; the missing
        // record is handled below.
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // The last marker counts, so earlier output can't be taken for the result.
        const auto at = run.output.rfind("RESULT ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "no result: " << run.output;
            return ojson::object();
        }
        const auto end = run.output.find('\n', at);
        // 7 is the length of the marker with its blank. For "RESULT {}" and a line break, the
        // marker is at 0 and the break at 9, so 9 - 0 - 7 = 2 characters are parsed. Without a
        // break the rest of the output is taken.
        return ojson::parse(run.output.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
    }

    // The refresh tokens in the order in which they were sent since the last clear_requests().
    // Token requests of other grant types, such as those of a sign-in, are left out.
    std::vector<std::string> refresh_tokens_sent() const
    {
        std::vector<std::string> out;
        for (const auto& r : idp.token_requests()) {
            auto fields = form_fields(r);
            if (fields["grant_type"] == "refresh_token") out.push_back(fields["refresh_token"]);
        }
        return out;
    }
};

// Keeps the order of the file, so comparing two results also compares the order of the members.
// key_set below is for comparisons where order doesn't matter.
std::vector<std::string> keys_of(const ojson& entries)
{
    std::vector<std::string> out;
    for (const auto& [key, _] : entries.items()) out.push_back(key);
    return out;
}

std::set<std::string> key_set(const ojson& entries)
{
    const auto keys = keys_of(entries);
    return {keys.begin(), keys.end()};
}

TEST_F(MsalPeer, CacheWrittenByMsalServesTheEngineWithoutASignIn)
{
    struct Row {
        const char* name;
        long expires_in;  // of the access token MSAL obtained
        bool engine_refreshes;
    };
    // With 3600 seconds left the token is used as it is; with 60 left it counts as expired and has
    // to be renewed.
    for (const Row row : {Row{"valid access token", 3600, false}, Row{"access token about to expire", 60, true}}) {
        SCOPED_TRACE(row.name);
        // Without this, the second row would start from the cache of the first.
        std::filesystem::remove(cache_file());
        idp.server().clear_requests();
        idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-msal", .refresh_token = "rt-msal", .expires_in = row.expires_in}));
        ASSERT_EQ(msal("sign-in", cache_file())["access_token"], "at-msal");
        // Read before the engine runs, as the state that its changes are compared with.
        const ojson written = file_state(cache_file());
        ASSERT_EQ(written["RefreshToken"].size(), 1u) << written.dump(2);
        const std::string rt_key = written["RefreshToken"].begin().key();

        // The requests of MSAL's own sign-in are dropped, so the checks below see only those of
        // the engine.
        idp.server().clear_requests();
        if (row.engine_refreshes)
            idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-engine", .refresh_token = "rt-engine"}));
        EXPECT_EQ(graph::auth::get_access_token(), row.engine_refreshes ? "at-engine" : "at-msal");
        // No device code was asked for, so the user did not have to sign in again.
        EXPECT_TRUE(idp.device_code_requests().empty());
        if (!row.engine_refreshes) {
            // A valid token is served from the file without any request at all.
            EXPECT_EQ(idp.server().request_count(), 0u);
            continue;
        }
        EXPECT_EQ(refresh_tokens_sent(), std::vector<std::string>{"rt-msal"});
        // The engine renewed MSAL's entry in place: same key, same members, the new secret.
        const ojson after = file_state(cache_file());
        // A second key would mean that the engine had added its own entry beside MSAL's, leaving
        // the old token behind.
        ASSERT_EQ(keys_of(after["RefreshToken"]), std::vector<std::string>{rt_key});
        ojson rt = after["RefreshToken"][rt_key];
        EXPECT_EQ(rt["secret"], "rt-engine");
        // Equal is allowed, because both writes may fall into the same second. The times are
        // stored as decimal text and have to be converted before they are compared.
        EXPECT_GE(std::stoll(rt["last_modification_time"].get<std::string>()),
                  std::stoll(written["RefreshToken"][rt_key]["last_modification_time"].get<std::string>()));
        EXPECT_EQ(keys_of(rt), keys_of(written["RefreshToken"][rt_key]));
        EXPECT_EQ(after["Account"], written["Account"]);
    }
}

TEST_F(MsalPeer, EngineWritesWhatMsalWritesAndMsalRefreshesItInPlace)
{
    // The same sign-in answered to both.
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-1", .refresh_token = "rt-1"}));
    ASSERT_EQ(graph::auth::get_access_token(), "at-1");
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-1", .refresh_token = "rt-1"}));
    // MSAL gets a file of its own here, so that it signs in afresh and the two results can be laid
    // side by side.
    const std::filesystem::path msal_file = dir / "msal_cache.json";
    ASSERT_EQ(msal("sign-in", msal_file)["access_token"], "at-1");

    const ojson engine_state = file_state(cache_file());
    const ojson msal_state = file_state(msal_file);
    // Compared as sets in both directions: a kind that only one of them writes fails here, in
    // whichever file it is.
    EXPECT_EQ(key_set(engine_state), key_set(msal_state));
    for (const auto& [kind, entries] : msal_state.items()) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(engine_state.contains(kind));
        const ojson& mine = engine_state[kind];
        EXPECT_EQ(key_set(mine), key_set(entries));
        for (const auto& [key, theirs] : entries.items()) {
            SCOPED_TRACE(key);
            // The missing key was already reported by the comparison of the key sets, and reading
            // it from a const object is not allowed.
            if (!mine.contains(key)) continue;
            EXPECT_EQ(key_set(mine[key]), key_set(theirs));
            for (const auto& [name, value] : mine[key].items()) {
                // Times are left out of the value comparison only; that the members exist was
                // checked just above.
                if (!TIME_MEMBERS.count(name)) {
                    // A member that MSAL lacks is compared as null, so the difference is reported
                    // by name.
                    EXPECT_EQ(value, theirs.value(name, ojson())) << name;
                }
            }
        }
    }

    // MSAL finds the engine's account and refreshes its refresh token where the engine put it.
    const std::string rt_key = engine_state["RefreshToken"].begin().key();
    idp.server().clear_requests();
    // The token lasts only 60 seconds, so that the engine has to refresh in the last part of this
    // test. The refresh token goes from rt-1 to rt-msal-2 to rt-3, under the same key throughout.
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-msal-2", .refresh_token = "rt-msal-2", .expires_in = 60}));
    const ojson refreshed = msal("refresh", cache_file());
    // MSAL lists exactly the one account, so it can read the account entry that the engine wrote.
    EXPECT_EQ(refreshed["accounts"], ojson::array({HOME_ID}));
    EXPECT_EQ(refreshed["access_token"], "at-msal-2");
    EXPECT_EQ(refresh_tokens_sent(), std::vector<std::string>{"rt-1"});
    const ojson after_msal = file_state(cache_file());
    ASSERT_EQ(keys_of(after_msal["RefreshToken"]), std::vector<std::string>{rt_key}) << after_msal.dump(2);
    EXPECT_EQ(after_msal["RefreshToken"][rt_key]["secret"], "rt-msal-2");

    // The engine then refreshes with what MSAL stored (its access token is about to expire).
    idp.server().clear_requests();
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-3", .refresh_token = "rt-3"}));
    EXPECT_EQ(graph::auth::get_access_token(), "at-3");
    EXPECT_EQ(refresh_tokens_sent(), std::vector<std::string>{"rt-msal-2"});
    const ojson after_engine = file_state(cache_file());
    ASSERT_EQ(keys_of(after_engine["RefreshToken"]), std::vector<std::string>{rt_key});
    EXPECT_EQ(after_engine["RefreshToken"][rt_key]["secret"], "rt-3");
}

TEST_F(MsalPeer, BothUseTheNewestOfSeveralRefreshTokens)
{
    auto rt = [](const std::string& secret, const std::string& target, const std::string& modified) {
        return ojson{{"credential_type", "RefreshToken"}, {"secret", secret}, {"home_account_id", HOME_ID},
                     {"environment", "127.0.0.1"}, {"client_id", TEST_CLIENT}, {"target", target},
                     {"last_modification_time", modified}};
    };
    // Refresh token keys are in lower case and end with the scopes. The two dashes enclose the
    // realm, which is left empty for refresh tokens.
    const std::string prefix = HOME_ID + "-127.0.0.1-refreshtoken-" + std::string(TEST_CLIENT) + "--";
    // There is no access token in this state, so both have to refresh. The newest entry,
    // 1650000000, stands between 1600000000 and 1620000000, so taking the first or the last entry
    // would send the wrong token.
    const ojson state = {
        {"Account",
         {{HOME_ID + "-127.0.0.1-" + TEST_TENANT,
           {{"home_account_id", HOME_ID}, {"environment", "127.0.0.1"}, {"realm", TEST_TENANT},
            {"local_account_id", "uid-1"}, {"username", "office@contoso.example"}, {"authority_type", "MSSTS"}}}}},
        {"RefreshToken",
         {{prefix + "mail.read", rt("rt-old", "Mail.Read", "1600000000")},
          {prefix + "user.read", rt("rt-newest", "User.Read", "1650000000")},
          {prefix + "mail.send", rt("rt-middle", "Mail.Send", "1620000000")}}},
        {"AppMetadata", {{"appmetadata-127.0.0.1-" + std::string(TEST_CLIENT), {{"client_id", TEST_CLIENT}, {"environment", "127.0.0.1"}}}}},
    };

    write_file(cache_file(), state.dump());
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-msal", .refresh_token = "rt-msal"}));
    EXPECT_EQ(msal("refresh", cache_file())["access_token"], "at-msal");
    EXPECT_EQ(refresh_tokens_sent(), std::vector<std::string>{"rt-newest"});

    // MSAL's run changed the file, so the engine is given the same starting state again.
    write_file(cache_file(), state.dump());
    idp.server().clear_requests();
    idp.queue_token_answer(FakeIdentity::tokens({.access_token = "at-engine", .refresh_token = "rt-engine"}));
    EXPECT_EQ(graph::auth::get_access_token(), "at-engine");
    EXPECT_EQ(refresh_tokens_sent(), std::vector<std::string>{"rt-newest"});
    // Only the used entry changed, and it kept its key.
    ojson after = file_state(cache_file());
    EXPECT_EQ(after["RefreshToken"][prefix + "user.read"]["secret"], "rt-engine");
    EXPECT_EQ(after["RefreshToken"][prefix + "mail.read"], state["RefreshToken"][prefix + "mail.read"]);
    EXPECT_EQ(after["RefreshToken"][prefix + "mail.send"], state["RefreshToken"][prefix + "mail.send"]);
    // No fourth entry was added for the renewed token.
    EXPECT_EQ(after["RefreshToken"].size(), 3u);
}

}  // namespace
