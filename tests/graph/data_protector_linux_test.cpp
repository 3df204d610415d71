// The Linux protector against a real Secret Service (a private gnome-keyring on a private bus).
#include <gtest/gtest.h>

#include "graph/data_protector.h"
#include "graph/protected_cache.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::graph;
using namespace sortwell::testing;

namespace {

// Starts the service before each test and offers a way to look into the keyring from outside the
// protector, so tests can see when a key appears.
class SecretServiceProtector : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No skipping: without a Secret Service this path would go untested.
        std::string problem = start_secret_service();
        ASSERT_EQ(problem, "") << "private Secret Service did not start";
    }

    // The keyring items of the key schema for `dir`, as the service lists them.
    static std::string keyring_items_for(const std::filesystem::path& dir)
    {
        // The search compares the folder as text, so the path is resolved first; a symbolic link
        // in the temporary path would otherwise give a different string.
        std::string dir_text = std::filesystem::weakly_canonical(dir).string();
        return run_command("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                           "--method org.freedesktop.Secret.Service.SearchItems "
                           "\"{'xdg:schema': 'org.sortwell.TokenCacheKey', 'data_dir': '"
                           + dir_text + "'}\" 2>&1")
            .output;
    }
};

// The "ë" takes two bytes in UTF-8, so the round trip and the size check work on bytes, not
// characters.
const std::string PLAIN = R"({"RefreshToken": {"k": {"secret": "rt-very-secret", "home_account_id": "Zoë"}}})";

TEST_F(SecretServiceProtector, SealsWithAKeyKeptInTheKeyringForTheDataDirectory)
{
    TempDir dir;
    auto protector = make_platform_data_protector(dir.path());
    ASSERT_TRUE(protector->available());
    EXPECT_EQ(keyring_items_for(dir.path()).find("/org/freedesktop/secrets/collection"), std::string::npos)
        << "no key before the first seal";

    // The first seal is what creates the key; the search just above found none.
    std::string sealed = protector->protect(PLAIN);
    EXPECT_EQ(sealed.find("rt-very-secret"), std::string::npos);
    // Sealing adds a 12-byte nonce and a 16-byte tag, 28 bytes in all, and does not pad the text.
    EXPECT_EQ(sealed.size(), PLAIN.size() + 12 + 16);
    EXPECT_EQ(protector->unprotect(sealed), PLAIN);
    // A fresh nonce every time.
    EXPECT_NE(protector->protect(PLAIN), sealed);

    // Another process's protector for the same folder finds the same key.
    EXPECT_EQ(make_platform_data_protector(dir.path())->unprotect(sealed), PLAIN);
    // The same search that came back without an item before now finds one, kept in the login
    // collection.
    EXPECT_NE(keyring_items_for(dir.path()).find("/org/freedesktop/secrets/collection/login/"), std::string::npos)
        << keyring_items_for(dir.path());
}

TEST_F(SecretServiceProtector, DataOfAnotherFolderOrDamagedDataIsRefused)
{
    TempDir a;
    TempDir b;
    auto pa = make_platform_data_protector(a.path());
    auto pb = make_platform_data_protector(b.path());
    std::string sealed = pa->protect(PLAIN);

    // b has no key yet, and after it has one, still not a's.
    EXPECT_THROW(pb->unprotect(sealed), ProtectionError);
    // Sealing gives b a key of its own. The checks that follow then show a wrong key being refused
    // in both directions, where the check above met a missing key.
    std::string sealed_b = pb->protect(PLAIN);
    EXPECT_THROW(pb->unprotect(sealed), ProtectionError);
    EXPECT_THROW(pa->unprotect(sealed_b), ProtectionError);

    struct Row {
        const char* name;
        std::string data;
    };
    std::string flipped = sealed;
    // With the 12-byte nonce in front, index 20 is the ninth byte of the ciphertext, well clear of
    // the tag at the end.
    flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
    std::string bad_tag = sealed;
    bad_tag.back() = static_cast<char>(bad_tag.back() ^ 0x80);
    // Nonce and tag need 12 + 16 = 28 bytes, so 27 is the longest input that cannot hold both. The
    // truncated row is long enough but has lost the last byte of its tag.
    const Row rows[] = {
        {"empty", ""},
        {"shorter than nonce and tag", sealed.substr(0, 27)},
        {"truncated", sealed.substr(0, sealed.size() - 1)},
        {"flipped ciphertext bit", flipped},
        {"flipped tag bit", bad_tag},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(pa->unprotect(row.data), ProtectionError);
    }
}

TEST_F(SecretServiceProtector, CacheFileIsSealedAndLegacyPlainFileIsConvertedOnLoad)
{
    TempDir dir;
    const auto path = dir / "token_cache.json";
    // A cache as plain JSON, without the marker that a sealed file begins with.
    const std::string legacy =
        R"({"RefreshToken": {"uid.utid-login.microsoftonline.com-refreshtoken-client--": {"credential_type": "RefreshToken", "secret": "rt-legacy", "home_account_id": "uid.utid", "environment": "login.microsoftonline.com", "client_id": "client"}}})";
    write_file(path, legacy);

    ::testing::internal::CaptureStderr();
    // Loading does the conversion itself: no save is called before the file is read back below.
    TokenCache cache = protected_cache::load(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The tokens are usable at once, and the file is now sealed.
    EXPECT_EQ(cache.state(), ojson::parse(legacy));
    std::string bytes = read_file(path);
    ASSERT_TRUE(std::string_view(bytes).starts_with(protected_cache::MAGIC));
    EXPECT_EQ(bytes.find("rt-legacy"), std::string::npos);

    cache.put("AccessToken", "k",
              {{"secret", "at-new"}, {"expires_on", "1900000000"}, {"home_account_id", "uid.utid"}});
    protected_cache::save(path, cache);
    // The new token marked the cache as changed; a successful save clears that mark.
    EXPECT_FALSE(cache.has_state_changed());
    bytes = read_file(path);
    EXPECT_EQ(bytes.find("at-new"), std::string::npos);

    // Read from the sealed file this time, so the comparison covers the full way through save,
    // seal, unseal and parse.
    TokenCache again = protected_cache::load(path);
    EXPECT_EQ(again.state(), cache.state());
}

}  // namespace
