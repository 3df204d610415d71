// Reset and Skip from the activity panel while the real engine (the sortwell program in engine
// mode, against the sandbox) routes a stream of mail and saves the same state file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control_panel/activity_rotation.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "support/engine_process.h"
#include "support/sandbox_process.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace sortwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::SandboxProcess;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;

constexpr const char* OFFICE = "office@shop.example";
constexpr const char* CONVERSATION = "AAQkADc0NjFhZmE3LTI5ZDItNDQ2Ny1hMGQ2LTg2";
constexpr int FOLLOW_UPS = 60;

ojson person(const std::string& name, const std::string& email)
{
    return ojson{{"name", name}, {"email", email}, {"availability", "active"}, {"active", true},
                 {"auto_hours_enabled", false}};
}

// Three people in the rotation; every follow-up in the conversation sticks to its first owner,
// so the engine changes the state with each message but never moves the rotation itself.
ojson team()
{
    ojson c = ojson::object();
    c["azure"] = {{"client_id", "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0"},
                  {"tenant_id", "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7"}};
    c["shared_inbox"] = OFFICE;
    c["sleep_seconds"] = 1;
    c["dry_run"] = false;
    c["master_control"] = {{"enabled", false}};
    c["people"] = ojson::object();
    c["people"]["amy"] = person("Amy", "amy@shop.example");
    c["people"]["ben"] = person("Ben", "ben@shop.example");
    c["people"]["cara"] = person("Cara", "cara@shop.example");
    c["rules"] = ojson::array({ojson{{"type", "sticky_thread"}, {"ttl_hours", 48}, {"enabled", true}},
                               ojson{{"type", "round_robin"}}});
    c["move_to_allocated"] = true;
    return c;
}

ojson mail(int n)
{
    return ojson{{"subject", n == 0 ? std::string("Boiler noise") : "Re: Boiler noise (" + std::to_string(n) + ")"},
                 {"from", "loyal@customer.example"},
                 {"toRecipients", {OFFICE}},
                 {"conversationId", CONVERSATION},
                 {"body", {{"contentType", "text"}, {"content", "Still noisy."}}},
                 {"receivedDateTime", "2026-03-02T09:00:00Z"}};
}

std::vector<ojson> log_lines() { return testing::read_json_lines(paths::routing_log()); }

std::size_t routed_count()
{
    std::size_t n = 0;
    for (const auto& line : log_lines())
        if (!line.value("ui_action", false)) ++n;
    return n;
}

TEST(RotationWithEngine, ResetAndSkipAreNeverLostWhileTheEngineRoutesAndSaves)
{
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directories(data);
    ScopedEnv data_dir("SORTWELL_DATA_DIR", data.string());

    ojson seed = ojson::object();
    seed["signed_in_user"] = {{"displayName", "Dana Manager"}, {"mail", "dana@shop.example"}};
    seed["mailboxes"] = ojson::array();
    seed["mailboxes"].push_back({{"address", OFFICE}, {"folders", {"Allocated"}}, {"inbox", ojson::array({mail(0)})}});
    for (const char* a : {"amy@shop.example", "ben@shop.example", "cara@shop.example"})
        seed["mailboxes"].push_back({{"address", a}});
    SandboxProcess sandbox(tmp.path(), seed);
    ASSERT_GT(sandbox.port(), 0);

    const ojson cfg = team();
    testing::write_file(data / "config.json", cfg.dump(2));
    EngineProcess engine(data, {{"SORTWELL_GRAPH_BASE", sandbox.graph_base()},
                                {"SORTWELL_AUTHORITY_HOST", sandbox.base_url()}});
    ASSERT_TRUE(wait_until([] { return routed_count() >= 1; }, 20s)) << engine.output();
    const ojson owner = log_lines().front()["assignee"];
    ASSERT_TRUE(owner.is_string()) << log_lines().front().dump();

    // Follow-ups arrive over a few polls while the panel resets and then skips without pause:
    // the engine refreshes the rotation before each decision and saves after each poll that
    // routed something, so some skips land between its refresh and its save.
    std::thread sender([&] {
        for (int n = 1; n <= FOLLOW_UPS; ++n) {
            sandbox.deliver(OFFICE, mail(n));
            std::this_thread::sleep_for(40ms);
        }
    });
    activity::reset_rotation(cfg, false);
    int skips = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        ASSERT_TRUE(activity::skip_rotation(cfg, false));
        if (++skips % 50 == 0 && routed_count() >= 1 + FOLLOW_UPS) break;
    }
    sender.join();
    ASSERT_TRUE(wait_until([] { return routed_count() >= 1 + FOLLOW_UPS; }, 30s)) << engine.output();
    testing::write_file(data / ".sortwell.stop", "");
    ASSERT_TRUE(engine.wait_exit(10s)) << engine.output();

    // Every follow-up went to the conversation's owner; none was held or routed twice.
    std::vector<ojson> routed;
    std::vector<ojson> manual;
    for (auto& line : log_lines()) (line.value("ui_action", false) ? manual : routed).push_back(line);
    ASSERT_EQ(routed.size(), static_cast<std::size_t>(1 + FOLLOW_UPS));
    for (std::size_t i = 1; i < routed.size(); ++i) {
        SCOPED_TRACE(routed[i].dump());
        EXPECT_EQ(routed[i]["matched_rule"], "STICKY_THREAD:48h");
        EXPECT_EQ(routed[i]["assignee"], owner);
    }

    // The engine did route while the panel was changing the rotation: both append to the log,
    // so routed entries stand between the manual ones.
    const std::vector<ojson> lines = log_lines();
    std::size_t first_manual = lines.size(), last_manual = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].value("ui_action", false)) continue;
        first_manual = std::min(first_manual, i);
        last_manual = i;
    }
    int routed_meanwhile = 0;
    for (std::size_t i = first_manual; i < last_manual; ++i)
        if (!lines[i].value("ui_action", false)) ++routed_meanwhile;
    EXPECT_GE(routed_meanwhile, 10) << "the test no longer overlaps the engine's work with the panel's";

    // Each manual change counted from the one before it: the engine never put back a pointer
    // the panel had moved.
    ASSERT_EQ(manual.size(), static_cast<std::size_t>(1 + skips));
    EXPECT_EQ(manual[0]["action"], "reset_rotation");
    for (int i = 0; i < skips; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(manual[i + 1]["action"], "skip_rotation");
        ASSERT_EQ(manual[i + 1]["ptr_before"], i % 3);
        ASSERT_EQ(manual[i + 1]["ptr_after"], (i + 1) % 3);
    }
    const json state = json::parse(testing::read_file(paths::state_file(false)));
    EXPECT_EQ(state["ptr"], skips % 3);
    EXPECT_EQ(state["rr_next_general"], (std::vector<std::string>{"amy", "ben", "cara"})[skips % 3]);
    // And the panel never dropped what the engine saved: the conversation's owner is kept.
    const std::string key = std::string("thread:") + CONVERSATION;
    ASSERT_TRUE(state["sticky"].contains(key)) << state["sticky"].dump();
    const std::string owner_id = state["sticky"][key].value("assignee", "");
    ASSERT_TRUE(cfg["people"].contains(owner_id)) << owner_id;
    EXPECT_EQ(cfg["people"][owner_id]["name"], owner);
}

}  // namespace
}  // namespace sortwell
