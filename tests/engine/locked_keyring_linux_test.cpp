// The real engine against the demo sandbox with a private Secret Service whose keyring gets
// locked, and whose every prompt is dismissed: one question per run, sign-in kept in memory
// for the run, one console line, the sealed file never replaced, and the next start asks again.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "graph/protected_cache.h"
#include "support/engine_process.h"
#include "support/sandbox_process.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sortwell::ojson;
using namespace sortwell::testing;
using namespace std::chrono_literals;

constexpr const char* LISTING = "GET /v1.0/users/{mailbox}/mailFolders/{folder}/messages";
constexpr const char* DEVICE_CODE = "POST /{tenant}/oauth2/v2.0/devicecode";
constexpr const char* TOKEN = "POST /{tenant}/oauth2/v2.0/token";
constexpr const char* NOT_READ =
    "Token cache could not be read: the keyring is locked and was not unlocked. "
    "Its tokens are kept in memory until the next start.";

ojson source_json(const char* relative)
{
    return ojson::parse(read_file(fs::path(SORTWELL_SOURCE_DIR) / relative));
}

class EngineWithALockedKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(start_secret_service(), "") << "private Secret Service did not start";
        // Access tokens shorter than the renewal margin: every poll renews them, so every poll
        // saves the cache.
        sandbox_ = std::make_unique<SandboxProcess>(dir_.path(), source_json("examples/sandbox/seed.json"),
                                                    std::vector<std::string>{"--token-seconds", "60"});
        ASSERT_GT(sandbox_->port(), 0);
        ojson config = source_json("examples/demo/config.json");
        config["dry_run"] = true;
        fs::create_directories(data());
        write_file(data() / "config.json", config.dump(2));
    }

    fs::path data() const { return dir_ / "data"; }

    long long requests(const char* route) const
    {
        ojson r = sandbox_->get("/sandbox/requests");
        return r.is_object() ? r["by_route"].value(route, 0LL) : 0;
    }

    // Runs the engine until it has finished `polls` polls, stops it through the stop file, and
    // returns what it wrote.
    std::string run_engine(int polls)
    {
        EngineProcess engine(data(), {{"SORTWELL_GRAPH_BASE", sandbox_->graph_base()},
                                      {"SORTWELL_AUTHORITY_HOST", sandbox_->base_url()}});
        const long long target = requests(LISTING) + polls + 1;
        EXPECT_TRUE(wait_until([&] { return requests(LISTING) >= target; }, 30s, 50ms))
            << "the engine did not poll; it wrote:\n" << engine.output();
        write_file(data() / ".sortwell.stop", "1");
        auto code = engine.wait_exit(10s);
        EXPECT_TRUE(code && *code == 0) << "the engine did not stop well; it wrote:\n" << engine.output();
        std::string output = engine.output();
        std::error_code ec;
        fs::remove(data() / ".sortwell.stop", ec);
        fs::remove(data() / "logs" / "router_errors.log", ec);
        return output;
    }

    TempDir dir_;
    std::unique_ptr<SandboxProcess> sandbox_;
};

TEST_F(EngineWithALockedKeyring, AsksOncePerRunKeepsTheSignInInMemoryAndLeavesTheFileAlone)
{
    const int asked = keyring_prompts();
    // An earlier run with the keyring open signed in and sealed the cache.
    const std::string first = run_engine(1);
    EXPECT_EQ(count_of(first, "LOGIN REQUIRED"), 1) << first;
    const std::string sealed = read_file(data() / "token_cache.json");
    ASSERT_TRUE(std::string_view(sealed).starts_with(sortwell::graph::protected_cache::MAGIC));
    EXPECT_EQ(keyring_prompts(), asked);

    ASSERT_EQ(lock_default_keyring(), "");

    // A run with the keyring locked: the user is asked once and dismisses it. Every poll renews
    // the tokens and saves them, yet nobody is asked again and no second sign-in is needed.
    const long long sign_ins = requests(DEVICE_CODE);
    const long long renewals = requests(TOKEN);
    const std::string locked = run_engine(4);
    EXPECT_EQ(keyring_prompts(), asked + 1) << locked;
    EXPECT_EQ(requests(DEVICE_CODE) - sign_ins, 1) << "the tokens of the one sign-in served every poll";
    EXPECT_GE(requests(TOKEN) - renewals, 5) << "each poll renewed, and saved, the tokens";
    EXPECT_EQ(count_of(locked, NOT_READ), 1) << locked;
    EXPECT_EQ(count_of(locked, "Token cache"), 1) << locked;
    EXPECT_EQ(read_file(data() / "token_cache.json"), sealed) << "neither plain text nor a new seal";

    // The next start tries the keyring again.
    const std::string next = run_engine(1);
    EXPECT_EQ(keyring_prompts(), asked + 2) << next;
    EXPECT_EQ(count_of(next, NOT_READ), 1) << next;
    EXPECT_EQ(read_file(data() / "token_cache.json"), sealed);
}

}  // namespace
