// Router-lock client: instance id, machine label, request body, the service calls (against the
// real sortwell-lockd and against a fake server for failures), and the texts the window shows.

#include "control_panel/router_lock.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "control_panel/platform_utils.h"
#include "control_panel/version.h"
#include "support/fake_http_server.h"
#include "support/lockd_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace sortwell {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::LockdProcess;
using testing::ScopedEnv;
using testing::TempDir;

// Checks form only. The length comes first, which makes the fixed positions below valid to read.
bool is_v4_uuid(const std::string& id)
{
    // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hex
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // The dashes of the 8-4-4-4-12 grouping fall at 8, 13, 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 opens the third group and holds the version, 4; position 19 opens the fourth and
    // holds the variant, one of 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

ojson config_for(const std::string& inbox) { return ojson{{"shared_inbox", inbox}, {"dry_run", true}}; }

// A data directory of its own, and the service's address, for the length of a test.
class RouterLockTest : public ::testing::Test {
protected:
    TempDir dir;
    // The folder is named but not created, so a first call has to make it. It depends on dir,
    // which must stay declared above it.
    ScopedEnv data_dir{"SORTWELL_DATA_DIR", (dir / "data").string()};
    // A loopback default: a test that sets no server of its own does not reach the public service.
    ScopedEnv lock_url{"SORTWELL_ROUTER_LOCK_URL", "http://127.0.0.1:9"};
    std::filesystem::path id_file() const { return dir / "data" / "router_instance_id.txt"; }
};

// ---- Instance id, machine label, body ----

TEST_F(RouterLockTest, InstanceIdIsCreatedOnceAndKept)
{
    std::string id = router_instance_id();
    EXPECT_TRUE(is_v4_uuid(id)) << id;
    // The file ends with a line break that the returned id does not have.
    EXPECT_EQ(testing::read_file(id_file()), id + "\n");
    EXPECT_EQ(router_instance_id(), id);

    // With the file gone a new id must appear, so the id may not be remembered in memory.
    // TwoInstallationsAgainstTheRealService relies on this when it switches folders within one
    // process.
    std::filesystem::remove(id_file());
    std::string fresh = router_instance_id();
    EXPECT_TRUE(is_v4_uuid(fresh));
    EXPECT_NE(fresh, id) << "deleting the file must make a new instance";
    EXPECT_EQ(testing::read_file(id_file()), fresh + "\n");
}

TEST_F(RouterLockTest, InstanceIdFileIsReadTrimmedAndABlankOneIsReplaced)
{
    std::filesystem::create_directories(dir / "data");
    testing::write_file(id_file(), "  kept-id \r\n");
    // Text that is not blank is taken as it is after trimming; it need not be a UUID.
    EXPECT_EQ(router_instance_id(), "kept-id");

    // Only blanks count as no id: a new one is made and written over the old content.
    testing::write_file(id_file(), " \n");
    std::string id = router_instance_id();
    EXPECT_TRUE(is_v4_uuid(id));
    EXPECT_EQ(testing::read_file(id_file()), id + "\n");
}

TEST_F(RouterLockTest, InstanceIdThatCannotBeKeptIsNewEachTime)
{
    // A plain file in the folder's place makes it impossible to store the id. The calls still have
    // to return a valid one, and as nothing is kept the two differ.
    testing::write_file(dir / "data", "a file where the data folder should be");
    std::string a = router_instance_id();
    std::string b = router_instance_id();
    EXPECT_TRUE(is_v4_uuid(a));
    EXPECT_TRUE(is_v4_uuid(b));
    EXPECT_NE(a, b);
}

TEST(RouterMachineLabel, HostNameIsTrimmedAndCutOrReplacedByThePlatformLabel)
{
    struct Row {
        const char* name;
        std::string host;
        std::string expected;
    };
    // 130 characters, to be cut to the limit of 120.
    const std::string long_host(130, 'h');
    std::string accented;  // 121 characters, 242 bytes
    // Each é takes two bytes in UTF-8. Cutting 121 of them to 120 characters leaves 240 bytes,
    // whereas a cut at 120 bytes would leave only 60 characters.
    for (int i = 0; i < 121; ++i) accented += "\xC3\xA9";
    const Row rows[] = {
        {"plain", "office-pc", "office-pc"},
        {"blanks around", "  office-pc \n", "office-pc"},
        {"empty", "", "this PC"},
        {"only blanks", " \t ", "this PC"},
        {"longer than 120", long_host, std::string(120, 'h')},
        {"exactly 120", std::string(120, 'x'), std::string(120, 'x')},
        {"cut counts characters, not bytes", accented, accented.substr(0, 240)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(router_machine_label_for(row.host, "this PC"), row.expected);
    }
    EXPECT_FALSE(router_machine_label().empty());
    EXPECT_LE(router_machine_label().size(), 120u);
}

TEST_F(RouterLockTest, PayloadHasItsKeysInOrderAndTheInboxTrimmedAndLowerCased)
{
    struct Row {
        const char* name;
        ojson config;
        std::string inbox;
    };
    // An inbox that is absent or is a number becomes empty text; it must not make the payload
    // fail.
    const Row rows[] = {
        {"capitals and blanks", config_for("  Team@Example.COM "), "team@example.com"},
        {"absent", ojson{{"dry_run", true}}, ""},
        {"not text", ojson{{"shared_inbox", 12}}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ojson body = router_lock_payload(row.config);
        std::vector<std::string> keys;
        // ojson keeps the order of insertion, so comparing the list of keys also checks the order
        // in which they are sent.
        for (const auto& [k, v] : body.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"shared_inbox", "instance_id", "machine_label", "app_version"}));
        EXPECT_EQ(body["shared_inbox"], row.inbox);
        // Equal because the first call stored the id in the fixture's folder and later calls read
        // it back.
        EXPECT_EQ(body["instance_id"], router_instance_id());
        EXPECT_EQ(body["machine_label"], router_machine_label());
        EXPECT_EQ(body["app_version"], std::string(APP_VERSION));
    }
}

TEST(RouterLockBodyText, SpacedSeparatorsAndAsciiEscapes)
{
    ojson body;
    body["shared_inbox"] = "équipe@exemple.fr";
    body["instance_id"] = "id";
    // Covers three kinds of escape: a two-byte letter, quotation marks, and a character beyond
    // U+FFFF, which JSON can only write as the surrogate pair d83d de00.
    body["machine_label"] = "Zoë's \"PC\" \xF0\x9F\x98\x80";
    body["app_version"] = "9.8.7";
    // The library's compact dump puts no blank after ":" and ",", so the expected text pins the
    // spaced form byte for byte.
    EXPECT_EQ(router_lock_body_text(body),
              R"({"shared_inbox": "\u00e9quipe@exemple.fr", "instance_id": "id", )"
              R"("machine_label": "Zo\u00eb's \"PC\" \ud83d\ude00", "app_version": "9.8.7"})");

    // "b" stands before "a" to show that keys are not sorted, and the empty array and object must
    // stay free of inner blanks.
    ojson nested = ojson::parse(R"({"b": [1, {"c": null}, []], "a": {}, "t": true})");
    EXPECT_EQ(router_lock_body_text(nested), R"({"b": [1, {"c": null}, []], "a": {}, "t": true})");
    // Bytes that are not UTF-8 (a host name may hold them) must not make the call fail.
    EXPECT_EQ(router_lock_body_text(ojson{{"m", "a\xFF"}}), R"({"m": "a\ufffd"})");
}

// ---- Service calls ----

TEST_F(RouterLockTest, RequestIsAJsonPostToTheConfiguredAddress)
{
    FakeHttpServer server;
    server.on("POST", "/claim", FakeResponse::json(200, R"({"allowed": true})"));
    server.on("POST", "/heartbeat", FakeResponse::json(200, R"({"held": true})"));
    server.on("POST", "/release", FakeResponse::json(200, R"({})"));
    lock_url.set(server.base_url() + "/");  // a trailing "/" does not double up
    // Blanks and capitals are there so that the body check below shows the inbox normalised in
    // real requests too.
    const ojson config = config_for(" Team@Example.com");

    EXPECT_EQ(claim_router_lock(config)["allowed"], true);
    EXPECT_EQ(heartbeat_router_lock(config)["held"], true);
    (void)release_router_lock(config);

    auto requests = server.requests();
    // Exactly one request for each call, in the order of the calls: nothing is repeated or sent in
    // advance.
    ASSERT_EQ(requests.size(), 3u);
    const char* paths[] = {"/claim", "/heartbeat", "/release"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(requests[i].method, "POST");
        // The raw path would show "//claim" if the trailing "/" of the address had been kept.
        EXPECT_EQ(requests[i].raw_path, paths[i]);
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].body, router_lock_body_text(router_lock_payload(config)));
        EXPECT_NE(requests[i].body.find(R"("shared_inbox": "team@example.com")"), std::string::npos);
    }
}

TEST_F(RouterLockTest, FailuresAreErrorsForTheCallerAndNeverALostLock)
{
    FakeHttpServer server;
    lock_url.set(server.base_url());
    struct Row {
        const char* name;
        FakeResponse response;
    };
    // Holds a favourable answer on purpose: when the connection drops, that answer must not be
    // believed.
    FakeResponse dropped = FakeResponse::json(200, R"({"allowed": true, "held": true})");
    dropped.drop_connection = true;
    // The 500 row also says allowed and held, so the status has to be checked before the body.
    // Status 200 alone is not enough either: the body must be a JSON object.
    const Row rows[] = {
        {"server error", FakeResponse::json(500, R"({"allowed": true, "held": true})")},
        {"not found", FakeResponse::json(404, "")},
        {"too many requests", FakeResponse::json(429, R"({"error": "slow down"})")},
        {"not JSON", FakeResponse::json(200, "<html>captive portal</html>")},
        {"empty answer", FakeResponse::json(200, "")},
        {"JSON but not an object", FakeResponse::json(200, "[true]")},
        {"connection dropped", dropped},
    };
    const ojson config = config_for("team@example.com");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Answers whatever path is asked for, so one row serves claim, heartbeat and release
        // alike.
        server.otherwise([&](const testing::RecordedRequest&) { return row.response; });
        EXPECT_THROW((void)claim_router_lock(config), RouterLockError);
        EXPECT_THROW((void)heartbeat_router_lock(config), RouterLockError);
        EXPECT_THROW((void)release_router_lock(config), RouterLockError);
        // The quiet form makes the same call but keeps the failure from its caller.
        EXPECT_NO_THROW(release_router_lock_quietly(config));
        // Failed is distinct from Lost: a service that cannot be reached does not say that another
        // installation has the lock.
        EXPECT_EQ(check_router_lock(config), HeartbeatResult::Failed);
        ClaimOutcome out = claim_before_start(config);
        // Starting is the stricter case: without a clear answer routing does not begin.
        EXPECT_FALSE(out.may_start);
        EXPECT_EQ(out.box_title, "Could not check router lock");
    }

    server.stop();  // nobody listens any more
    // A refused connection is treated like a bad answer.
    EXPECT_THROW((void)claim_router_lock(config), RouterLockError);
    EXPECT_EQ(check_router_lock(config), HeartbeatResult::Failed);
    EXPECT_FALSE(claim_before_start(config).may_start);
}

TEST(RouterLockBaseUrl, EnvironmentOverridesTheDefault)
{
    // Both trailing slashes are dropped, not just one.
    ScopedEnv url{"SORTWELL_ROUTER_LOCK_URL", "http://127.0.0.1:8123//"};
    EXPECT_EQ(router_lock_base_url(), "http://127.0.0.1:8123");
    // Removes the variable directly while url is still in scope.
    sortwell::set_env_value("SORTWELL_ROUTER_LOCK_URL", std::nullopt);
    EXPECT_EQ(router_lock_base_url(), DEFAULT_ROUTER_LOCK_URL);
    // A variable that is set but empty counts as unset.
    url.set("");
    EXPECT_EQ(router_lock_base_url(), DEFAULT_ROUTER_LOCK_URL);
}

// Two installations (two data directories) against the real service.
TEST_F(RouterLockTest, TwoInstallationsAgainstTheRealService)
{
    if (!std::filesystem::exists(testing::lockd_program()))
        GTEST_SKIP() << "sortwell-lockd is a POSIX service and is not built for this system";
    LockdProcess lockd(dir / "leases.json");
    ASSERT_TRUE(lockd.running());
    lock_url.set(lockd.base_url());
    const ojson config = config_for("Team@Example.com");
    const std::string here = router_machine_label();
    const std::string other = platform_utils::other_machine_label();

    // Plays the other machine within this process: another data folder means another instance id,
    // and the id is what tells holders apart. The result is stored before the first folder is put
    // back, so later calls outside the lambda act as the first installation again.
    auto as_second_installation = [&](auto&& call) {
        data_dir.set((dir / "data-2").string());
        auto result = call();
        data_dir.set((dir / "data").string());
        return result;
    };

    ASSERT_EQ(claim_router_lock(config)["allowed"], true);
    // The same instance id claims again, which renews its hold and does not count as a conflict.
    EXPECT_TRUE(claim_before_start(config).may_start) << "the holder may claim again";

    // Written with a trailing blank and other capitals, the inbox is still the same one to the
    // service, since the payload normalises it.
    ojson refused = as_second_installation([&] { return claim_router_lock(config_for("team@example.com ")); });
    EXPECT_EQ(refused["allowed"], false);
    // Both installations run on this computer, so the holder's label is this computer's own.
    EXPECT_EQ(refused["active_router"]["machine_label"], here);

    ClaimOutcome out = as_second_installation([&] { return claim_before_start(config); });
    EXPECT_FALSE(out.may_start);
    EXPECT_EQ(out.box_title, "Sortwell already running");
    // Only the beginning is compared, because the time after "Last seen: " changes from run to
    // run.
    EXPECT_EQ(out.box_informative.rfind("Sortwell is already routing this shared inbox on " + here + ".\n\nLast seen: ", 0),
              0u)
        << out.box_informative;
    // The box names the holder's machine, while the toast uses the general wording.
    EXPECT_EQ(out.toast, "Sortwell is already routing this inbox on " + other + ".");
    EXPECT_EQ(as_second_installation([&] { return check_router_lock(config); }), HeartbeatResult::Lost);

    // The refused claim and the heartbeat of the second installation must not have taken the lock
    // from the first.
    EXPECT_EQ(check_router_lock(config), HeartbeatResult::Held);
    (void)release_router_lock(config);
    // A heartbeat does not claim: once released, the lock stays lost until the next claim.
    EXPECT_EQ(check_router_lock(config), HeartbeatResult::Lost);
    // The released lock goes to the second installation, and the first is now the one refused.
    EXPECT_TRUE(as_second_installation([&] { return claim_before_start(config); }).may_start);
    EXPECT_FALSE(claim_before_start(config).may_start);
}

// ---- What the window shows ----

struct PlatformWords {
    const char* name;
    Platform platform;
    std::string other;         // other-machine label
    std::string stop_on;       // its word without "another "
    std::string this_machine;  // capitalised platform label
};

// The texts are built from labels passed in as arguments, so the wording for all three platforms
// can be checked on any one of them.
const PlatformWords kPlatforms[] = {
    {"Windows", Platform::Windows, "another PC", "PC", "This PC"},
    {"macOS", Platform::MacOS, "another Mac", "Mac", "This Mac"},
    {"other", Platform::Other, "another computer", "computer", "This computer"},
};

TEST(RouterLockTexts, ClaimOutcomesOnEachPlatform)
{
    for (const auto& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        const std::string other = platform_utils::other_machine_label_for(p.platform);
        // An ASSERT, because the texts below are made from this label and would fail for the same
        // reason.
        ASSERT_EQ(other, p.other);
        const std::string stop = "Stop Sortwell on the " + p.stop_on +
                                 ", then try again. This prevents the same email being routed twice.";

        // The outcome when the service gave no usable answer. It has a box but no toast, unlike a
        // refusal, which has both.
        ClaimOutcome failed = claim_failure_outcome(other);
        EXPECT_FALSE(failed.may_start);
        EXPECT_EQ(failed.box_title, "Could not check router lock");
        EXPECT_EQ(failed.box_text, "Sortwell could not check whether this inbox is already routing on " + p.other + ".");
        EXPECT_EQ(failed.box_informative, "For email safety, Sortwell has not started routing. Please check your "
                                          "internet connection and try again.");
        EXPECT_EQ(failed.toast, "");

        struct Answer {
            const char* name;
            ojson answer;
            std::string informative;
        };
        // Blanks around the holder's label and time are trimmed. A blank or absent label falls
        // back to the general wording, and without a time the whole "Last seen" paragraph is left
        // out. An active_router that is not an object, such as "x", counts as absent.
        const Answer refusals[] = {
            {"holder named, last seen", ojson::parse(R"({"allowed": false, "active_router":
                {"machine_label": " FRONT-DESK ", "last_seen_at": " 2024-05-01 10:15:30 UTC "}})"),
             "Sortwell is already routing this shared inbox on FRONT-DESK.\n\nLast seen: 2024-05-01 10:15:30 UTC\n\n" +
                 stop},
            {"no active_router", ojson{{"allowed", false}},
             "Sortwell is already routing this shared inbox on " + p.other + ".\n\n" + stop},
            {"holder without label or time", ojson::parse(R"({"allowed": false, "active_router": {}})"),
             "Sortwell is already routing this shared inbox on " + p.other + ".\n\n" + stop},
            {"blank label and time", ojson::parse(R"({"active_router": {"machine_label": "  ", "last_seen_at": ""}})"),
             "Sortwell is already routing this shared inbox on " + p.other + ".\n\n" + stop},
            {"allowed not strictly true", ojson::parse(R"({"allowed": "true", "active_router": "x"})"),
             "Sortwell is already routing this shared inbox on " + p.other + ".\n\n" + stop},
        };
        for (const auto& r : refusals) {
            SCOPED_TRACE(r.name);
            ClaimOutcome out = claim_outcome(r.answer, other);
            // Only the JSON value true allows a start; the text "true" and a missing "allowed" are
            // both refusals.
            EXPECT_FALSE(out.may_start);
            EXPECT_EQ(out.box_title, "Sortwell already running");
            EXPECT_EQ(out.box_text, "This shared inbox is already being routed.");
            EXPECT_EQ(out.box_informative, r.informative);
            EXPECT_EQ(out.toast, "Sortwell is already routing this inbox on " + p.other + ".");
        }

        ClaimOutcome ok = claim_outcome(ojson{{"allowed", true}}, other);
        EXPECT_TRUE(ok.may_start);
        // Empty texts on success: there is nothing to show.
        EXPECT_EQ(ok.box_title, "");
        EXPECT_EQ(ok.toast, "");
    }
}

TEST(RouterLockTexts, LockLostOnEachPlatform)
{
    for (const auto& p : kPlatforms) {
        SCOPED_TRACE(p.name);
        // The capitalised form is needed as the label opens the sentence; the other machine's
        // label stands in the middle of it.
        RouterLockLostTexts t = router_lock_lost_texts(platform_utils::machine_label_for(p.platform, true),
                                                       platform_utils::other_machine_label_for(p.platform));
        EXPECT_EQ(t.state_text, "Sortwell paused");
        EXPECT_EQ(t.state_colour, "#F59E0B");
        EXPECT_EQ(t.box_title, "Router lock lost");
        EXPECT_EQ(t.box_text, "Sortwell has stopped routing.");
        EXPECT_EQ(t.box_informative, p.this_machine +
                                         " no longer holds the routing lock for this shared inbox. This can happen if "
                                         "routing was started on " +
                                         p.other + ". Your emails will remain safely in Outlook.");
    }
}

TEST(RouterLockTexts, OnlyHeldTrueKeepsRouting)
{
    struct Row {
        const char* answer;
        HeartbeatResult expected;
    };
    // An answer that arrives but lacks a strict true means Lost, even for 1 or the text "true", so
    // routing stops when in doubt. "allowed" belongs to a claim and does not stand in for "held".
    const Row rows[] = {
        {R"({"held": true})", HeartbeatResult::Held},
        {R"({"held": false})", HeartbeatResult::Lost},
        {R"({})", HeartbeatResult::Lost},
        {R"({"held": "true"})", HeartbeatResult::Lost},
        {R"({"held": 1})", HeartbeatResult::Lost},
        {R"({"allowed": true})", HeartbeatResult::Lost},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(heartbeat_result(ojson::parse(row.answer)), row.expected);
    }
}

}  // namespace
}  // namespace sortwell
