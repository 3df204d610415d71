// The real sortwell executable in engine mode against the real sortwell-sandbox: what ends up
// in the mailboxes, the routing log, the state file and the runtime status, and how the
// process stops.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/text.h"
#include "support/engine_process.h"
#include "support/sandbox_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sortwell::json;
using sortwell::ojson;
using sortwell::testing::EngineProcess;
using sortwell::testing::count_of;
using sortwell::testing::EnvChanges;
using sortwell::testing::SandboxProcess;
using sortwell::testing::TempDir;
using sortwell::testing::wait_until;
using namespace std::chrono_literals;

// The shared inbox. It and the three staff addresses share the shop.example domain, which
// make_config lists under ignore_domains, while the customers and suppliers in these tests use
// other domains.
constexpr const char* OFFICE = "office@shop.example";
constexpr const char* AMY = "amy@shop.example";
constexpr const char* BEN = "ben@shop.example";
constexpr const char* CARA = "cara@shop.example";
constexpr const char* TENANT = "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7";
constexpr const char* CLIENT = "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";
// Key under which the sandbox counts inbox listings in "by_route". It has to match the sandbox's
// own spelling of the route: listings() reads an absent key as 0, so a mismatch would show up as
// waits that time out.
constexpr const char* LISTING = "GET /v1.0/users/{mailbox}/mailFolders/{folder}/messages";

// The "active" flag is derived from availability, and just the exact word "active" sets it:
// "available" and "off" both give false. AHeldMessageIsLoggedOnceUntilItsSignatureChanges relies
// on this to leave the rotation without anyone.
ojson person(const std::string& name, const std::string& email, const std::string& availability,
             const std::string& dot)
{
    return ojson{{"name", name},
                 {"email", email},
                 {"availability", availability},
                 {"active", availability == "active"},
                 {"dot", dot},
                 {"auto_hours_enabled", false}};
}

// Three people, a newsletter filter, an accounts special rule for Cara, 48-hour stickiness.
ojson make_config(bool live)
{
    ojson c = ojson::object();
    c["azure"] = {{"client_id", CLIENT}, {"tenant_id", TENANT}};
    c["shared_inbox"] = OFFICE;
    // One second between polls keeps wait_for_polls well inside its 20-second limit. The stop-file
    // test raises this to 30 to get a pause long enough to interrupt.
    c["sleep_seconds"] = 1;
    c["dry_run"] = !live;
    c["master_control"] = {{"enabled", false}};
    c["extract_sticky"] = {{"enabled", true},
                           {"only_if_sender_contains", {"forms@webforms.example"}},
                           {"only_if_subject_contains", ojson::array()},
                           {"ignore_domains", {"shop.example"}}};
    c["people"] = ojson::object();
    c["people"]["amy"] = person("Amy", AMY, "active", "🔴");
    c["people"]["ben"] = person("Ben", BEN, "active", "🔵");
    c["people"]["cara"] = person("Cara", CARA, "active", "🟡");
    // The order of the pushes matters to the tests as well as to the engine:
    // AHeldMessageIsLoggedOnceUntilItsSignatureChanges reaches the Accounts rule as rules[2], so a
    // rule added before it would shift that index.
    c["rules"] = ojson::array();
    c["rules"].push_back({{"type", "direct_override"}});
    // With an empty forward_to the filter sends no copies. A match is prefixed, marked read and
    // left in the shared inbox, which is what the "Weekly deals" row expects.
    c["rules"].push_back({{"type", "filter"},
                          {"name", "Newsletters"},
                          {"phrases", {"unsubscribe"}},
                          {"prefix", "[News] "},
                          {"forward_to", ojson::array()}});
    c["rules"].push_back({{"type", "special"},
                          {"name", "Accounts"},
                          {"keywords", {"invoice"}},
                          {"route_mode", "single"},
                          {"target", "cara"},
                          {"target_group", ojson::array()},
                          {"special_only_members", ojson::array()}});
    c["rules"].push_back({{"type", "sticky_thread"}, {"ttl_hours", 48}, {"enabled", true}});
    c["rules"].push_back({{"type", "round_robin"}});
    // These two settings decide what becomes of a routed original: it moves to Allocated, and its
    // subject gains the assignee's dot and name, as in "[🔵 Ben] Leaking tap".
    c["move_to_allocated"] = true;
    c["colour_code_original"] = true;
    return c;
}

// The minute must be two digits, since it is pasted into the timestamp: "07" gives
// 2026-03-02T09:07:00Z. The subject is repeated in the body, so a sandbox fault can pick out one
// message's request by its text. Tests add isRead, conversationId or CC fields themselves where
// they need them.
ojson mail(const std::string& subject, const std::string& from, const std::string& minute)
{
    return ojson{{"subject", subject},
                 {"from", from},
                 {"toRecipients", {OFFICE}},
                 {"body", {{"contentType", "text"}, {"content", "Hello,\nplease help with: " + subject}}},
                 {"receivedDateTime", "2026-03-02T09:" + minute + ":00Z"}};
}

// Only the shared mailbox gets an Allocated folder and starting mail. The staff mailboxes begin
// empty, so whatever a test finds in them was put there by the engine.
ojson seed(const ojson& office_inbox)
{
    ojson s = ojson::object();
    s["signed_in_user"] = {{"displayName", "Dana Manager"}, {"mail", "dana@shop.example"}};
    s["mailboxes"] = ojson::array();
    s["mailboxes"].push_back({{"address", OFFICE}, {"folders", {"Allocated"}}, {"inbox", office_inbox}});
    for (const char* a : {AMY, BEN, CARA}) s["mailboxes"].push_back({{"address", a}});
    return s;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    // The length check has to come first: with a tail longer than s, the unsigned subtraction
    // would wrap round and compare would throw out_of_range.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The subject itself, or the subject behind a bracketed prefix.
bool is_subject(const ojson& value, const std::string& subject)
{
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    // Requiring "] " right before the subject keeps a reply apart from its original: "[🔵 Ben] Re:
    // Leaking tap" ends in "] Re: Leaking tap", so it matches "Re: Leaking tap" but not "Leaking
    // tap".
    return s == subject || ends_with(s, "] " + subject);
}

// Each test gets its own temporary directory, sandbox and engine. The order of calls is
// start_sandbox, then write_config, then start_engine, because start_engine asks the running
// sandbox for its addresses and the engine reads its settings from data(). Tests then watch from
// outside through the log, the status file, the state file and the sandbox's own request counts.
class EngineE2E : public ::testing::Test {
protected:
    // The engine's files sit in a subdirectory of their own, so a looping test can wipe them with
    // remove_all(data()) and keep the temporary directory itself.
    fs::path data() const { return dir_ / "data"; }

    void start_sandbox(const ojson& office_inbox)
    {
        // The new sandbox is built before the assignment releases an old one. Tests that loop
        // therefore reset sandbox_ first, or two sandboxes would overlap in the same directory.
        sandbox_ = std::make_unique<SandboxProcess>(dir_.path(), seed(office_inbox));
        // A fatal assertion in a helper returns from the helper alone; the calling test carries on
        // with its next statement.
        ASSERT_GT(sandbox_->port(), 0);
    }

    // Replaced in one rename, as the control panel saves it: the running engine never reads a
    // half-written file.
    void write_config(const ojson& config) { write_config_text(config.dump(2)); }
    // Takes raw text so that a test can also save something that is not JSON. The temporary name
    // lies in the same directory as config.json, which keeps the rename within one file system,
    // where POSIX replaces the target atomically.
    void write_config_text(const std::string& text)
    {
        fs::create_directories(data());
        sortwell::testing::write_file(data() / "config.json.new", text);
        fs::rename(data() / "config.json.new", data() / "config.json");
    }

    // Needs a started sandbox, whose addresses it hands to the engine in place of the real Graph
    // and sign-in hosts. When a test starts a second engine, it first waits for the earlier
    // process to exit, because the new process is created before the old object is released.
    void start_engine(EnvChanges extra = {})
    {
        EnvChanges env{{"SORTWELL_GRAPH_BASE", sandbox_->graph_base()},
                       {"SORTWELL_AUTHORITY_HOST", sandbox_->base_url()}};
        env.insert(env.end(), extra.begin(), extra.end());
        engine_ = std::make_unique<EngineProcess>(data(), env);
    }

    // Ends the engine through the stop file and checks that it ended well.
    void stop_engine()
    {
        sortwell::testing::write_file(data() / ".sortwell.stop", "1");
        // The engine object stays in place after the exit, so output() can still be read in
        // failure messages that follow stop_engine().
        auto code = engine_->wait_exit(10s);
        ASSERT_TRUE(code) << "the engine did not stop; it wrote:\n" << engine_->output();
        EXPECT_EQ(*code, 0);
    }

    // Reads the whole log afresh on each call, so two calls can differ while the engine runs.
    // Tests that need a consistent view keep the result in a local variable. Before anything has
    // been logged the list is empty.
    std::vector<ojson> log_entries() const
    {
        return sortwell::testing::read_json_lines(data() / "logs" / "sortwell.log.jsonl");
    }

    // Waits for at least n entries, counted from the start of the file and not from the call:
    // after a restart the earlier entries still count. A test that needs an exact number compares
    // the size itself, often after some further polls.
    bool wait_for_entries(std::size_t n, std::chrono::milliseconds limit = 20s)
    {
        return wait_until([&] { return log_entries().size() >= n; }, limit, 50ms);
    }

    // Made for repeated polling while the engine runs: a missing file, text that does not parse
    // and a value that is not an object all come back as an empty object. Callers read it with
    // value() and a default, so such a moment just means another try.
    ojson status() const
    {
        std::error_code ec;
        if (!fs::exists(data() / "runtime_status.json", ec)) return ojson::object();
        ojson s = ojson::parse(sortwell::testing::read_file(data() / "runtime_status.json"), nullptr, false);
        return s.is_object() ? s : ojson::object();
    }

    // No value means that the engine has not saved this file. Unlike status(), the parse here
    // throws on malformed text, so a damaged state file fails the test and does not pass for an
    // absent one.
    std::optional<json> state(const char* name = "state.json") const
    {
        std::error_code ec;
        if (!fs::exists(data() / name, ec)) return std::nullopt;
        return json::parse(sortwell::testing::read_file(data() / name));
    }

    // The sandbox has answered every Graph and identity request it took (it keeps the last 1,000,
    // more than any test here makes).
    bool every_request_answered() const
    {
        ojson r = sandbox_->get("/sandbox/requests");
        // "total" counts requests taken and "recent" holds those answered, so equal numbers mean
        // that none is still being held.
        return r.is_object() && r["recent"].size() == r.value("total", std::size_t{0});
    }

    // Inbox listings the engine has made so far (one per poll that got past sign-in).
    long long listings() const
    {
        // The count belongs to the sandbox and runs on when an engine is restarted against the
        // same one. Before the first poll the route has no entry yet, which counts as 0.
        ojson r = sandbox_->get("/sandbox/requests");
        return r.is_object() ? r["by_route"].value(LISTING, 0LL) : 0;
    }

    // Waits until `n` more polls have finished (the poll after them has listed the inbox).
    bool wait_for_polls(int n, std::chrono::milliseconds limit = 20s)
    {
        // With 4 listings made and n = 3 the target is 8. Listings 5, 6 and 7 open the three polls
        // waited for, and listing 8 can come only once the third has finished. Without the + 1 the
        // wait could end while that last poll was still working on its messages.
        const long long target = listings() + n + 1;
        return wait_until([&] { return listings() >= target; }, limit, 50ms);
    }

    // The message of a mailbox's folder with this subject (perhaps behind a prefix).
    std::optional<ojson> find(const std::string& box, const std::string& folder, const std::string& subject) const
    {
        // Returns a copy of the first match in the folder's order. Since a prefixed subject
        // matches too, a caller that cares about the prefix has to compare "subject" itself.
        for (const auto& m : sandbox_->folder_messages(box, folder))
            if (is_subject(m["subject"], subject)) return m;
        return std::nullopt;
    }

    // Gives the earliest matching entry. Once a message has been logged a second time, as after a
    // restart in test mode, the later entry cannot be reached this way.
    std::optional<ojson> entry_for(const std::string& subject) const
    {
        for (const auto& e : log_entries())
            if (is_subject(e["subject"], subject)) return e;
        return std::nullopt;
    }

    // Every message of the shared inbox was routed: each reached exactly one person exactly
    // once (counted in their inboxes), was logged once, and left the inbox.
    void expect_each_routed_once(std::size_t total) const
    {
        std::map<std::string, int> copies;
        for (const char* box : {AMY, BEN, CARA})
            for (const auto& m : sandbox_->folder_messages(box, "Inbox")) ++copies[m["subject"].get<std::string>()];
        // The number of distinct subjects exposes a lost message and the per-subject count below
        // exposes a doubled one. Neither would do alone: one lost and one doubled message still
        // add up to the right number of copies.
        EXPECT_EQ(copies.size(), total);
        for (const auto& [subject, n] : copies) EXPECT_EQ(n, 1) << subject << " reached people " << n << " times";
        const auto entries = log_entries();
        std::set<std::string> ids;
        for (const auto& e : entries) ids.insert(e["message_id"].get<std::string>());
        EXPECT_EQ(ids.size(), entries.size()) << "a message was logged twice";
        EXPECT_EQ(entries.size(), total);
        EXPECT_TRUE(sandbox_->folder_messages(OFFICE, "Inbox").empty());
        EXPECT_EQ(sandbox_->folder_messages(OFFICE, "Allocated").size(), total);
    }

    // Members are destroyed in reverse order: the engine goes first, then the sandbox it talks to,
    // and last the directory that both use.
    TempDir dir_;
    std::unique_ptr<SandboxProcess> sandbox_;
    std::unique_ptr<EngineProcess> engine_;
};

// Seeds one message for each kind of decision, then compares each message's log entry, the
// original in the shared mailbox and the three staff inboxes with a table. It ends by showing that
// idle polls write nothing.
TEST_F(EngineE2E, LiveRoutingCarriesEachKindOfDecisionOutInTheMailbox)
{
    ojson inbox = ojson::array();
    ojson tap = mail("Leaking tap", "jo@customer.example", "01");
    // The follow-up delivered later carries the same conversationId, which ties it to the person
    // who got this message.
    tap["conversationId"] = "conv-tap";
    tap["attachments"] = {{{"name", "tap.jpg"}, {"contentType", "image/jpeg"}, {"contentBytes", "/9j/4AAQSkZJRg=="}}};
    inbox.push_back(tap);
    ojson radiator = mail("Radiator cold", "tom@customer.example", "02");
    // Ben is already copied in, so the message counts as his: it is assigned to him and filed, but
    // no routed copy goes out.
    radiator["ccRecipients"] = {BEN};
    inbox.push_back(radiator);
    ojson news = mail("Weekly deals", "news@supplies.example", "03");
    news["body"]["content"] = "Big savings this week. Click here to unsubscribe.";
    inbox.push_back(news);
    inbox.push_back(mail("Invoice INV-1 for copper pipe", "accounts@supplier.example", "04"));
    ojson form = mail("New enquiry from website contact form", "forms@webforms.example", "05");
    form["body"] = {{"contentType", "html"},
                    {"content", "<p>Name: Priya</p><p>Email: priya@home.example</p><p>Tap drips.</p>"}};
    inbox.push_back(form);
    // A staff member's own answer to a customer with the office in CC. It is not new work, so it
    // gets a review prefix, no assignee, and stays in the shared inbox.
    ojson reply = mail("Re: Your boiler quote", AMY, "06");
    reply["toRecipients"] = {"jo@customer.example"};
    reply["ccRecipients"] = {OFFICE};
    inbox.push_back(reply);
    ojson thanks = mail("Old thanks", "sam@customer.example", "07");
    // The one message of the seven that is already read when the engine first looks, which is why
    // the wait below is for six entries.
    thanks["isRead"] = true;
    inbox.push_back(thanks);
    start_sandbox(inbox);
    write_config(make_config(true));
    start_engine();
    ASSERT_TRUE(wait_for_entries(6)) << engine_->output();

    // A follow-up in the same conversation arrives later.
    ojson follow = mail("Re: Leaking tap", "jo@customer.example", "30");
    follow["conversationId"] = "conv-tap";
    sandbox_->deliver(OFFICE, follow);
    ASSERT_TRUE(wait_for_entries(7)) << engine_->output();

    struct Row {
        std::string subject;
        std::string matched_rule;
        ojson assignee;
        const char* sent_to;     // mailbox that received the routed copy, or null
        std::string reply_to;    // reply-to of the routed copy
        std::string folder;      // where the original ends up
        std::string new_subject; // the original's subject in the mailbox afterwards
    };
    // The rows are looked up by subject, so their order here does not matter. The table does fix
    // who takes which turn: the web form of 09:05 takes the rotation's first turn (Amy) and the
    // tap of 09:01 the second (Ben). The invoice goes to Cara by its rule, and the follow-up
    // returns to Ben through its thread, so neither depends on whose turn it is.
    const std::vector<Row> rows = {
        {"New enquiry from website contact form", "RR", "Amy", AMY, "priya@home.example", "Allocated",
         "[🔴 Amy] New enquiry from website contact form"},
        {"Invoice INV-1 for copper pipe", "SPECIAL:Accounts", "Cara", CARA, "accounts@supplier.example", "Allocated",
         "[🟡 Cara] Invoice INV-1 for copper pipe"},
        {"Weekly deals", "FILTER:Newsletters", nullptr, nullptr, "", "Inbox", "[News] Weekly deals"},
        {"Radiator cold", "CC_DIRECT", "Ben", nullptr, "", "Allocated", "[🔵 Ben] Radiator cold"},
        {"Leaking tap", "RR", "Ben", BEN, "jo@customer.example", "Allocated", "[🔵 Ben] Leaking tap"},
        {"Re: Your boiler quote", "STAFF_REPLY_COPY", nullptr, nullptr, "", "Inbox",
         "⚠️ [Staff Reply – Review] Re: Your boiler quote"},
        {"Re: Leaking tap", "STICKY_THREAD:48h", "Ben", BEN, "jo@customer.example", "Allocated",
         "[🔵 Ben] Re: Leaking tap"},
    };
    const auto entries = log_entries();
    // wait_for_entries accepts more than it asked for, so the exact count is checked here: a
    // surplus entry would mean that some message was handled twice.
    ASSERT_EQ(entries.size(), rows.size()) << engine_->output();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.subject);
        auto entry = entry_for(row.subject);
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["matched_rule"], row.matched_rule);
        // A nullptr in the table becomes JSON null, so these rows demand that the log names no
        // assignee.
        EXPECT_EQ((*entry)["assignee"], row.assignee);
        EXPECT_EQ((*entry)["subject"], row.new_subject);
        EXPECT_EQ((*entry)["dry_run"], false);
        EXPECT_EQ((*entry)["action_warnings"], ojson::array());

        auto original = find(OFFICE, row.folder, row.subject);
        ASSERT_TRUE(original) << "not in " << row.folder;
        EXPECT_EQ((*original)["subject"], row.new_subject);
        // This holds for mail that stays in the inbox too. The newsletter and the staff reply are
        // kept out of later polls by being read, not by being moved.
        EXPECT_EQ((*original)["isRead"], true);

        for (const char* box : {AMY, BEN, CARA}) {
            auto copy = find(box, "Inbox", row.subject);
            // find() would also accept a prefixed subject, but a person's copy has to carry the
            // plain one: the coloured prefix belongs to the office's original.
            bool got = copy && (*copy)["subject"] == row.subject;
            // Checks both directions: the right person has a copy and the other two have none. The
            // null test comes first because a std::string must not be built from a null pointer.
            EXPECT_EQ(got, row.sent_to && std::string(row.sent_to) == box) << box;
            if (!got) continue;
            EXPECT_EQ((*copy)["replyTo"][0]["emailAddress"]["address"], row.reply_to);
            const std::string body = (*copy)["body"]["content"];
            // This marker is what identifies the message if the person forwards it back;
            // HandBacksReturnToRotationThroughTheMarkerAndThroughADirectCopy uses it for that.
            EXPECT_EQ(count_of(body, "SW-ROTATE:"), 1) << body;
            EXPECT_NE(body.find("Reply to: " + row.reply_to), std::string::npos) << body;
        }
    }
    // The attachment travelled with the routed copy.
    auto tap_copy = find(BEN, "Inbox", "Leaking tap");
    ASSERT_TRUE(tap_copy);
    ASSERT_EQ((*tap_copy)["attachments"].size(), 1u);
    EXPECT_EQ((*tap_copy)["attachments"][0]["name"], "tap.jpg");
    // Mail already read is left alone.
    auto old = find(OFFICE, "Inbox", "Old thanks");
    ASSERT_TRUE(old);
    EXPECT_EQ((*old)["subject"], "Old thanks");

    // Polls that find nothing new leave the state file as it is. The poll that
    // logged the last entry saves after logging, so let it finish first.
    ASSERT_TRUE(wait_for_polls(1));
    auto saved = state();
    ASSERT_TRUE(saved);
    struct stat before{};
    ASSERT_EQ(::stat((data() / "state.json").c_str(), &before), 0);
    ASSERT_TRUE(wait_for_polls(3));
    struct stat after{};
    ASSERT_EQ(::stat((data() / "state.json").c_str(), &after), 0);
    // Two checks work together here. A file replaced by a rename would normally show a new inode
    // even with identical contents, while a change written in place would keep the inode but fail
    // the comparison of contents below.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(state(), saved);
    EXPECT_EQ(log_entries().size(), rows.size());
    stop_engine();
}

// In test mode the messages stay unread, so each poll lists them again. The engine has to remember
// which ones it has simulated; that memory lasts for one process, whereas the log and the
// test-mode state file outlive it.
TEST_F(EngineE2E, TestModeTouchesNothingAndSimulatesEachMessageOncePerProcess)
{
    ojson inbox = ojson::array();
    inbox.push_back(mail("Leaking tap", "jo@customer.example", "01"));
    inbox.push_back(mail("Invoice INV-2", "accounts@supplier.example", "02"));
    ojson news = mail("Weekly deals", "news@supplies.example", "03");
    news["body"]["content"] = "To unsubscribe click here.";
    inbox.push_back(news);
    start_sandbox(inbox);
    // Taken before the engine starts, so the later comparison covers whatever the engine might do
    // to the inbox.
    const ojson before = sandbox_->folder_messages(OFFICE, "Inbox");
    write_config(make_config(false));
    start_engine();
    ASSERT_TRUE(wait_for_entries(3)) << engine_->output();
    // Three more polls meet the same unread messages again. The count of exactly 3 entries below
    // shows that they were not simulated a second time.
    ASSERT_TRUE(wait_for_polls(3));

    auto entries = log_entries();
    ASSERT_EQ(entries.size(), 3u) << engine_->output();
    for (const auto& e : entries) EXPECT_EQ(e["dry_run"], true);
    // The log carries the subject the message would have been given, although the mailbox keeps
    // the plain one.
    EXPECT_EQ(entry_for("Leaking tap").value()["subject"], "[🔴 Amy] Leaking tap");
    EXPECT_EQ(entry_for("Invoice INV-2").value()["subject"], "[🟡 Cara] Invoice INV-2");
    EXPECT_EQ(entry_for("Weekly deals").value()["subject"], "[News] Weekly deals");
    EXPECT_EQ(count_of(engine_->output(), "TEST MODE → simulating routing with no mailbox changes"), 3);

    // The mailbox is exactly as it was: nothing sent, changed or moved.
    EXPECT_EQ(sandbox_->folder_messages(OFFICE, "Inbox"), before);
    for (const char* box : {AMY, BEN, CARA}) EXPECT_TRUE(sandbox_->folder_messages(box, "Inbox").empty()) << box;
    // Route keys begin with the HTTP method, so rfind("GET ", 0) == 0 is a test for that prefix.
    // Reads are allowed, and so are the sign-in requests, which are recognised by "oauth2" in the
    // route.
    const ojson served = sandbox_->get("/sandbox/requests");
    for (const auto& [route, count] : served["by_route"].items())
        EXPECT_TRUE(route.rfind("GET ", 0) == 0 || route.find("oauth2") != std::string::npos) << route;
    // Test mode keeps its rotation in a file of its own, so a trial run does not move the live
    // pointer.
    EXPECT_FALSE(state("state.json"));
    auto test_state = state("state.dry_run.json");
    ASSERT_TRUE(test_state);
    // Of the three messages, the tap alone takes a turn in the rotation; the invoice goes by its
    // special rule and the newsletter by its filter. The pointer therefore moves from 0 to 1.
    EXPECT_EQ((*test_state)["ptr"], 1);

    // A new engine process simulates the same unread mail again.
    stop_engine();
    start_engine();
    // The log is appended to across runs: 3 entries from the first process and 3 from the second
    // make 6. The two polls after that show that the new process does not repeat itself either.
    ASSERT_TRUE(wait_for_entries(6)) << engine_->output();
    ASSERT_TRUE(wait_for_polls(2));
    EXPECT_EQ(log_entries().size(), 6u);
    stop_engine();
}

TEST_F(EngineE2E, AHeldMessageIsLoggedOnceUntilItsSignatureChanges)
{
    start_sandbox(ojson::array({mail("Leaking tap", "jo@customer.example", "01")}));
    ojson config = make_config(true);
    // "available" is not "active", so with the other two off there is nobody to take general mail.
    config["people"]["amy"] = person("Amy", AMY, "available", "🔴");
    config["people"]["ben"] = person("Ben", BEN, "off", "🔵");
    config["people"]["cara"] = person("Cara", CARA, "off", "🟡");
    // rules[2] is the Accounts rule from make_config. Listing Ben there takes him out of the
    // general rotation, so his becoming active further down changes the set of active people but
    // still leaves nobody to route to.
    config["rules"][2]["special_only_members"] = {"ben"};
    write_config(config);
    start_engine();
    ASSERT_TRUE(wait_for_entries(1)) << engine_->output();
    ASSERT_TRUE(wait_for_polls(3));
    auto entries = log_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["matched_rule"], "NO_GENERAL_RR_USERS");
    // The console line follows the same rule as the log: it is printed once, though several polls
    // have seen the held message.
    EXPECT_EQ(count_of(engine_->output(), "Held in inbox"), 1);

    // Ben becomes active but is reserved for a special rule: still held, but the set of active
    // people changed, so it is news once.
    config["people"]["ben"] = person("Ben", BEN, "active", "🔵");
    write_config(config);
    // The engine is not restarted here: it picks up the changed config.json while running.
    ASSERT_TRUE(wait_for_entries(2)) << engine_->output();
    ASSERT_TRUE(wait_for_polls(3));
    entries = log_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["matched_rule"], "NO_GENERAL_RR_USERS");
    auto held = find(OFFICE, "Inbox", "Leaking tap");
    ASSERT_TRUE(held);
    // A held message has to stay unread, because that is what brings it before the next poll
    // again. It also keeps its plain subject, since nobody has been assigned.
    EXPECT_EQ((*held)["isRead"], false);
    EXPECT_EQ((*held)["subject"], "Leaking tap");

    // Cara comes on: routed at once.
    config["people"]["cara"] = person("Cara", CARA, "active", "🟡");
    write_config(config);
    ASSERT_TRUE(wait_for_entries(3)) << engine_->output();
    EXPECT_EQ(log_entries()[2]["matched_rule"], "RR");
    EXPECT_EQ(log_entries()[2]["assignee"], "Cara");
    EXPECT_TRUE(find(CARA, "Inbox", "Leaking tap"));
    stop_engine();
}

TEST_F(EngineE2E, AFailedSendLeavesTheMessageUnreadAndUnlogged)
{
    struct Row {
        int status;
        std::string rule;  // of the routing that follows
        // Where the rotation pointer stood when the logged decision was made. After the 503 it is
        // 1, because the failed attempt had already moved it from 0. After the 500 it is 0,
        // because the first decision is completed and not made anew.
        int ptr_before;
    };
    // Refused outright, no draft exists: the next poll decides again, from the state the failed
    // attempt left (the pointer has moved on, the thread is already Amy's). Unanswered, a draft
    // may exist: the next poll finishes the decision made.
    for (const Row& row : {Row{503, "STICKY_THREAD:48h", 1}, Row{500, "RR", 0}}) {
        SCOPED_TRACE(row.status);
        // The old engine goes before the sandbox it talks to, and both before the files are wiped;
        // an engine still running could write into the directory while it is being cleared.
        engine_.reset();
        sandbox_.reset();
        fs::remove_all(data());
        start_sandbox(ojson::array({mail("Leaking tap", "jo@customer.example", "01")}));
        // The routed copy's draft cannot be made.
        sandbox_->add_fault({{"match", {{"method", "POST"}, {"path_contains", "/messages"}}}, {"status", row.status}});
        write_config(make_config(true));
        start_engine();
        // The fault names no "times", so one request uses it up: the first attempt to make the
        // draft fails with this status, and the next poll's attempt gets through.
        const std::string failed = "⚠️ Routed send failed: Graph sendMail error: " + std::to_string(row.status);
        ASSERT_TRUE(wait_until([&] { return engine_->output().find(failed) != std::string::npos; }, 20s))
            << engine_->output();
        // Right after the failed send: unread, unlogged.
        auto original = find(OFFICE, "Inbox", "Leaking tap");
        // The failure line is printed before the pause of sleep_seconds, so these checks see the
        // mailbox between the failed attempt and the poll that completes the routing.
        ASSERT_TRUE(original);
        EXPECT_EQ((*original)["isRead"], false);
        EXPECT_EQ((*original)["subject"], "Leaking tap");
        EXPECT_TRUE(log_entries().empty());

        ASSERT_TRUE(wait_for_entries(1)) << engine_->output();
        auto entries = log_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]["matched_rule"], row.rule);
        EXPECT_EQ(entries[0]["assignee"], "Amy");
        EXPECT_EQ(entries[0]["ptr_before"], row.ptr_before);
        EXPECT_TRUE(find(OFFICE, "Allocated", "Leaking tap"));
        // Exactly one copy, whichever way the first attempt failed: the retry neither lost the
        // message nor sent it twice.
        EXPECT_EQ(sandbox_->folder_messages(AMY, "Inbox").size(), 1u);
        stop_engine();
    }
}

TEST_F(EngineE2E, HandBacksReturnToRotationThroughTheMarkerAndThroughADirectCopy)
{
    ojson inbox = ojson::array();
    ojson tap = mail("Leaking tap", "jo@customer.example", "01");
    // Lee appears twice in different letter case. The hand-back's CC line is expected to show the
    // address once, in its first spelling, followed by Kim's.
    tap["ccRecipients"] = {"lee@customer.example", "LEE@customer.example", "kim@customer.example"};
    inbox.push_back(tap);
    ojson radiator = mail("Radiator cold", "tom@customer.example", "02");
    // Ben gets no routed copy of this one, so his forward below carries no marker and has to be
    // recognised in another way.
    radiator["ccRecipients"] = {BEN};
    inbox.push_back(radiator);
    start_sandbox(inbox);
    write_config(make_config(true));
    start_engine();
    ASSERT_TRUE(wait_for_entries(2)) << engine_->output();
    // These are fatal because the steps after them are built on the result: the hand-back quotes
    // Amy's copy, and the forward comes from Ben as the person copied in.
    ASSERT_EQ(entry_for("Leaking tap").value()["assignee"], "Amy");
    ASSERT_EQ(entry_for("Radiator cold").value()["matched_rule"], "CC_DIRECT");

    // Amy forwards her routed copy back; Ben forwards the customer's mail he was copied on.
    auto amy_copy = find(AMY, "Inbox", "Leaking tap");
    ASSERT_TRUE(amy_copy);
    // The body contains the marker of Amy's copy. Quoting it below is what carries the marker back
    // to the engine.
    const std::string first_body = (*amy_copy)["body"]["content"];
    ojson hand_back = {{"subject", "FW: Leaking tap"},
                       {"from", AMY},
                       {"toRecipients", {OFFICE}},
                       {"body", {{"contentType", "html"}, {"content", "<p>Not mine, sorry.</p>" + first_body}}}};
    sandbox_->deliver(OFFICE, hand_back);
    ojson forward = {{"subject", "Fwd: Radiator cold"},
                     {"from", BEN},
                     {"toRecipients", {OFFICE}},
                     {"body", {{"contentType", "text"},
                               {"content", "Off this week.\n\nFrom: tom@customer.example\nRadiator cold"}}}};
    sandbox_->deliver(OFFICE, forward);
    ASSERT_TRUE(wait_for_entries(4)) << engine_->output();

    const std::string out = engine_->output();
    EXPECT_NE(out.find("RETURN TO ROTATION DETECTED → amy (marker)"), std::string::npos) << out;
    EXPECT_NE(out.find("RETURN TO ROTATION DETECTED → ben (direct_copy)"), std::string::npos) << out;

    struct Row {
        std::string subject;
        std::string returned_by;
        std::string customer;
    };
    for (const Row& row : {Row{"FW: Leaking tap", "amy", "jo@customer.example"},
                           Row{"Fwd: Radiator cold", "ben", "tom@customer.example"}}) {
        SCOPED_TRACE(row.subject);
        auto entry = entry_for(row.subject);
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["matched_rule"], "RETURN_TO_ROTATION");
        EXPECT_EQ((*entry)["return_to_rotation"], true);
        EXPECT_EQ((*entry)["returned_by"], row.returned_by);
        const std::string assignee = (*entry)["assignee"];
        // returned_by holds the key from the config ("amy") while the assignee is the display name
        // ("Amy"), so the name is lowered before comparing. A message must not go straight back to
        // the person who returned it.
        EXPECT_NE(sortwell::to_lower(assignee), row.returned_by);
        const char* box = assignee == "Amy" ? AMY : assignee == "Ben" ? BEN : CARA;
        auto copy = find(box, "Inbox", row.subject);
        ASSERT_TRUE(copy) << assignee;
        EXPECT_EQ((*copy)["replyTo"][0]["emailAddress"]["address"], row.customer);
        const std::string body = (*copy)["body"]["content"];
        EXPECT_EQ(count_of(body, "SW-ROTATE:"), 1) << body;
        EXPECT_NE(body.find("Returned to general rotation"), std::string::npos);
        EXPECT_TRUE(find(OFFICE, "Allocated", row.subject));
    }
    // The hand-back shows the first customer's CC list, each address once.
    auto copy = find(entry_for("FW: Leaking tap").value()["assignee"] == "Ben" ? BEN : CARA, "Inbox", "FW: Leaking tap");
    // Amy has been ruled out as assignee in the loop above, so looking at Ben and otherwise Cara
    // covers whoever has the copy.
    ASSERT_TRUE(copy);
    EXPECT_NE(std::string((*copy)["body"]["content"]).find("Original CC: lee@customer.example, kim@customer.example"),
              std::string::npos);
    // The earlier marker in the quoted copy was replaced by the hand-back's own.
    const auto old_marker = first_body.substr(first_body.find("SW-ROTATE:"), 50);
    // The search is for 50 characters, of which "SW-ROTATE:" is the first 10. The label alone
    // would not do, since the new marker begins with it too; the 40 characters after it tell the
    // two apart.
    EXPECT_EQ(std::string((*copy)["body"]["content"]).find(old_marker), std::string::npos);
    stop_engine();
}

// How soon it ends is measured in bench/engine_stop_bench.cpp; here, that it does not sleep out
// its pause.
TEST_F(EngineE2E, TheStopFileEndsAPausingEngineBeforeItsPauseIsOver)
{
    start_sandbox(ojson::array());
    ojson config = make_config(true);
    config["sleep_seconds"] = 30;
    write_config(config);
    // A stop request left over from an earlier run does not stop the new engine.
    sortwell::testing::write_file(data() / ".sortwell.stop", "1");
    start_engine();
    // The "?" default stands in while there is no status file, so a missing file is not mistaken
    // for the empty note that the condition waits for.
    ASSERT_TRUE(wait_until([&] { return listings() >= 1 && status().value("engine_note", "?") == ""; }, 20s))
        << engine_->output();
    // The poll's last line is out: the engine is in its pause (or about to enter it).
    ASSERT_TRUE(wait_until([&] { return engine_->output().find("No new emails.\n") != std::string::npos; }, 20s))
        << engine_->output();
    ASSERT_TRUE(engine_->running());

    sortwell::testing::write_file(data() / ".sortwell.stop", "1");
    auto code = engine_->wait_exit(10s);  // a third of the 30-second pause
    ASSERT_TRUE(code) << "the engine slept on through the stop request";
    EXPECT_EQ(*code, 0);
    // The engine removes the stop file as it obeys it, so the request is used up by one stop.
    EXPECT_FALSE(fs::exists(data() / ".sortwell.stop"));
    const ojson s = status();
    EXPECT_EQ(s["engine_state"], "stopped");
    EXPECT_EQ(s["engine_note"], "Sortwell stopped");
    EXPECT_TRUE(s.contains("started_ts"));
    EXPECT_TRUE(s.contains("stopped_ts"));
    // A stop through the file goes straight to "stopped". The signal test below expects the
    // opposite, a stopping_ts left in the status.
    EXPECT_FALSE(s.contains("stopping_ts"));
    const std::string out = engine_->output();
    EXPECT_NE(out.find("Sortwell engine started.\n"), std::string::npos);
    EXPECT_NE(out.find("No new emails.\n"), std::string::npos);
    EXPECT_TRUE(ends_with(out, "Sortwell engine stopped.\n")) << out;
}

// Each row lets one kind of request hang in the sandbox, waits until the engine is stuck in it and
// sends the signal. The engine must then exit with 0 and leave no state, no log entry and no error
// report behind.
TEST_F(EngineE2E, ATerminationSignalAbandonsTheWorkAtOnceWithoutSaving)
{
    struct Row {
        const char* name;
        int signal;
        const char* method;
        const char* path;  // the request that hangs
    };
    const Row rows[] = {
        {"SIGTERM during a routed send", SIGTERM, "POST", "/send"},
        {"SIGINT during the listing", SIGINT, "GET", "/messages"},
        {"SIGTERM while marking read", SIGTERM, "PATCH", "/messages/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine_.reset();
        sandbox_.reset();
        fs::remove_all(data());
        start_sandbox(ojson::array({mail("Leaking tap", "jo@customer.example", "01")}));
        // With "times" 0 the fault is not used up, so it stays in the list, where its hit count
        // can be read, and a repeated request would hang too. The delay of 60 seconds is six times
        // the limit given for the exit.
        ojson fault = {{"match", {{"method", row.method}, {"path_contains", row.path}}},
                       {"delay_ms", 60000},
                       {"times", 0}};
        // The original may be patched for more than one reason, so this row is narrowed to the
        // PATCH that sets the read flag.
        if (std::string(row.method) == "PATCH") fault["match"]["body_contains"] = "isRead";
        sandbox_->add_fault(fault);
        write_config(make_config(true));
        start_engine();
        ASSERT_TRUE(wait_until(
            [&] {
                const ojson faults = sandbox_->get("/sandbox/faults")["faults"];
                // A hit means that the sandbox has taken the request and is holding it. Signalling
                // earlier could catch the engine before it reached the step that the row is about.
                return !faults.empty() && faults[0].value("hits", 0) >= 1;
            },
            20s))
            << engine_->output();

        engine_->signal(row.signal);
        auto code = engine_->wait_exit(10s);  // long before the sandbox would answer
        ASSERT_TRUE(code) << "the engine waited for the hanging request\n" << engine_->output();
        EXPECT_EQ(*code, 0);

        EXPECT_FALSE(state()) << "the abandoned poll saved its state";
        EXPECT_TRUE(log_entries().empty());
        const ojson s = status();
        EXPECT_EQ(s["engine_state"], "stopped");
        EXPECT_TRUE(s.contains("stopping_ts"));
        // The broken-off request is part of stopping and not an engine issue, so it must appear
        // neither in the status nor, as checked below, in the output.
        EXPECT_FALSE(s.contains("last_error"));
        const std::string out = engine_->output();
        EXPECT_EQ(out.find("Engine issue"), std::string::npos) << out;
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
        EXPECT_TRUE(ends_with(out, "Sortwell engine stopped.\n")) << out;
        auto original = find(OFFICE, "Inbox", "Leaking tap");
        ASSERT_TRUE(original);
        EXPECT_EQ((*original)["isRead"], false);
    }
}

// One engine runs through all the rows. Each row breaks something, waits for "error", mends it and
// waits for "running", so the next row starts from a healthy engine and cannot mistake the
// previous row's error for its own.
TEST_F(EngineE2E, AFailingPollReportsAnErrorAndTheEngineRecovers)
{
    start_sandbox(ojson::array());
    write_config(make_config(true));
    start_engine();
    ASSERT_TRUE(wait_for_polls(1)) << engine_->output();

    struct Row {
        const char* name;
        std::function<void()> breaks;
        std::function<void()> mends;
        std::string error_part;
    };
    const ojson good = make_config(true);
    ojson no_ids = good;
    no_ids["azure"]["client_id"] = "";
    const std::vector<Row> rows = {
        {"config.json is not JSON", [&] { write_config_text("{ \"people\": "); },
         [&] { write_config(good); }, "parse error"},
        {"sign-in is impossible", [&] { write_config(no_ids); }, [&] { write_config(good); },
         "Missing Azure client_id"},
        {"Graph fails", [&] {
             // "times" 0 keeps the fault in force for as many polls as it takes, until mends
             // deletes it.
             sandbox_->add_fault({{"match", {{"path_contains", "/messages"}}}, {"status", 503}, {"times", 0}});
         },
         [&] { sandbox_->del("/sandbox/faults"); }, "Graph error: 503"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.breaks();
        ASSERT_TRUE(wait_until([&] { return status().value("engine_state", "") == "error"; }, 15s))
            << engine_->output();
        const ojson failed = status();
        EXPECT_EQ(failed["engine_note"], "Engine issue detected");
        const std::string error = failed.value("last_error", "");
        EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
        EXPECT_NE(engine_->output().find("⚠️ Engine issue: " + error), std::string::npos);

        row.mends();
        ASSERT_TRUE(wait_until([&] { return status().value("engine_state", "") == "running"; }, 15s))
            << engine_->output();
        // Recovery changes the state back to running but keeps last_error, so the last problem can
        // still be read afterwards.
        EXPECT_EQ(status()["last_error"], error);
        EXPECT_TRUE(engine_->running());
    }
    stop_engine();
}

TEST_F(EngineE2E, KillingTheEngineAtAnyMomentNeverCorruptsTheStateOrTheLog)
{
    ojson inbox = ojson::array();
    for (int i = 0; i < 8; ++i) inbox.push_back(mail("Question " + std::to_string(i), "c@customer.example", "1" + std::to_string(i)));
    start_sandbox(inbox);
    write_config(make_config(true));
    // The fixed seed repeats the same delays on each run with the same standard library, which
    // makes a failing round easier to reproduce.
    std::mt19937 random(20260302);
    // The range reaches from a process that has barely started to one past its first poll and its
    // one-second pause, so the kills fall at different points of the work.
    std::uniform_int_distribution<int> delay_ms(50, 1500);
    int delivered = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start_engine();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        // SIGKILL cannot be caught, so the engine gets no chance to finish a write or tidy up.
        // What is on disk afterwards is what it had written by then.
        engine_->signal(SIGKILL);
        ASSERT_TRUE(engine_->wait_exit(5s));

        std::error_code ec;
        if (fs::exists(data() / "state.json", ec)) {
            // Parsed without exceptions, so that a half-written file is reported by the assertion
            // below with its own message. An early kill may leave no file at all, which is
            // allowed.
            json s = json::parse(sortwell::testing::read_file(data() / "state.json"), nullptr, false);
            ASSERT_TRUE(s.is_object()) << "state.json is not a JSON object";
            EXPECT_TRUE(s["state_revision"].is_number_integer());
        }
        EXPECT_NO_THROW(log_entries());
        // The counter runs on across rounds and gives each message a subject of its own, from
        // "Later 0" to "Later 35"; expect_each_routed_once counts by subject and needs them
        // distinct.
        for (int i = 0; i < 3; ++i)
            sandbox_->deliver(OFFICE, mail("Later " + std::to_string(delivered++), "d@customer.example", "40"));
    }
    // A last, undisturbed run finishes the work: a send a kill caught half-way is finished, not
    // made again.
    start_engine();
    // 8 messages from the start plus 12 rounds of 3 make 44.
    const std::size_t total = 8 + static_cast<std::size_t>(delivered);
    auto all_done = [&] {
        // Read mail in the inbox does not hold up the wait: with the log complete it may merely be
        // on its way to Allocated. The strict check that the inbox is empty comes after the engine
        // has stopped.
        for (const auto& m : sandbox_->folder_messages(OFFICE, "Inbox"))
            if (m["isRead"] != true) return false;
        return log_entries().size() >= total;
    };
    EXPECT_TRUE(wait_until(all_done, 60s)) << engine_->output();
    stop_engine();
    expect_each_routed_once(total);
}

// Kills at each step of one routed message. The request after the step is held by the sandbox
// for a moment; the engine is killed while it waits, and the held request is carried out (or
// refused, the message having moved) before the engine starts again.
TEST_F(EngineE2E, AKillAtAnyStepOfARoutedSendNeitherLosesNorDoublesTheCopy)
{
    struct Row {
        const char* name;
        const char* method;
        const char* path_contains;
        // Empty means no condition on the body.
        const char* body_contains;
    };
    // Each label names the step already done; the method and path beside it pick the request that
    // follows, which is the one held. Two rows share POST on "/messages", and the subject in the
    // request body tells which message's draft is meant.
    const Row rows[] = {
        {"before the record", "GET", "/mailFolders/inbox/messages", ""},
        {"after the record", "POST", "/messages", "Step A"},
        {"during the send", "POST", "/send", ""},
        {"after the send", "PATCH", "/messages/", "isRead"},
        {"after the PATCH", "POST", "/move", ""},
        {"in the batch's first phase: a draft made, none sent", "POST", "/messages", "Step B"},
        {"after one message's move, before the save", "PATCH", "/messages/", "Step B"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine_.reset();
        sandbox_.reset();
        fs::remove_all(data());
        start_sandbox(ojson::array({mail("Step A", "jo@customer.example", "01"), mail("Step B", "kim@customer.example", "02")}));
        ojson match = {{"method", row.method}, {"path_contains", row.path_contains}};
        // Tests the first character, so an empty string leaves the condition out of the match.
        if (*row.body_contains) match["body_contains"] = row.body_contains;
        // Without "times" the fault serves one request, so the restarted engine meets no further
        // delay.
        const ojson added = sandbox_->add_fault({{"match", match}, {"delay_ms", 1500}});
        ASSERT_TRUE(added.contains("id")) << added.dump();
        write_config(make_config(true));
        start_engine();
        // A fault used up leaves the list as its request is taken: the request is being held.
        ASSERT_TRUE(wait_until([&] { return sandbox_->get("/sandbox/faults")["faults"].empty(); }, 20s))
            << engine_->output();
        engine_->signal(SIGKILL);
        ASSERT_TRUE(engine_->wait_exit(5s));
        // The held request is carried out before the engine starts again.
        ASSERT_TRUE(wait_until([&] { return every_request_answered(); }, 20s));

        start_engine();
        auto done = [&] { return sandbox_->folder_messages(OFFICE, "Inbox").empty() && log_entries().size() >= 2; };
        EXPECT_TRUE(wait_until(done, 30s)) << engine_->output();
        stop_engine();
        expect_each_routed_once(2);
        // This file records sends that are not finished. Once both messages are through, nothing
        // is left to take up, so it must be gone.
        EXPECT_FALSE(fs::exists(data() / "pending_sends.jsonl")) << engine_->output();
        // A draft made before its id was kept was taken up, not left behind.
        EXPECT_TRUE(sandbox_->folder_messages(OFFICE, "Drafts").empty()) << engine_->output();
    }
}

// Which values of SORTWELL_RUN_ENGINE select the engine is the entry tests' matter; here the
// engine's start-up guard ends the process before anything else happens.
TEST_F(EngineE2E, TheStartUpGuardComesFirst)
{
    start_sandbox(ojson::array());
    // The guard wants exactly "1". These are the near misses: not set at all, two words for yes,
    // and "01", which would equal 1 if it were read as a number.
    const std::optional<std::string> oks[] = {std::nullopt, "yes", "true", "01"};
    for (const auto& ok : oks) {
        SCOPED_TRACE(ok.value_or("(unset)"));
        fs::remove_all(data());
        write_config(make_config(true));
        // A planted lock that this process does not own. Finding it still there at the end shows
        // how early the process stopped.
        sortwell::testing::write_file(data() / ".sortwell.lock", "999999");
        start_engine({{"SORTWELL_RUN_ENGINE", "1"}, {"SORTWELL_OK", ok}});
        auto code = engine_->wait_exit(10s);
        ASSERT_TRUE(code) << engine_->output();
        EXPECT_EQ(*code, 1);
        // Compared whole and not searched, so any other line of output, such as the usual start
        // message, would fail the test.
        EXPECT_EQ(engine_->output(), "❌ Sortwell safety guard: set SORTWELL_OK=1 to run. Exiting.\n");
        EXPECT_FALSE(fs::exists(data() / "runtime_status.json"));
        // A process that loaded the routing core deletes the instance lock as it ends.
        EXPECT_FALSE(fs::exists(data() / ".sortwell.lock"));
    }
}

}  // namespace
