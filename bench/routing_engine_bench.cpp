// Decision speed of the routing engine on a busy configuration: 30 people, 20 filter and 20
// special rules of five keywords each (none matching), a 2 KB HTML body and a routing state
// that already remembers 100,000 sticky entries.

#include <benchmark/benchmark.h>

#include <string>

#include "core/decision_json.h"
#include "core/matching.h"
#include "core/message_json.h"
#include "core/routing_engine.h"

namespace {

using sortwell::json;
using sortwell::ojson;

ojson busy_config()
{
    ojson cfg = ojson::object();
    cfg["master_control"] = {{"enabled", true}, {"days", ojson::array()}, {"start", "00:00"}, {"end", "23:59"}};
    cfg["prefer_cc_over_sticky"] = true;
    cfg["cc_off_behaviour"] = "ignore";
    cfg["extract_sticky"] = {{"enabled", true},
                             {"only_if_sender_contains", ojson::array({"forms@webform.test"})},
                             {"only_if_subject_contains", ojson::array({"new submission"})},
                             {"ignore_domains", ojson::array()}};
    cfg["sticky_ignore"] = ojson::array({"noreply@", "@newsletter.test"});
    ojson people = ojson::object();
    for (int i = 0; i < 30; ++i) {
        std::string id = "person" + std::to_string(i);
        people[id] = {{"name", "Person " + std::to_string(i)},
                      {"email", id + "@team.test"},
                      {"availability", "active"},
                      {"active", true},
                      {"dot", "🔵"},
                      {"auto_hours_enabled", i % 3 == 0},
                      {"work_hours", {{"days", {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}},
                                      {"start", "00:00"}, {"end", "23:59"}}}};
    }
    cfg["people"] = people;
    ojson rules = ojson::array({ojson{{"type", "direct_override"}}, ojson{{"type", "sticky_thread"}, {"ttl_hours", 48}}});
    for (int r = 0; r < 20; ++r) {
        ojson phrases = ojson::array();
        for (int k = 0; k < 5; ++k) phrases.push_back("blocked phrase " + std::to_string(r) + "x" + std::to_string(k));
        rules.push_back({{"type", "filter"}, {"name", "Filter " + std::to_string(r)}, {"phrases", phrases}, {"prefix", ""}});
    }
    for (int r = 0; r < 20; ++r) {
        ojson keywords = ojson::array();
        for (int k = 0; k < 5; ++k) keywords.push_back("topic " + std::to_string(r) + " & item " + std::to_string(k));
        ojson rule = {{"type", "special"}, {"name", "Special " + std::to_string(r)}, {"keywords", keywords}};
        if (r % 2 == 0) {
            rule["route_mode"] = "single";
            rule["target"] = "person" + std::to_string(r);
        } else {
            rule["route_mode"] = "round_robin";
            rule["target_group"] = {"person" + std::to_string(r), "person" + std::to_string(r + 1)};
        }
        rules.push_back(rule);
    }
    rules.push_back({{"type", "round_robin"}});
    cfg["rules"] = rules;
    return cfg;
}

std::string html_body()
{
    std::string body = "<html><head><style>p { margin: 0; }</style></head><body>";
    const std::string para =
        "<p>Dear team, could you please look at the order we placed last week? The delivery note "
        "lists three boxes but only two arrived, and the invoice total does not match the quote.</p>";
    while (body.size() < 2000) body += para;
    body += "<p>Kind regards,<br>A customer</p></body></html>";
    return body;
}

ojson customer_message()
{
    ojson m = ojson::object();
    m["id"] = "AAMkAGI2TG93AAA=";
    m["internetMessageId"] = "<abc@shop.test>";
    m["conversationId"] = "conv";
    m["subject"] = "RE: Order 12345 missing box";
    m["from"] = {{"emailAddress", {{"address", "customer@shop.test"}}}};
    m["toRecipients"] = ojson::array({ojson{{"emailAddress", {{"address", "support@team.test"}}}}});
    m["ccRecipients"] = ojson::array({ojson{{"emailAddress", {{"address", "accounts@shop.test"}}}}});
    m["bodyPreview"] = "Dear team, could you please look at the order we placed last week?";
    m["body"] = {{"contentType", "html"}, {"content", html_body()}};
    return m;
}

json busy_state()
{
    json state = json::object();
    json& sticky = state["sticky"];
    for (int i = 0; i < 50000; ++i) {
        sticky["thread:conversation-" + std::to_string(i)] = {{"assignee", "person" + std::to_string(i % 30)},
                                                              {"ts", 1.7e9}};
        sticky["sender:someone" + std::to_string(i) + "@example.test"] = {
            {"assignee", "person" + std::to_string(i % 30)}, {"ts", 1.7e9}};
    }
    state["ptr"] = 0;
    state["rr_next_general"] = "";
    return state;
}

// The message as it reaches the engine: read once, its customer address found (the extraction is
// part of each decision's cost, as it was when the engine looked for it itself).
sortwell::InboxMessage made(const sortwell::RoutingEngine& engine, const ojson& message)
{
    sortwell::InboxMessage m = sortwell::engine_message_from_json(message);
    m.customer = sortwell::customer_address(m, engine.config().extraction);
    return m;
}

// Every message is new (fresh conversation and sender), so each runs the whole pipeline down to
// the general round robin.
void BM_DecideNewMessage(benchmark::State& st)
{
    sortwell::RoutingEngine engine(busy_config());
    sortwell::InboxMessage message = made(engine, customer_message());
    json state = busy_state();
    long n = 0;
    for (auto _ : st) {
        std::string tag = std::to_string(n++ % 200000);
        message.conversation_id = "new-conversation-" + tag;
        message.sender = "new" + tag + "@shop.test";
        message.customer = sortwell::customer_address(message, engine.config().extraction);
        sortwell::Decision d = engine.process(message, state);
        benchmark::DoNotOptimize(d);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecideNewMessage);

// As above, with the decision written as its JSON record, as the engine process writes it for the
// console and the send record: the whole cost of a decision before the engine gave values.
void BM_DecideNewMessageWritten(benchmark::State& st)
{
    sortwell::RoutingEngine engine(busy_config());
    sortwell::InboxMessage message = made(engine, customer_message());
    json state = busy_state();
    long n = 0;
    for (auto _ : st) {
        std::string tag = std::to_string(n++ % 200000);
        message.conversation_id = "new-conversation-" + tag;
        message.sender = "new" + tag + "@shop.test";
        message.customer = sortwell::customer_address(message, engine.config().extraction);
        ojson d = sortwell::decision_json(engine.process(message, state));
        benchmark::DoNotOptimize(d);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecideNewMessageWritten);

// A follow-up in a known conversation: decided by stickiness.
void BM_DecideFollowUp(benchmark::State& st)
{
    sortwell::RoutingEngine engine(busy_config());
    sortwell::InboxMessage message = made(engine, customer_message());
    json state = busy_state();
    message.conversation_id = "follow-up";
    engine.process(message, state);
    for (auto _ : st) {
        message.customer = sortwell::customer_address(message, engine.config().extraction);
        sortwell::Decision d = engine.process(message, state);
        benchmark::DoNotOptimize(d);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecideFollowUp);

// Building the engine once per poll: precomputing people and rules.
void BM_BuildEngine(benchmark::State& st)
{
    ojson cfg = busy_config();
    for (auto _ : st) {
        sortwell::RoutingEngine engine(cfg);
        benchmark::DoNotOptimize(engine);
    }
}
BENCHMARK(BM_BuildEngine);

}  // namespace
