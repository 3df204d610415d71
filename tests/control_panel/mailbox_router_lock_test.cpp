// The router lock kept in the shared mailbox, against the real sortwell-sandbox: two or more
// installations with their own instance ids claiming, renewing, running out, taking over and
// releasing one inbox's lease; claims racing each other; records that are garbled or were made
// by hand; the lease staying out of the engine's way; and the choice between the lock service
// and the mailbox, with the panel's silent token.

#include "control_panel/mailbox_router_lock.h"

#include <barrier>
#include <utility>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "control_panel/router_lock.h"
#include "core/clock.h"
#include "core/paths.h"
#include "graph/graph_auth.h"
#include "graph/graph_client.h"
#include "graph/mailbox_lease.h"
#include "graph/sign_in_client.h"
#include "support/sandbox_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace sortwell {
namespace {

using testing::SandboxProcess;
using testing::ScopedEnv;
using testing::TempDir;

// The address is also written out in the seed and in the raw request paths below, so those must
// change along with it.
constexpr const char* OFFICE = "office@shop.example";
constexpr const char* TENANT = "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7";
constexpr const char* CLIENT = "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";

// One mailbox with an "Allocated" folder and two messages. The test that the lease stays out of
// the engine's way reads both before and after a claim, so it needs them here.
ojson seed()
{
    return ojson::parse(R"({
      "signed_in_user": {"displayName": "Dana Manager", "mail": "dana@shop.example"},
      "mailboxes": [
        {"address": "office@shop.example", "folders": ["Allocated"],
         "inbox": [
           {"subject": "Leaking tap", "from": "jo@customer.example", "toRecipients": ["office@shop.example"],
            "receivedDateTime": "2026-12-15T09:00:00Z"},
           {"subject": "Boiler quote", "from": "sam@customer.example", "toRecipients": ["office@shop.example"],
            "receivedDateTime": "2026-12-15T09:05:00Z"}
         ]}
      ]})");
}

ojson payload(const std::string& instance, const std::string& label)
{
    return ojson{{"shared_inbox", OFFICE}, {"instance_id", instance}, {"machine_label", label}, {"app_version", "1.0.2"}};
}

bool allowed(const ojson& answer) { return answer.value("allowed", false); }

class MailboxRouterLockTest : public ::testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so tests may rely on a running
    // sandbox and a usable token.
    void SetUp() override
    {
        ASSERT_GT(sandbox.port(), 0);
        token = sandbox.sign_in(TENANT, CLIENT);
        ASSERT_FALSE(token.empty());
    }

    // Computers made here share the token, the sandbox and the clock; only the instance id and the
    // label tell them apart. The token callback captures the fixture, so a lock must not be used
    // after the test has ended.
    std::unique_ptr<MailboxRouterLock> computer(const std::string& instance, const std::string& label)
    {
        return std::make_unique<MailboxRouterLock>(payload(instance, label), [this] { return std::optional(token); });
    }

    // The lease folders the sandbox holds, with the mailbox's view of them.
    std::vector<ojson> lease_folders() const
    {
        // Reads the sandbox's own state instead of listing folders through Graph, because the
        // lease folder is hidden and the plain listing leaves it out.
        std::vector<ojson> out;
        const ojson box = sandbox.mailbox(OFFICE);  // kept: the loop below reads into it
        for (const auto& f : box["folders"])
            if (f.value("displayName", "") == "Sortwell router lease") out.push_back(f);
        return out;
    }

    // Uses the same formatter as the product code, so these tests check which time is reported;
    // the text format itself is pinned down by the last test in the file.
    std::string last_seen(double unix_seconds) const { return router_lease_time_text(unix_seconds); }

    TempDir dir;
    // Member order matters from here on: the sandbox needs dir, graph_base needs the sandbox's
    // address, and scoped_clock needs clock. Members are built in the order declared and destroyed
    // in reverse.
    SandboxProcess sandbox{dir.path(), seed()};
    ScopedEnv graph_base{"SORTWELL_GRAPH_BASE", sandbox.graph_base()};
    // Starts at the real time but moves only through advance(), so lease ages are exact to the
    // second and no test has to sleep.
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(static_cast<double>(std::time(nullptr)), LocalDateTime{});
    ScopedClock scoped_clock{clock};
    std::string token;
};

TEST_F(MailboxRouterLockTest, OneComputerHoldsTheLeaseUntilItReleasesIt)
{
    auto front = computer("instance-front", "FRONT-DESK");
    auto back = computer("instance-back", "BACK-OFFICE");

    EXPECT_EQ(front->claim(), ojson({{"allowed", true}}));
    const double claimed_at = clock->unix_seconds();
    // Moves the clock away from the time of the claim, so the refusal below shows whether
    // last_seen_at comes from the lease or from the moment of asking.
    clock->advance(30);
    EXPECT_EQ(back->claim(), ojson({{"allowed", false},
                                    {"active_router", {{"machine_label", "FRONT-DESK"}, {"last_seen_at", last_seen(claimed_at)}}}}));
    EXPECT_EQ(front->claim(), ojson({{"allowed", true}})) << "the holder's own claim renews";
    EXPECT_EQ(front->heartbeat(), ojson({{"held", true}}));
    EXPECT_EQ(back->heartbeat(), ojson({{"held", false}}));

    EXPECT_EQ(back->release(), ojson({{"released", false}})) << "another computer's lease is not released";
    EXPECT_EQ(front->heartbeat(), ojson({{"held", true}}));
    EXPECT_EQ(lease_folders().size(), 1u);

    EXPECT_EQ(front->release(), ojson({{"released", true}}));
    // Releasing removes the folder itself and does not just blank its record.
    EXPECT_TRUE(lease_folders().empty());
    EXPECT_EQ(front->release(), ojson({{"released", false}}));
    EXPECT_TRUE(allowed(back->claim()));
    EXPECT_EQ(front->heartbeat(), ojson({{"held", false}}));
}

TEST_F(MailboxRouterLockTest, RenewalKeepsTheLeaseAndExpiryLetsAnotherComputerTakeOver)
{
    auto front = computer("instance-front", "FRONT-DESK");
    auto back = computer("instance-back", "BACK-OFFICE");
    ASSERT_TRUE(allowed(front->claim()));

    // Claimed at 0 s and renewed at 170 s, the lease is tried at 349 s, far beyond the first 180
    // s, so only the renewal can explain the refusal. One second later its age is exactly 180 s,
    // which already counts as run out.
    clock->advance(170);
    ASSERT_EQ(front->heartbeat(), ojson({{"held", true}}));
    const double renewed_at = clock->unix_seconds();
    clock->advance(179);
    const ojson refused = back->claim();
    EXPECT_FALSE(allowed(refused)) << "179 s after the renewal the lease is still live";
    EXPECT_EQ(refused["active_router"]["last_seen_at"], last_seen(renewed_at));

    clock->advance(1);
    EXPECT_TRUE(allowed(back->claim())) << "180 s after its last renewal the lease has run out";
    EXPECT_EQ(lease_folders().size(), 1u) << "the run-out generation was replaced, not joined";

    // The old holder hears so at its next heartbeat, and cannot claim it back.
    EXPECT_EQ(front->heartbeat(), ojson({{"held", false}}));
    // The old holder gets no priority: its claim is judged like anyone else's against the lease
    // that the other computer now holds.
    const ojson answer = front->claim();
    EXPECT_FALSE(allowed(answer));
    EXPECT_EQ(answer["active_router"]["machine_label"], "BACK-OFFICE");
    EXPECT_EQ(back->heartbeat(), ojson({{"held", true}}));
}

TEST_F(MailboxRouterLockTest, AHolderWhoseLeaseRanOutWithoutATakeOverKeepsIt)
{
    auto front = computer("instance-front", "FRONT-DESK");
    ASSERT_TRUE(allowed(front->claim()));
    clock->advance(600);  // asleep, say; nobody else wanted the inbox
    // Ten minutes is well past the end of the lease, but the holder's own record is still in
    // place, so the heartbeat may renew it.
    EXPECT_EQ(front->heartbeat(), ojson({{"held", true}}));
    // The refusal proves that the late heartbeat wrote a new renewal time. Had it only answered
    // "held", the old record would still be run out and this claim would succeed.
    EXPECT_FALSE(allowed(computer("instance-back", "BACK-OFFICE")->claim()));
}

TEST_F(MailboxRouterLockTest, RacingClaimsLetExactlyOneComputerWinEveryRound)
{
    constexpr int COMPUTERS = 4;
    constexpr int ROUNDS = 12;
    std::vector<std::unique_ptr<MailboxRouterLock>> locks;
    for (int i = 0; i < COMPUTERS; ++i)
        locks.push_back(computer("instance-" + std::to_string(i), "PC-" + std::to_string(i)));

    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // An empty slot means the claim threw, which is kept apart from a refusal. The vector has
        // its full size before the threads start, so each writes only its own slot.
        std::vector<std::optional<ojson>> answers(COMPUTERS);
        // Lets the threads go together once all four have arrived; without it the first could
        // finish its claim before the last was even started.
        std::barrier start(COMPUTERS);
        std::vector<std::thread> threads;
        for (int i = 0; i < COMPUTERS; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // An exception that leaves a thread's function ends the whole program, so it has
                // to be caught inside the thread.
                try {
                    answers[i] = locks[i]->claim();
                } catch (const RouterLockError&) {
                    // No answer: never counted as a win.
                }
            });
        for (auto& t : threads) t.join();

        int winners = 0;
        int winner = -1;
        for (int i = 0; i < COMPUTERS; ++i)
            if (answers[i] && allowed(*answers[i])) {
                ++winners;
                winner = i;
            }
        // Fatal, because the winner is used as an index below and would be -1 if nobody had won.
        ASSERT_EQ(winners, 1);
        for (int i = 0; i < COMPUTERS; ++i) {
            if (i != winner && answers[i]) {
                // A loser must name the computer that finally won, not another loser it may have
                // met during the race.
                EXPECT_EQ((*answers[i])["active_router"]["machine_label"], "PC-" + std::to_string(winner));
            }
        }
        // Neither a losing claim nor the run-out lease of the round before may leave a folder
        // behind.
        EXPECT_EQ(lease_folders().size(), 1u);
        for (int i = 0; i < COMPUTERS; ++i)
            EXPECT_EQ(locks[i]->heartbeat()["held"], i == winner) << "computer " << i;

        // Every other round the winner gives the lease back; otherwise it is left to run out,
        // so the next round races to take over a run-out lease.
        if (round % 2 == 0) {
            ASSERT_TRUE(locks[winner]->release()["released"].get<bool>());
        } else {
            // Rounds 0, 2, 4 and so on end with a release, so the round after each starts with no
            // lease folder; the odd ones end here, so the next starts with a run-out lease still
            // in the mailbox.
            clock->advance(ROUTER_LEASE_SECONDS + 1);
        }
    }
}

TEST_F(MailboxRouterLockTest, AtTheEndOfALeaseTheHoldersHeartbeatAndAClaimRaceAndOneWins)
{
    auto front = computer("instance-front", "FRONT-DESK");
    auto back = computer("instance-back", "BACK-OFFICE");
    // The roles change hands during the test while front and back keep ownership, so these are
    // plain pointers that can be swapped.
    MailboxRouterLock* holder = front.get();
    MailboxRouterLock* claimant = back.get();
    ASSERT_TRUE(allowed(holder->claim()));
    // Just before, at and after the end of the lease, as seen by both.
    const double ages[] = {155, 179, 180, 181, 400};
    // Ten rounds go through the five ages twice.
    for (int round = 0; round < 10; ++round) {
        const double age = ages[round % 5];
        SCOPED_TRACE("round " + std::to_string(round) + ", lease age " + std::to_string(age));
        // Whoever holds the lease last renewed it at the current clock time, through the first
        // claim or the heartbeats that end a round, so advancing by the age gives the lease
        // exactly that age.
        clock->advance(age);
        // Left empty if the call throws; below, no answer counts as neither kept nor won.
        std::optional<ojson> beat, claim;
        std::barrier start(2);
        std::thread a([&] {
            start.arrive_and_wait();
            try {
                beat = holder->heartbeat();
            } catch (const RouterLockError&) {
            }
        });
        std::thread b([&] {
            start.arrive_and_wait();
            try {
                claim = claimant->claim();
            } catch (const RouterLockError&) {
            }
        });
        a.join();
        b.join();
        const bool holder_kept = beat && beat->value("held", false);
        const bool claimant_won = claim && allowed(*claim);
        // Fails if both came out as holder, and equally if neither did. It does not say who should
        // win, only that the two answers agree on one holder.
        ASSERT_NE(holder_kept, claimant_won) << "exactly one of them holds the lease";
        EXPECT_EQ(lease_folders().size(), 1u);
        // Asks both again once the race is over, so that the answers given during it are compared
        // with what the mailbox settled on. The holder's heartbeat also renews the lease for the
        // next round.
        EXPECT_EQ(holder->heartbeat()["held"], holder_kept);
        EXPECT_EQ(claimant->heartbeat()["held"], claimant_won);
        // The next round must start with holder pointing to the computer that really has the
        // lease.
        if (claimant_won) std::swap(holder, claimant);
    }
}

TEST_F(MailboxRouterLockTest, AGarbledOrHandMadeRecordCountsAsRunOut)
{
    // Without a limit on future times this record would count as live practically forever and lock
    // the inbox for good.
    const std::string future = router_lease_record_text({"someone", "FAR-FUTURE", "1.0.2", 1e12});
    // Two hours is 40 lease lengths, so this record is well formed and fails on its age alone.
    const std::string hours_ago =
        router_lease_record_text({"someone", "OLD-PC", "1.0.2", static_cast<double>(std::time(nullptr)) - 7200});
    struct Row {
        const char* name;
        std::optional<std::string> record;  // nullopt: a folder made by hand, with no record at all
    };
    const Row rows[] = {
        {"no record", std::nullopt},
        {"empty record", ""},
        {"not JSON", "{{{ garbled"},
        {"a list", "[1, 2]"},
        {"no instance id", R"({"machine_label": "X", "renewed_at": 1})"},
        {"time as text", R"({"instance_id": "someone", "machine_label": "X", "renewed_at": "now"})"},
        {"renewal far in the future", future},
        {"renewed hours ago", hours_ago},
    };
    // One lock serves all the rows. The release at the end of each row empties the mailbox again,
    // so a row meets only the folder it made itself.
    auto front = computer("instance-front", "FRONT-DESK");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string old_id;
        if (row.record) {
            // Makes the folder directly with the row's text as its record, going round the lock,
            // which would write a valid one.
            auto id = graph::lease::create_lease_folder(token, OFFICE, *row.record, std::chrono::seconds(5));
            ASSERT_TRUE(id);
            old_id = *id;
        } else {
            // A folder with no record at all is made by a plain Graph request, since
            // create_lease_folder takes a record to store.
            httplib::Client c("127.0.0.1", sandbox.port());
            auto res = c.Post("/v1.0/users/office@shop.example/mailFolders", {{"Authorization", "Bearer " + token}},
                              R"({"displayName": "Sortwell router lease"})", "application/json");
            // The result is tested before its status because httplib gives an empty result when no
            // response came, and reading from that is not allowed.
            ASSERT_TRUE(res && res->status == 201);
            old_id = ojson::parse(res->body)["id"].get<std::string>();
        }

        EXPECT_EQ(front->claim(), ojson({{"allowed", true}}));
        EXPECT_EQ(front->heartbeat(), ojson({{"held", true}}));
        const auto folders = lease_folders();
        ASSERT_EQ(folders.size(), 1u);
        // A changed id shows that the claim put its own folder in place and did not write a good
        // record onto the old one.
        EXPECT_NE(folders[0]["id"], old_id) << "the hand-made generation was removed";
        EXPECT_TRUE(front->release()["released"].get<bool>());
    }
}

TEST_F(MailboxRouterLockTest, TheLeaseIsHiddenAndOutOfTheEnginesWay)
{
    // Taken before the claim, so that any message or folder the lease might disturb shows up as a
    // difference at the end.
    const ojson inbox_before = graph::get_inbox_messages(token, OFFICE, 50);
    const std::string allocated = graph::get_allocated_folder_id(token, OFFICE);
    // The lock object is gone at the end of this statement, but the lease is not: destroying a
    // lock does not release it, as the folder found below shows.
    ASSERT_TRUE(allowed(computer("instance-front", "FRONT-DESK")->claim()));

    const auto folders = lease_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0]["isHidden"], true);
    EXPECT_EQ(folders[0]["totalItemCount"], 0) << "the record is on the folder, not a message in it";

    // What Outlook and the engine list does not show it.
    httplib::Client c("127.0.0.1", sandbox.port());
    // The plain listing of top-level folders, without asking for hidden ones.
    auto top = c.Get("/v1.0/users/office@shop.example/mailFolders", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(top && top->status == 200);
    const ojson listed = ojson::parse(top->body);
    for (const auto& f : listed["value"]) EXPECT_NE(f["displayName"], "Sortwell router lease");
    EXPECT_EQ(graph::get_inbox_messages(token, OFFICE, 50), inbox_before);
    EXPECT_EQ(graph::get_allocated_folder_id(token, OFFICE), allocated);
}

TEST_F(MailboxRouterLockTest, NoAnswerFromGraphIsAFailureAndNoTokenAsksForSignIn)
{
    // Points Graph at a loopback port where no answer is expected. The fixture was built with the
    // sandbox's address, so this works only because the address is looked up again later.
    ScopedEnv nowhere("SORTWELL_GRAPH_BASE", std::string("http://127.0.0.1:9/v1.0"));
    EXPECT_THROW((void)computer("instance-front", "FRONT-DESK")->claim(), RouterLockError);

    // Graph can be reached again from here on, so the errors below can come only from the missing
    // token.
    ScopedEnv back(std::string("SORTWELL_GRAPH_BASE"), sandbox.graph_base());
    MailboxRouterLock without_token(payload("instance-front", "FRONT-DESK"), [] { return std::optional<std::string>(); });
    // A type of its own lets the panel ask for a sign-in where it would otherwise report a failed
    // check.
    EXPECT_THROW((void)without_token.claim(), RouterLockSignInNeeded);
    EXPECT_THROW((void)without_token.heartbeat(), RouterLockSignInNeeded);
    EXPECT_TRUE(lease_folders().empty()) << "nothing was created without a token";
}

// ---- The panel's choice of lock and its silent token --------------------------------------

class RouterLockChoiceTest : public MailboxRouterLockTest {
protected:
    // Gives each test its own data directory, so the shared token cache starts out empty unless
    // the test signs in.
    ScopedEnv data_dir{"SORTWELL_DATA_DIR", (dir / "data").string()};
    ScopedEnv authority{"SORTWELL_AUTHORITY_HOST", sandbox.base_url()};
    // Unsets the variable, so that a lock service configured on the machine running the tests
    // cannot change the outcome.
    ScopedEnv no_service{"SORTWELL_ROUTER_LOCK_URL", std::nullopt};
    const ojson config = ojson{{"shared_inbox", " Office@Shop.example "},
                               {"azure", {{"client_id", CLIENT}, {"tenant_id", TENANT}}}};

    // A sign-in as the setup makes it, leaving its tokens in the shared cache.
    void sign_in_to_shared_cache()
    {
        // Replaces the wait between polls of the device flow, so signing in takes no real time.
        graph::ScopedSignInSleep no_wait([](double) {});
        graph::TokenCache cache = graph::auth::load_cache();
        graph::PublicClientApplication app(CLIENT, graph::authority_for_tenant(TENANT), cache);
        const ojson result = app.acquire_token_by_device_flow(app.initiate_device_flow(graph::auth::DEFAULT_SCOPES));
        ASSERT_TRUE(result.contains("access_token")) << result.dump();
        // The calls under test are given only the config and find the token through the shared
        // cache, so the sign-in does not count for them until it is saved.
        graph::auth::save_cache(cache);
    }
};

TEST_F(RouterLockChoiceTest, WithoutALockServiceTheLeaseIsKeptInTheMailboxWithTheCachedToken)
{
    EXPECT_FALSE(router_lock_service_configured());
    sign_in_to_shared_cache();

    const ClaimOutcome outcome = claim_before_start(config);
    EXPECT_TRUE(outcome.may_start) << outcome.box_title << ": " << outcome.box_informative;
    ASSERT_EQ(lease_folders().size(), 1u);
    EXPECT_EQ(check_router_lock(config), HeartbeatResult::Held);
    // Returns nothing to check, so its effect is read from the mailbox.
    release_router_lock_quietly(config);
    EXPECT_TRUE(lease_folders().empty());
    // With a token and no lease in the mailbox the answer is a definite Lost; without a token, as
    // in the next test, it is Failed.
    EXPECT_EQ(check_router_lock(config), HeartbeatResult::Lost);
}

TEST_F(RouterLockChoiceTest, WithoutACachedTokenTheClaimAsksForMicrosoftSignInAndNeverSignsIn)
{
    // The fixture's own sign-in has already made requests, so the total is compared with this
    // value and not with zero.
    const long long before = sandbox.request_total();
    // One config names the Azure app but has no cached token for it, the other names no app at
    // all; both must lead to the same message.
    for (const ojson& cfg : {config, ojson{{"shared_inbox", OFFICE}}}) {
        const ClaimOutcome outcome = claim_before_start(cfg);
        EXPECT_FALSE(outcome.may_start);
        EXPECT_EQ(outcome.box_title, "Microsoft sign-in needed");
        EXPECT_EQ(outcome.box_text, "Sortwell needs you to sign in to Microsoft before it can route this inbox.");
        EXPECT_EQ(outcome.box_informative,
                  "For email safety, Sortwell has not started routing. Sign in to Microsoft in Sortwell setup, then "
                  "try again.");
        EXPECT_EQ(outcome.toast, "");
        EXPECT_EQ(check_router_lock(cfg), HeartbeatResult::Failed) << "no token is no answer, not a loss";
    }
    EXPECT_EQ(sandbox.request_total(), before) << "no sign-in was started and nothing was asked";
}

TEST_F(RouterLockChoiceTest, ALockServiceNamedInTheEnvironmentIsUsedInstead)
{
    // With a token in the cache the mailbox lock would have succeeded, so the failure below shows
    // that the service was chosen.
    sign_in_to_shared_cache();
    ScopedEnv service("SORTWELL_ROUTER_LOCK_URL", std::string("http://127.0.0.1:9"));
    EXPECT_TRUE(router_lock_service_configured());
    const ClaimOutcome outcome = claim_before_start(config);
    EXPECT_FALSE(outcome.may_start);
    EXPECT_EQ(outcome.box_title, "Could not check router lock") << "the unreachable service was asked";
    // An unreachable service must not lead to a fallback to the mailbox: two computers could then
    // each hold a lease in a different place.
    EXPECT_TRUE(lease_folders().empty());

    service.set(std::string());
    EXPECT_FALSE(router_lock_service_configured()) << "an empty address names no service";
    EXPECT_TRUE(claim_before_start(config).may_start);
}

// ---- The record -------------------------------------------------------------------------

TEST(RouterLeaseRecord, RoundTripsAndJudgesLiveness)
{
    // The label holds UTF-8 text outside ASCII and the time has a fraction, and both must survive.
    // The space after \x93 is needed, since a hex escape would otherwise swallow the "c" that
    // follows.
    const RouterLeaseRecord r{"id-1", "FRONT-DESK \xE2\x80\x93 caf\xC3\xA9", "1.0.2", 1'800'000'000.5};
    const auto back = parse_router_lease_record(router_lease_record_text(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->instance_id, r.instance_id);
    EXPECT_EQ(back->machine_label, r.machine_label);
    EXPECT_EQ(back->app_version, r.app_version);
    EXPECT_DOUBLE_EQ(back->renewed_at, r.renewed_at);

    struct Row {
        double now;
        bool live;
    };
    // The lease is live from 180 s before its renewal time, inclusive, up to but not including 180
    // s after it. The early side allows for a reader whose clock runs behind that of the computer
    // that renewed.
    const Row rows[] = {{r.renewed_at, true},          {r.renewed_at + 179.9, true}, {r.renewed_at + 180, false},
                        {r.renewed_at - 180, true},    {r.renewed_at - 180.1, false}};
    for (const auto& row : rows) EXPECT_EQ(router_lease_live(r, row.now, 180), row.live) << row.now - r.renewed_at;
}

TEST(RouterLeaseRecord, TimesAreShownAsTheLockServiceShowsThem)
{
    EXPECT_EQ(router_lease_time_text(0), "1970-01-01 00:00:00 UTC");
    // The fraction is cut off and not rounded: 45.9 seconds are shown as 45.
    EXPECT_EQ(router_lease_time_text(1'797'424'245.9), "2026-12-16 12:30:45 UTC");
    // A leap day in a century year, which exists only because 2000 can be divided by 400.
    EXPECT_EQ(router_lease_time_text(951'782'400), "2000-02-29 00:00:00 UTC");
    // Times before 1970 and those too large for a calendar date give a fixed word, so a damaged
    // record can still be shown.
    EXPECT_EQ(router_lease_time_text(-5), "unknown");
    EXPECT_EQ(router_lease_time_text(1e300), "unknown");
}

}  // namespace
}  // namespace sortwell
