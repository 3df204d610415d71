/*
 * Decides who handles one incoming message by trying a chain of steps and stopping at the first
 * that returns a decision. `process` gathers availability, sticky keys and copied members into a
 * `Call` and hands it from step to step; the general rotation comes last and answers even when its
 * pool is empty. People travel through the steps as positions in `config_.people`, while the state
 * stores their ids. The steps share the caller's JSON state (sticky owners, rotation pointers,
 * skipped-owner flag), so their order decides both the owner and what is written.
 */
#include "core/routing_engine.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "core/matching.h"
#include "core/rotation.h"

namespace sortwell {
namespace {

// Raised in the state by `stickiness` when a remembered owner is not active; `build` or
// `general_round_robin` later copies it into the decision and lowers it. `process` lowers it
// before the steps run, so a value left in the state by an earlier message is not reported for
// this one.
constexpr const char* kFlag = "_sticky_skipped_inactive";

// Sets the reason and nothing else; callers add what their case needs, such as a filter's forward
// list or the names of a shared message.
Decision hold(ReasonCode reason)
{
    Decision d;
    d.reason = std::move(reason);
    return d;
}

bool contains(const std::vector<std::size_t>& list, std::size_t v)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Working data of one `process` call.
struct RoutingEngine::Call {
    // Holds references to the message and the state, so it must not outlive the `process` call
    // that made it. The lists below stay empty until `process` fills them after the schedule
    // check.
    Call(const InboxMessage& m, json& s, LocalDateTime n, double ns) : message(m), state(s), now(n), now_s(ns) {}

    const InboxMessage& message;
    json& state;
    LocalDateTime now;
    double now_s = 0;

    // One entry per person, in the order of `config_.people`; `routable` and `stickiness` index it
    // by person position without a bounds check.
    std::vector<Availability> status;
    std::vector<std::size_t> active;
    std::vector<std::size_t> available;
    std::vector<std::string> active_ids;
    std::vector<std::string> exclusions;
    // Everybody whose address is among the recipients, including people who are off.
    // `copied_routable` is the part of it that can take mail, and a filled `copied` beside an
    // empty `copied_routable` is what leads to the hold for absent copied members.
    std::vector<std::size_t> copied;
    std::vector<std::size_t> copied_routable;
    std::string thread_key;
    std::string sender_key;
    // Points at `state["sticky"]`. `remember` and `stickiness` follow it without a null check, so
    // it has to be set before either runs.
    json* sticky = nullptr;
    std::vector<std::string>* written = nullptr;  // the keys remember() wrote

    std::optional<PreparedText> full;
    std::optional<PreparedText> special;

    // Each text is normalised at most once per call, however many rules look at it.
    const PreparedText& full_text()
    {
        if (!full) full = PreparedText::from_normalised(sortwell::full_text(message));
        return *full;
    }
    const PreparedText& special_text()
    {
        if (!special) special = PreparedText::from_normalised(sortwell::special_text(message));
        return *special;
    }

    // The keyword of a special rule that matches the message's special text; "" when the rule
    // has no keywords, routes in a mode the engine does not know, or does not match.
    std::string matched(const RuleView& rule)
    {
        if (rule.matcher.empty() || rule.route_mode == RouteMode::other) return {};
        return rule.matcher.match(special_text());
    }

    // Looks the key up with `find` so that asking does not add it; a state without the key counts
    // as not flagged.
    bool flag() const
    {
        auto it = state.find(kFlag);
        return it != state.end() && truthy(*it);
    }
    void set_flag(bool v) { state[kFlag] = v; }

    // Replaces the whole entry for the key, so the latest owner and time win. A message without a
    // thread or sender key writes nothing for it, which keeps unrelated messages from sharing one
    // entry under an empty key.
    void remember(const std::string& key, const std::string& person) const
    {
        if (key.empty()) return;
        json entry = json::object();
        entry["assignee"] = person;
        entry["ts"] = now_s;
        (*sticky)[key] = std::move(entry);
        if (written) written->push_back(key);
    }
    // Both entries get the same `now_s`, so a later lookup that finds the two of them sees a tie,
    // which `stickiness` settles for the thread.
    void remember_both(const std::string& person) const
    {
        remember(thread_key, person);
        remember(sender_key, person);
    }
};

struct RoutingEngine::SpecialPick {
    const RuleView* rule;
    std::string keyword;
    std::size_t person;
    ReasonCode reason;  // "SPECIAL:{rule}" or "SPECIAL_RR:{rule}"
};

// The rule pointers are taken from `config_`, not from the parameter, which has been moved from by
// then. They are also why the class cannot be copied: a copy's pointers would still aim at the
// first engine's rules. `emplace` keeps the first position if an id occurs twice.
RoutingEngine::RoutingEngine(ConfigView config) : config_(std::move(config))
{
    index_.reserve(config_.people.size());
    for (std::size_t i = 0; i < config_.people.size(); ++i) index_.emplace(config_.people[i].id, i);
    for (const RuleView& rule : config_.rules) {
        if (!rule.enabled) continue;
        if (rule.kind == RuleKind::filter) filters_.push_back(&rule);
        else if (rule.kind == RuleKind::special) specials_.push_back(&rule);
        else if (rule.kind == RuleKind::sticky_thread) sticky_rules_.push_back(&rule);
    }
}

// A bad person record is noted in the configuration view and thrown here, when availability is
// first needed. A message held by the schedule returns before that and does not raise it.
void RoutingEngine::check_people() const
{
    if (!config_.people_error.empty()) throw std::runtime_error(config_.people_error);
}

std::vector<Availability> RoutingEngine::statuses(const LocalDateTime& now) const
{
    check_people();
    std::vector<Availability> out;
    out.reserve(config_.people.size());
    for (const PersonView& p : config_.people) out.push_back(effective_availability(p, now, DayList::AsStored));
    return out;
}

std::vector<std::string> RoutingEngine::ids_with(Availability a) const
{
    const std::vector<Availability> status = statuses(current_clock().local_now());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < config_.people.size(); ++i)
        if (status[i] == a) out.push_back(config_.people[i].id);
    return out;
}

std::vector<std::string> RoutingEngine::get_active_people() const { return ids_with(Availability::active); }
std::vector<std::string> RoutingEngine::get_available_people() const { return ids_with(Availability::available); }
std::vector<std::string> RoutingEngine::get_inactive_people() const { return ids_with(Availability::off); }

// Rule targets and sticky entries are plain ids that may name nobody in the configuration, so
// callers working from those test the result before using it.
std::optional<std::size_t> RoutingEngine::person_index(const std::string& id) const
{
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// Lets through people who are available as well as active. Special rules and copied members use
// this wider test, while stickiness and the general rotation insist on active.
bool RoutingEngine::routable(const Call& call, std::size_t person) const
{
    return call.status[person] != Availability::off;
}

// Joins the people who can route, each with their dot if they have one: displays Ann (dot "*") and
// Bob (no dot) give "[* Ann + Bob] ". If nobody is left the result is empty, not a pair of bare
// brackets.
std::string RoutingEngine::prefix_for(const Call& call, const std::vector<std::size_t>& people) const
{
    std::string parts;
    for (std::size_t i : people) {
        if (!routable(call, i)) continue;
        if (!parts.empty()) parts += " + ";
        const PersonView& p = config_.people[i];
        if (!p.dot.empty()) parts += p.dot + " ";
        parts += p.display;
    }
    if (parts.empty()) return {};
    return "[" + parts + "] ";
}

// The decision shows the person's display name, whereas sticky entries and rotation pointers hold
// ids, so callers must do their `remember` calls with the id and not with `assignee`.
Decision RoutingEngine::build(Call& call, std::size_t person, ReasonCode reason, const std::string& special_rule,
                              const std::string& special_keyword) const
{
    const PersonView& p = config_.people[person];
    Decision d;
    d.assignee = p.display;
    d.reason = std::move(reason);
    if (p.has_email) d.forward_to = ForwardTo::to_address(p.email);
    d.prefix = prefix_for(call, {person});
    d.move_to_allocated = true;
    d.special_rule = special_rule;
    d.special_keyword = special_keyword;
    // Reading the flag also lowers it, so one skipped owner is reported on a single decision.
    if (call.flag()) {
        d.sticky_skipped_inactive = true;
        call.set_flag(false);
    }
    return d;
}

// Goes through the rules in configuration order. A rule that matches but has nobody to give the
// message to is passed over for the next one, and its counter stays where it was, because
// `special_pick` runs only once the group is known to have a member.
std::optional<RoutingEngine::SpecialPick> RoutingEngine::special_pick_for(Call& call,
                                                                          const std::string& leave_out) const
{
    for (const RuleView* rule : specials_) {
        std::string keyword = call.matched(*rule);
        if (keyword.empty()) continue;
        if (rule->route_mode == RouteMode::single) {
            const std::string target = trim(rule->target);
            auto idx = person_index(target);
            // The test on `idx` must come before `routable`, which dereferences it. An unknown,
            // absent or left-out target moves on to the next rule instead of holding the message.
            if (target.empty() || target == leave_out || !idx || !routable(call, *idx)) continue;
            return SpecialPick{rule, std::move(keyword), *idx, reason_of(ReasonKind::special, rule->rule_name)};
        }
        // The group's members that are people and can route, in the group's order.
        std::vector<std::string> group;
        for (const auto& id : rule->target_group) {
            if (!leave_out.empty() && id == leave_out) continue;
            auto idx = person_index(id);
            if (idx && routable(call, *idx)) group.push_back(id);
        }
        if (group.empty()) continue;
        // The group was filtered down to ids that `person_index` knows, and the pick comes from
        // that group, so the result can be dereferenced without a test.
        const std::size_t pick = *person_index(special_pick(group, rule->rule_name, call.state));
        return SpecialPick{rule, std::move(keyword), pick, reason_of(ReasonKind::special_round_robin, rule->rule_name)};
    }
    return std::nullopt;
}

// Returns nothing when routing may go on, or the hold to report. The start minute is inside the
// window and the end minute outside: 09:00 to 17:00 is 540 to 1020, so 16:59 (1019) is open and
// 17:00 (1020) is closed.
std::optional<Decision> RoutingEngine::schedule_hold(const LocalDateTime& now) const
{
    const ScheduleView& schedule = config_.schedule;
    if (!schedule.enabled) return std::nullopt;
    if (!schedule.start_minutes || !schedule.end_minutes) return hold(reason_of(ReasonKind::master_invalid_hours));
    const int start = *schedule.start_minutes;
    const int end = *schedule.end_minutes;
    // Equal times mean an empty window, not a full day.
    if (start == end) return hold(reason_of(ReasonKind::master_off_hours));

    // Without a day list each day is open; a list that is present but empty closes them all.
    auto open_on = [&](std::string_view code) {
        return !schedule.days_listed || std::find(schedule.days.begin(), schedule.days.end(), code) != schedule.days.end();
    };
    const int minutes = now.minutes_of_day();
    // A same-day window tests the day first, so a closed day is reported as such even outside the
    // hours. The overnight case below gives the off-hours reason for both causes.
    if (end > start) {
        if (!open_on(now.day_code())) return hold(reason_of(ReasonKind::master_off_day));
        if (minutes < start || minutes >= end) return hold(reason_of(ReasonKind::master_off_hours));
        return std::nullopt;
    }
    // A window over midnight: its early hours belong to the day before.
    bool open = (minutes >= start && open_on(now.day_code())) || (minutes < end && open_on(now.yesterday_code()));
    // With 22:00 to 06:00 (1320 to 360), Tuesday 02:00 is minute 120: it fails the first half,
    // passes `minutes < end`, and is open if Monday is an open day.
    if (!open) return hold(reason_of(ReasonKind::master_off_hours));
    return std::nullopt;
}

// Finds a new owner for a message that somebody handed back. `process` comes here directly, so
// filters, copied members and sticky owners have no say; a special rule or the general pool
// decides, both without the returner.
Decision RoutingEngine::return_to_rotation(Call& call, const ReturnRotation& returned) const
{
    const std::string returner = trim(returned.returned_by);
    const std::string earlier = trim(returned.original_reason);
    const std::string source = trim_lower(returned.return_source);

    // A message that a specialist already had goes back to the general pool.
    const bool skip_specials = source != "direct_copy" && parse_reason(earlier).code.starts_with("SPECIAL");
    // Special rules are tried unless the earlier reason code begins with "SPECIAL", which covers
    // the single and the round-robin form alike. A hand-back whose source is "direct_copy" gets
    // them tried whatever its earlier reason was.
    std::optional<SpecialPick> special;
    if (!skip_specials) special = special_pick_for(call, returner);

    // Filled before an owner is sought, so the hold for an empty pool carries the hand-back
    // details too. The reallocation reason and the original message's sender, conversation and
    // subject are added only once an owner is found.
    ReturnOutcome outcome;
    outcome.returned_by = returner;
    outcome.returned_by_email = returned.returned_by_email;
    outcome.original_assignee = returned.original_assignee;
    outcome.original_reason = earlier;
    outcome.rotate_token = returned.token;
    outcome.original_reply_target = returned.original_reply_target;
    outcome.original_cc = returned.original_cc;

    std::optional<std::size_t> owner;
    if (special) {
        owner = special->person;
    } else {
        std::vector<std::string> pool = general_pool(call.active_ids, call.exclusions, returner);
        if (pool.empty()) {
            // Clears the named next person, since the pool has nobody to name; `ptr` is left as it
            // is.
            call.state["rr_next_general"] = "";
            Decision d = hold(reason_of(ReasonKind::return_to_rotation_no_users));
            d.special_rule = returned.special_rule;
            d.special_keyword = returned.special_keyword;
            d.returned = std::move(outcome);
            return d;
        }
        owner = person_index(general_pick(pool, call.state));
    }

    // The new owner inherits the original conversation and sender; the sticky exclusions do
    // not apply to this hand-over.
    const std::string& owner_id = config_.people[*owner].id;
    // The keys are built from the original message, not the hand-back, so that later mail in that
    // conversation finds the new owner. `stickiness` looks keys up by exact text, so the prefixes,
    // trimming and lower case matter.
    const std::string conversation = trim(returned.original_conversation_id);
    const std::string sender = trim_lower(returned.original_sender);
    if (!conversation.empty()) call.remember("thread:" + conversation, owner_id);
    if (!sender.empty()) call.remember("sender:" + sender, owner_id);

    Decision d = build(call, *owner, reason_of(ReasonKind::return_to_rotation));
    // The decision's own reason says that the message was returned; how the new owner was chosen
    // is kept here.
    outcome.reallocation_reason = special ? special->reason : reason_of(ReasonKind::round_robin);
    outcome.original_sender = sender;
    outcome.original_conversation_id = returned.original_conversation_id;
    outcome.original_subject = returned.original_subject;
    if (special) {
        d.special_rule = special->rule->rule_name;
        d.special_keyword = special->keyword;
    }
    d.returned = std::move(outcome);
    return d;
}

// The first matching filter ends routing: no owner is remembered and no rotation moves. A rule
// without keywords is skipped, so it does not catch mail by accident of being empty.
std::optional<Decision> RoutingEngine::filters(Call& call) const
{
    for (const RuleView* rule : filters_) {
        if (rule->matcher.empty()) continue;
        if (rule->matcher.match(call.full_text()).empty()) continue;
        Decision d = hold(reason_of(ReasonKind::filter, rule->rule_name));
        if (!rule->forward_to.empty()) d.forward_to = ForwardTo::to_list(rule->forward_to);
        if (config_.colour_code_original) {
            d.prefix = trim(rule->prefix);
            if (d.prefix.empty()) d.prefix = config_keys::DEFAULT_FILTER_PREFIX;
        }
        return d;
    }
    return std::nullopt;
}

// Deals with messages already addressed to team members. It returns nothing when nobody was
// copied, and also when those copied are all off and `cc_off_hold` is not set, so that the later
// steps can route the message.
std::optional<Decision> RoutingEngine::copied_members(Call& call) const
{
    if (call.copied.empty()) return std::nullopt;
    if (call.copied_routable.empty()) {
        if (config_.cc_off_hold) return hold(reason_of(ReasonKind::cc_off_hold));
        return std::nullopt;
    }

    // Lets a matching special rule choose among the copied people. It reads the group directly
    // instead of calling `special_pick`, because being copied settles the choice and the rule's
    // counter should not move.
    if (config_.specialist_overrides_cc) {
        for (const RuleView* rule : specials_) {
            if (call.matched(*rule).empty()) continue;
            std::optional<std::size_t> specialist;
            if (rule->route_mode == RouteMode::single) {
                auto idx = person_index(trim(rule->target));
                if (idx && contains(call.copied_routable, *idx)) specialist = idx;
            } else {
                std::vector<std::size_t> in_group;
                for (std::size_t i : call.copied_routable)
                    if (std::find(rule->target_group.begin(), rule->target_group.end(), config_.people[i].id) !=
                        rule->target_group.end())
                        in_group.push_back(i);
                // A group rule needs exactly one copied member. With two of them copied the rule
                // names no one person, so the next rule is tried and the message may end up
                // shared.
                if (in_group.size() == 1) specialist = in_group.front();
            }
            if (!specialist) continue;
            call.remember_both(config_.people[*specialist].id);
            // The rule's name as stored here, not trimmed.
            const std::string name = rule->name.empty() ? std::string(config_keys::UNNAMED_SPECIAL) : rule->name;
            return build(call, *specialist, reason_of(ReasonKind::special_cc_override, name));
        }
    }

    // With several people copied there is no single owner, so no sticky entry is written and no
    // forward address is set; the names are joined as "Ann & Bob".
    if (call.copied_routable.size() >= 2) {
        std::string names;
        for (std::size_t i : call.copied_routable) {
            if (!names.empty()) names += " & ";
            names += config_.people[i].display;
        }
        Decision d = hold(reason_of(ReasonKind::cc_shared));
        d.assignee = std::move(names);
        d.prefix = prefix_for(call, call.copied_routable);
        d.move_to_allocated = true;
        return d;
    }

    const std::size_t only = call.copied_routable.front();
    call.remember_both(config_.people[only].id);
    Decision d = build(call, only, reason_of(ReasonKind::cc_direct));
    d.forward_to = ForwardTo::to_list({});  // the person has the message already
    return d;
}

// Gives the message back to a remembered owner. The first sticky rule with a usable entry decides,
// using its own lifetime. A hit does not rewrite the entry, so the lifetime runs from the last
// real assignment and not from the last message.
std::optional<Decision> RoutingEngine::stickiness(Call& call) const
{
    for (const RuleView* rule : sticky_rules_) {
        const std::int64_t ttl_hours = rule->ttl_hours;
        const double ttl = static_cast<double>(ttl_hours) * 3600.0;
        struct Candidate {
            ReasonKind kind;
            double ts;
            std::size_t person;
        };
        std::optional<Candidate> best;
        const std::pair<ReasonKind, const std::string*> keys[] = {{ReasonKind::sticky_thread, &call.thread_key},
                                                                  {ReasonKind::sticky_sender, &call.sender_key}};
        for (const auto& [kind, key] : keys) {
            if (key->empty()) continue;
            auto it = call.sticky->find(*key);
            if (it == call.sticky->end() || !it->is_object()) continue;
            double ts = 0;
            if (auto t = it->find("ts"); t != it->end() && t->is_number()) ts = t->get<double>();
            // An entry exactly as old as the lifetime still counts: with 2 hours (7200 s) and `ts`
            // 1000, it holds at 8200 and has expired at 8201. An entry without a numeric `ts` is
            // dated 0 and so is long expired under an ordinary lifetime.
            if (call.now_s - ts > ttl) continue;
            auto a = it->find("assignee");
            if (a == it->end() || !a->is_string()) continue;
            auto idx = person_index(a->get_ref<const std::string&>());
            if (!idx) continue;
            // The flag is raised even if the other key then finds an active owner, so the decision
            // still reports that somebody was passed over.
            if (call.status[*idx] != Availability::active) {
                call.set_flag(true);
                continue;
            }
            // The more recent entry wins; on a tie the thread entry, found first, stays.
            if (!best || ts > best->ts) best = Candidate{kind, ts, *idx};
        }
        if (best) return build(call, best->person, sticky_reason_of(best->kind, ttl_hours));
    }
    return std::nullopt;
}

// The empty `leave_out` bars nobody. By the time a pick comes back, a round-robin rule's counter
// has already moved, so the pick has to be used and not tried again.
std::optional<Decision> RoutingEngine::special_rules(Call& call) const
{
    std::optional<SpecialPick> pick = special_pick_for(call, {});
    if (!pick) return std::nullopt;
    call.remember_both(config_.people[pick->person].id);
    return build(call, pick->person, std::move(pick->reason), pick->rule->rule_name, pick->keyword);
}

Decision RoutingEngine::general_round_robin(Call& call) const
{
    std::vector<std::string> pool = general_pool(call.active_ids, call.exclusions);
    if (pool.empty()) {
        // `build` is not reached on this path, so the flag is read and lowered here; reading has
        // to come first.
        const bool skipped = call.flag();
        call.set_flag(false);
        call.state["rr_next_general"] = "";
        Decision d = hold(reason_of(ReasonKind::no_general_rr_users));
        d.sticky_skipped_inactive = skipped;
        return d;
    }
    std::string pick = general_pick(pool, call.state);
    call.remember_both(pick);
    return build(call, *person_index(pick), reason_of(ReasonKind::round_robin));
}

void RoutingEngine::check_config() const
{
    if (!config_.is_object) throw std::runtime_error("the configuration must be a JSON object");
}

// The checks at the top throw before the state is touched, and a schedule hold also returns before
// any change to it. From the preparation on, the state is altered in place, even when the result
// is a hold.
Decision RoutingEngine::process(const InboxMessage& message, json& state, const ReturnRotation* returned)
{
    check_config();
    if (!state.is_object()) throw std::runtime_error("the routing state must be a JSON object");
    if (!config_.schedule.is_object) throw std::runtime_error("master_control must be an object");

    // The clock is read once for the whole call, so the schedule, availability and sticky ages are
    // judged at the same moment.
    const Clock& clock = current_clock();
    Call call(message, state, clock.local_now(), clock.unix_seconds());
    // Cleared ahead of the schedule check, so a held message reports no keys instead of those of
    // the message before.
    last_sticky_keys_.clear();
    call.written = &last_sticky_keys_;

    if (auto d = schedule_hold(call.now)) return *d;

    // Preparation.
    call.status = statuses(call.now);
    for (std::size_t i = 0; i < config_.people.size(); ++i) {
        if (call.status[i] == Availability::active) {
            call.active.push_back(i);
            call.active_ids.push_back(config_.people[i].id);
        } else if (call.status[i] == Availability::available) {
            call.available.push_back(i);
        }
    }

    json& sticky = state["sticky"];
    // A missing or malformed sticky table starts afresh as an empty object, because the lookups
    // and writes that follow need one.
    if (!sticky.is_object()) sticky = json::object();
    call.sticky = &sticky;
    call.set_flag(false);

    MessageIdentity identity = message_identity(message, config_);
    call.thread_key = std::move(identity.thread_key);
    call.sender_key = std::move(identity.sender_key);

    if (!config_.people.empty()) {
        const std::unordered_set<std::string> recipients = recipient_addresses(message);
        for (std::size_t i = 0; i < config_.people.size(); ++i) {
            const std::string& key = config_.people[i].email_key;
            if (key.empty() || !recipients.count(key)) continue;
            call.copied.push_back(i);
            if (routable(call, i)) call.copied_routable.push_back(i);
        }
    }

    call.exclusions = special_only_exclusions(config_, call.active_ids);

    // Comes before hand-backs and filters, so with nobody to route to, even mail that a filter
    // would catch is held with this reason.
    if (call.active.empty() && call.available.empty() && call.copied_routable.empty())
        return hold(reason_of(ReasonKind::no_effective_active_users));

    if (returned) return return_to_rotation(call, *returned);

    if (auto d = filters(call)) return *d;
    if (config_.prefer_cc_over_sticky)
        if (auto d = copied_members(call)) return *d;
    // Whichever of the two runs first can end the chain. With stickiness first, a special rule's
    // rotation does not advance for a message that a remembered owner takes.
    if (config_.special_overrides_sticky) {
        if (auto d = special_rules(call)) return *d;
        if (auto d = stickiness(call)) return *d;
    } else {
        if (auto d = stickiness(call)) return *d;
        if (auto d = special_rules(call)) return *d;
    }
    if (!config_.prefer_cc_over_sticky)
        if (auto d = copied_members(call)) return *d;
    return general_round_robin(call);
}

}  // namespace sortwell
