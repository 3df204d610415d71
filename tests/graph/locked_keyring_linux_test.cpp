// The Linux protector and the protected cache file against a private Secret Service whose
// default keyring is locked, or missing, and whose every prompt is dismissed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "graph/data_protector.h"
#include "graph/protected_cache.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::graph;
using namespace sortwell::testing;

namespace {

const std::string PLAIN = R"({"RefreshToken": {"k": {"secret": "rt-very-secret"}}})";

// Builds the entry that the polling test both stores and expects back, so its comparison covers
// the credential type as well as the secret.
ojson rt(const std::string& secret) { return {{"credential_type", "RefreshToken"}, {"secret", secret}}; }

// A fatal assertion that fails in SetUp keeps the test body from running, so no test goes on
// against a keyring that was not locked.
class LockedKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(start_secret_service(), "") << "private Secret Service did not start";
        ASSERT_EQ(lock_default_keyring(), "");
    }
};

// Counts prompts to show that a refusal is remembered by the protector object: the first protect()
// raises one prompt, later calls on that object throw without another, and a new object prompts
// again.
TEST_F(LockedKeyring, AProtectorAsksOnceAndThenRefusesWithoutAsking)
{
    // prepare returns an empty string on success; any other text is shown by the failing
    // assertion.
    struct Row {
        const char* name;
        std::function<std::string()> prepare;
        const char* reason;
    };
    const Row rows[] = {
        {"locked keyring", lock_default_keyring, "the keyring is locked and was not unlocked"},
        {"no keyring yet", delete_default_keyring, "there is no keyring and none was made"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.prepare(), "");
        TempDir dir;
        auto protector = make_platform_data_protector(dir.path());
        // The protector reports itself available even while the keyring is locked or missing. A
        // caller therefore learns of the refusal from the exception protect() throws, not from
        // this check.
        ASSERT_TRUE(protector->available());
        // Taken after prepare, so prompts from the setup or an earlier row do not enter the counts
        // below.
        const int before = keyring_prompts();

        try {
            protector->protect(PLAIN);
            // Without this line a protect() that returned normally would leave the try block
            // unnoticed.
            ADD_FAILURE() << "sealed although the keyring refused";
        } catch (const ProtectionRefused& e) {
            EXPECT_EQ(std::string(e.what()), row.reason);
        }
        EXPECT_EQ(keyring_prompts(), before + 1);
        for (int i = 0; i < 3; ++i) EXPECT_THROW(protector->protect(PLAIN), ProtectionRefused);
        EXPECT_EQ(keyring_prompts(), before + 1) << "the user is asked once";

        // A protector of another run asks again.
        EXPECT_THROW(make_platform_data_protector(dir.path())->protect(PLAIN), ProtectionRefused);
        // The same directory is used again, so the extra prompt shows that the refusal was not
        // carried over through files in it.
        EXPECT_EQ(keyring_prompts(), before + 2);
    }
}

// One CacheRun spans all five polls and carries both the unsaved tokens and the fact that saving
// failed. A second CacheRun then stands for a restart.
TEST_F(LockedKeyring, ManySavesOfOneRunAskOnceKeepTheTokensInMemoryAndWriteNothing)
{
    TempDir dir;
    const auto path = dir / "token_cache.json";
    const int before = keyring_prompts();

    // Each poll of the engine loads the cache, renews a token and saves it.
    protected_cache::CacheRun run;
    ::testing::internal::CaptureStderr();
    // Poll 1 has nothing earlier to compare. Poll 2 must load rt-1, poll 3 rt-2, and so on up to
    // rt-4 at poll 5; as no file is ever written, these values can only have come through run.
    for (int poll = 1; poll <= 5; ++poll) {
        TokenCache cache = protected_cache::load(path, run);
        if (poll > 1) {
            EXPECT_EQ(cache.state()["RefreshToken"]["k"], rt("rt-" + std::to_string(poll - 1)));
        }
        cache.put("RefreshToken", "k", rt("rt-" + std::to_string(poll)));
        protected_cache::save(path, cache, run);
    }
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(keyring_prompts(), before + 1);
    // The expression must match the whole captured text, and its middle part cannot cross a line
    // break, so five failed saves may print just one line.
    EXPECT_THAT(console, ::testing::MatchesRegex("Token cache could not be saved: [^\n]+\\. "
                                                 "Its tokens are kept in memory until the next start\\.\n"));
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing written, least of all plain text";

    // The next start tries again.
    protected_cache::CacheRun next;
    ::testing::internal::CaptureStderr();
    // With a new CacheRun the failure is no longer remembered, so this save prompts once more,
    // making before + 2, and prints its message again.
    TokenCache cache = protected_cache::load(path, next);
    cache.put("RefreshToken", "k", rt("rt-next"));
    protected_cache::save(path, cache, next);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::StartsWith("Token cache could not be saved: "));
    EXPECT_EQ(keyring_prompts(), before + 2);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
