// sortwell-lockd, the router-lock service, run as the real program on 127.0.0.1.

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/lockd_process.h"
#include "support/temp_dir.h"

namespace sortwell {
namespace {

using nlohmann::json;
using testing::LockdProcess;
using testing::TempDir;
using testing::write_file;

// The body is a discarded json value when the reply is not JSON, so tests look at the status or
// is_object() before reading from it.
struct Answer {
    long status = 0;
    json body;
};

Answer post(const LockdProcess& lockd, const std::string& path, const std::string& body)
{
    net::HttpRequest req;
    req.method = "POST";
    req.url = lockd.base_url() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    // Bounds the whole call, so a service that stops answering cannot hold up the test run.
    req.total_timeout = std::chrono::seconds(10);
    auto res = net::perform(req);
    // With exceptions turned off, a reply that is not JSON becomes a discarded value instead of a
    // throw, and the calling test can report it as a failed check.
    return {res.status, json::parse(res.body, nullptr, false)};
}

// Without a machine label one is built from the instance id: "id-3" gives "host-id-3", which is
// how the racing test recognises the winner in the losers' answers.
std::string body_of(const std::string& inbox, const std::string& instance, const std::string& machine = "")
{
    return json{{"shared_inbox", inbox},
                {"instance_id", instance},
                {"machine_label", machine.empty() ? "host-" + instance : machine},
                {"app_version", "9.8.7"}}
        .dump();
}

Answer claim(const LockdProcess& l, const std::string& inbox, const std::string& id)
{
    return post(l, "/claim", body_of(inbox, id));
}
// The status is tested first because value() throws on anything but an object. A refused claim
// also comes with status 200, so false alone does not tell a refusal from an error.
bool allowed(const Answer& a) { return a.status == 200 && a.body.value("allowed", false) == true; }
// Asks by sending a real heartbeat, so this is no mere query: when the instance does hold the
// lease, the call also renews it. Keep that in mind when adding a check to a test that depends on
// timing.
bool held(const LockdProcess& l, const std::string& inbox, const std::string& id)
{
    Answer a = post(l, "/heartbeat", body_of(inbox, id));
    EXPECT_EQ(a.status, 200);
    return a.body.value("held", false);
}
void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

class LockdTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so it must stay declared after it. GoogleTest makes a new fixture for each
    // test, which gives every test its own store.
    std::filesystem::path store = dir / "leases.json";
};

TEST_F(LockdTest, RacingInstancesGetTheInboxOnceAndTheOthersSeeTheHolder)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    constexpr int kInstances = 8;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new inbox per round keeps the lease won in the round before from deciding this one.
        const std::string inbox = "Team" + std::to_string(round) + "@Example.com";
        // Sized before the threads start, so each can write its own element without a lock; the
        // elements are read only after the joins.
        std::vector<Answer> answers(kInstances);
        // Threads start one after another; the barrier holds them until the eighth has arrived, so
        // that the claims overlap.
        std::barrier go(kInstances);
        std::vector<std::thread> threads;
        for (int i = 0; i < kInstances; ++i) {
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                answers[i] = claim(lockd, inbox, "id-" + std::to_string(i));
            });
        }
        for (auto& t : threads) t.join();

        int winner = -1;
        for (int i = 0; i < kInstances; ++i) {
            ASSERT_EQ(answers[i].status, 200);
            if (allowed(answers[i])) {
                // The winner is still -1 at the first granted claim. If instances 2 and 5 were
                // both granted, the check at 5 would find 2 here and fail.
                EXPECT_EQ(winner, -1) << "two instances hold one inbox";
                winner = i;
            }
        }
        ASSERT_NE(winner, -1);
        for (int i = 0; i < kInstances; ++i) {
            if (i == winner) continue;
            EXPECT_EQ(answers[i].body["allowed"], false);
            EXPECT_EQ(answers[i].body["active_router"]["machine_label"], "host-id-" + std::to_string(winner));
            EXPECT_TRUE(answers[i].body["active_router"]["last_seen_at"].is_string());
            // A loser's heartbeat must not take the lease either; the winner is asked last, after
            // seven such attempts.
            EXPECT_FALSE(held(lockd, inbox, "id-" + std::to_string(i)));
        }
        EXPECT_TRUE(held(lockd, inbox, "id-" + std::to_string(winner)));
    }
}

TEST_F(LockdTest, InboxIsComparedTrimmedAndLowerCasedAndHolderMayReclaim)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    ASSERT_TRUE(allowed(claim(lockd, "  Team@Example.COM ", "a")));
    EXPECT_FALSE(allowed(claim(lockd, "team@example.com", "b")));
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
    EXPECT_TRUE(held(lockd, "TEAM@example.com", "a"));
    // Another inbox is another lease.
    EXPECT_TRUE(allowed(claim(lockd, "sales@example.com", "b")));
}

TEST_F(LockdTest, ReleaseFreesTheInboxOnlyForItsHolder)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    ASSERT_TRUE(allowed(claim(lockd, "team@example.com", "a")));

    // Releasing someone else's lease is answered with 200 too, so only the refused claim that
    // follows shows that the lease is still there.
    Answer not_holder = post(lockd, "/release", body_of("team@example.com", "b"));
    EXPECT_EQ(not_holder.status, 200);
    EXPECT_FALSE(allowed(claim(lockd, "team@example.com", "b")));

    EXPECT_EQ(post(lockd, "/release", body_of("team@example.com", "a")).status, 200);
    EXPECT_FALSE(held(lockd, "team@example.com", "a"));
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "b")));
}

TEST_F(LockdTest, LeaseRunsOutUnlessRenewedByHeartbeats)
{
    // A lease of two seconds. Claimed at 0 s and renewed at 1.5 s, it lasts until 3.5 s: the claim
    // at 2.5 s comes after the first end but is refused, and the one at 4 s succeeds.
    LockdProcess lockd(store, 2);
    ASSERT_TRUE(lockd.running());
    ASSERT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
    sleep_s(1.5);
    ASSERT_TRUE(held(lockd, "team@example.com", "a"));  // renewed until about 3.5 s
    sleep_s(1.0);
    EXPECT_FALSE(allowed(claim(lockd, "team@example.com", "b"))) << "the heartbeat did not renew the lease";
    sleep_s(1.5);
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "b"))) << "the lease did not run out";
    // The former holder has lost it and must not get it back by a heartbeat.
    EXPECT_FALSE(held(lockd, "team@example.com", "a"));
    EXPECT_FALSE(allowed(claim(lockd, "team@example.com", "a")));
}

TEST_F(LockdTest, ExpiredLeaseIsNotRenewedByItsFormerHoldersHeartbeat)
{
    LockdProcess lockd(store, 1);
    ASSERT_TRUE(lockd.running());
    ASSERT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
    sleep_s(1.3);
    // Nobody else has taken the inbox, yet the late heartbeat is refused; only a new claim brings
    // the lease back. The mailbox lock differs here: its holder may renew late if no one took
    // over.
    EXPECT_FALSE(held(lockd, "team@example.com", "a"));
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
}

TEST_F(LockdTest, LeasesSurviveARestart)
{
    {
        // The inner scope ends the first service before the second opens the same store, since a
        // store already in use is refused.
        LockdProcess lockd(store);
        ASSERT_TRUE(lockd.running());
        ASSERT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
        ASSERT_TRUE(allowed(claim(lockd, "sales@example.com", "b")));
        ASSERT_EQ(post(lockd, "/release", body_of("sales@example.com", "b")).status, 200);
        EXPECT_EQ(lockd.stop(), 0);
    }
    LockdProcess again(store);
    ASSERT_TRUE(again.running());
    Answer refused = claim(again, "team@example.com", "b");
    EXPECT_FALSE(allowed(refused));
    EXPECT_EQ(refused.body["active_router"]["machine_label"], "host-a");
    EXPECT_TRUE(held(again, "team@example.com", "a"));
    // Claimed by a third instance on purpose: "b" would be allowed even if its released lease had
    // come back, because a holder may reclaim.
    EXPECT_TRUE(allowed(claim(again, "sales@example.com", "c"))) << "a released lease came back";
}

TEST_F(LockdTest, StoredTimesOutsideASaneRangeCountAsExpired)
{
    // Hand-edited or damaged stores: a lease from the future would never run out, and 1e300
    // is beyond what a time can hold.
    const struct {
        const char* inbox;
        double last_seen;
    } rows[] = {{"future@example.com", 4102444800.0}, {"huge@example.com", 1e300}, {"negative@example.com", -1e300}};
    // The store keeps its leases in one object keyed by inbox address, written here already
    // trimmed and in lower case.
    json leases = json::object();
    for (const auto& row : rows)
        leases[row.inbox] = {{"instance_id", "old"}, {"machine_label", "old-pc"}, {"app_version", "1"},
                             {"last_seen", row.last_seen}};
    write_file(store, json{{"leases", leases}}.dump());
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.inbox);
        // Must come before the claim. Afterwards the heartbeat would fail merely because "new"
        // holds the inbox, and would say nothing about the stored time.
        EXPECT_FALSE(held(lockd, row.inbox, "old"));
        EXPECT_TRUE(allowed(claim(lockd, row.inbox, "new")));
    }
}

TEST_F(LockdTest, BadInputIsRefusedWithStatus400AndAJsonError)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    struct Row {
        const char* name;
        std::string body;
    };
    const Row rows[] = {
        {"not JSON", "shared_inbox=team@example.com"},
        {"truncated JSON", R"({"shared_inbox": "team@example.com", )"},
        {"an array", R"(["team@example.com", "a"])"},
        {"empty body", ""},
        {"no shared_inbox", R"({"instance_id": "a", "machine_label": "m", "app_version": "9.8.7"})"},
        {"no instance_id", R"({"shared_inbox": "team@example.com", "machine_label": "m", "app_version": "9.8.7"})"},
        {"instance_id not text", R"({"shared_inbox": "team@example.com", "instance_id": 7})"},
        {"blank shared_inbox", R"({"shared_inbox": "  ", "instance_id": "a"})"},
        {"machine_label not text", R"({"shared_inbox": "team@example.com", "instance_id": "a", "machine_label": {}})"},
    };
    // Three paths with nine bodies make 27 requests to one running service, so a bad body must not
    // stop it from answering the next.
    for (const char* path : {"/claim", "/heartbeat", "/release"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(path) + " " + row.name);
            Answer a = post(lockd, path, row.body);
            EXPECT_EQ(a.status, 400);
            ASSERT_TRUE(a.body.is_object());
            EXPECT_TRUE(a.body["error"].is_string());
        }
    }
    // None of them took a lease.
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "z")));
}

TEST_F(LockdTest, BodiesOver64KilobytesAreRefused)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    const std::string base = body_of("team@example.com", "a");
    // Spaces after the JSON leave it valid, so size is the only ground for refusal. The size asked
    // for must not be below base.size(), or the unsigned subtraction wraps.
    auto padded = [&](size_t size) { return base + std::string(size - base.size(), ' '); };

    Answer over = post(lockd, "/claim", padded(64 * 1024 + 1));
    EXPECT_EQ(over.status, 400);
    ASSERT_TRUE(over.body.is_object());
    EXPECT_TRUE(over.body["error"].is_string());
    EXPECT_FALSE(held(lockd, "team@example.com", "a"));

    Answer huge = post(lockd, "/claim", padded(1024 * 1024));
    EXPECT_EQ(huge.status, 400);

    // Exactly 65536 bytes are accepted and 65537 are not: the limit itself is still allowed.
    EXPECT_TRUE(allowed(post(lockd, "/claim", padded(64 * 1024))));
}

TEST_F(LockdTest, RefusesToStartOnAStoreItCannotTrust)
{
    testing::write_file(store, "{\"leases\": ");
    auto corrupt = testing::run_lockd({"--listen", "127.0.0.1:0", "--store", store.string()});
    EXPECT_EQ(corrupt.exit_code, 1) << corrupt.output;
    // The store has to be checked before the address is announced, or a caller waiting for that
    // line would take the service as started.
    EXPECT_EQ(corrupt.output.find("listening on"), std::string::npos);

    std::filesystem::remove(store);
    LockdProcess first(store);
    ASSERT_TRUE(first.running());
    // Port 0 lets the system pick a free port, so the second service cannot fail over a port
    // clash; the store is what the two share.
    auto second = testing::run_lockd({"--listen", "127.0.0.1:0", "--store", store.string()});
    EXPECT_EQ(second.exit_code, 1) << "two services on one store would both grant the inbox";
}

TEST_F(LockdTest, PrintsWhereItListens)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    EXPECT_GT(lockd.port(), 0);
    EXPECT_EQ(lockd.base_url(), "http://127.0.0.1:" + std::to_string(lockd.port()));
    auto usage = testing::run_lockd({"--store", store.string()});
    // A missing --listen is a usage error with its own exit code, 2, apart from the 1 given for a
    // refused store.
    EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace sortwell
