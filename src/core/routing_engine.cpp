#include "core/routing_engine.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "core/availability.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/matching.h"
#include "core/rotation.h"

namespace sortwell {
namespace {

constexpr const char* kFlag = "_sticky_skipped_inactive";

ojson hold(std::string reason)
{
    ojson d = ojson::object();
    d["assignee"] = nullptr;
    d["reason"] = std::move(reason);
    d["forward_to"] = nullptr;
    d["categories"] = ojson::array();
    d["prefix"] = "";
    d["move_to_allocated"] = false;
    return d;
}

// A text field of a return record: strings as they are, missing or null as "", anything
// else in its JSON form.
std::string record_text(const ojson& record, std::string_view key)
{
    const ojson* m = member(record, key);
    if (!m || m->is_null()) return {};
    return text_of(*m);
}

bool contains(const std::vector<std::size_t>& list, std::size_t v)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Working data of one `process` call.
struct RoutingEngine::Call {
    Call(const ojson& m, json& s, LocalDateTime n, double ns) : message(m), state(s), now(n), now_s(ns) {}

    const ojson& message;
    json& state;
    LocalDateTime now;
    double now_s = 0;

    std::vector<Status> status;
    std::vector<std::size_t> active;
    std::vector<std::size_t> available;
    std::vector<std::string> active_ids;
    std::vector<std::string> exclusions;
    std::vector<std::size_t> copied;
    std::vector<std::size_t> copied_routable;
    std::string thread_key;
    std::string sender_key;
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

    bool flag() const
    {
        auto it = state.find(kFlag);
        return it != state.end() && truthy(*it);
    }
    void set_flag(bool v) { state[kFlag] = v; }

    void remember(const std::string& key, const std::string& person) const
    {
        if (key.empty()) return;
        json entry = json::object();
        entry["assignee"] = person;
        entry["ts"] = now_s;
        (*sticky)[key] = std::move(entry);
        if (written) written->push_back(key);
    }
    void remember_both(const std::string& person) const
    {
        remember(thread_key, person);
        remember(sender_key, person);
    }
};

RoutingEngine::RoutingEngine(ojson config) : config_(std::move(config))
{
    const ConfigView view(config_);
    people_error_ = view.people_error;
    people_.reserve(view.people.size());
    for (const PersonView& pv : view.people) {
        Person p;
        p.id = pv.id;
        p.record = pv.record;
        p.display = pv.display;
        p.dot = pv.dot;
        const ojson* email = member(pv.record, "email");
        p.forward_to = email && email->is_string() ? *email : ojson(nullptr);
        if (p.forward_to.is_string()) p.email_key = pv.email_key;
        index_.emplace(p.id, people_.size());
        people_.push_back(std::move(p));
    }

    if (!view.schedule.is_object) schedule_error_ = "master_control must be an object";
    schedule_enabled_ = view.schedule.enabled;
    schedule_start_ = view.schedule.start_minutes;
    schedule_end_ = view.schedule.end_minutes;
    schedule_days_ = view.schedule.days;
    schedule_days_given_ = view.schedule.days_listed;

    prefer_cc_over_sticky_ = view.prefer_cc_over_sticky;
    special_overrides_sticky_ = view.special_overrides_sticky;
    cc_hold_ = view.cc_off_hold;
    specialist_overrides_cc_ = view.specialist_overrides_cc;
    colour_code_original_ = view.colour_code_original;

    for (const RuleView& rule : view.rules) {
        if (!rule.enabled) continue;
        if (rule.kind == RuleKind::filter) {
            FilterRule f;
            const std::string name = trim(rule.name);
            f.name = name.empty() ? std::string(config_keys::UNNAMED_FILTER) : name;
            f.phrases = KeywordSet(rule.phrases);
            if (colour_code_original_) {
                f.prefix = trim(rule.prefix);
                if (f.prefix.empty()) f.prefix = config_keys::DEFAULT_FILTER_PREFIX;
            }
            f.forward_to = nullptr;
            if (!rule.forward_to.empty()) {
                f.forward_to = ojson::array();
                for (const auto& address : rule.forward_to) f.forward_to.push_back(address);
            }
            filters_.push_back(std::move(f));
        } else if (rule.kind == RuleKind::special) {
            SpecialRule s;
            const std::string name = trim(rule.name);
            s.name = name.empty() ? std::string(config_keys::UNNAMED_SPECIAL) : name;
            s.cc_name = rule.name.empty() ? std::string(config_keys::UNNAMED_SPECIAL) : rule.name;
            s.keywords = KeywordSet(rule.keywords);
            s.mode = rule.route_mode == RouteMode::single        ? Mode::Single
                     : rule.route_mode == RouteMode::round_robin ? Mode::RoundRobin
                                                                 : Mode::Other;
            s.target = trim(rule.target);
            s.group = rule.target_group;
            special_only_.insert(special_only_.end(), rule.special_only_members.begin(),
                                 rule.special_only_members.end());
            specials_.push_back(std::move(s));
        } else if (rule.kind == RuleKind::sticky_thread) {
            sticky_ttl_hours_.push_back(rule.ttl_hours);
        }
    }
}

void RoutingEngine::check_people() const
{
    if (!people_error_.empty()) throw std::runtime_error(people_error_);
}

std::vector<RoutingEngine::Status> RoutingEngine::statuses_now() const
{
    check_people();
    const LocalDateTime now = current_clock().local_now();
    std::vector<Status> out;
    out.reserve(people_.size());
    for (const auto& p : people_) {
        std::string a = effective_availability(p.record, now, DayList::AsStored);
        out.push_back(a == AVAILABILITY_ACTIVE ? Status::Active
                      : a == AVAILABILITY_AVAILABLE ? Status::Available
                                                    : Status::Off);
    }
    return out;
}

std::vector<std::string> RoutingEngine::ids_with(Status s) const
{
    std::vector<Status> status = statuses_now();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < people_.size(); ++i)
        if (status[i] == s) out.push_back(people_[i].id);
    return out;
}

std::vector<std::string> RoutingEngine::get_active_people() const { return ids_with(Status::Active); }
std::vector<std::string> RoutingEngine::get_available_people() const { return ids_with(Status::Available); }
std::vector<std::string> RoutingEngine::get_inactive_people() const { return ids_with(Status::Off); }

std::optional<std::size_t> RoutingEngine::person_index(const std::string& id) const
{
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

bool RoutingEngine::routable(const Call& call, std::size_t person) const
{
    return call.status[person] != Status::Off;
}

std::string RoutingEngine::prefix_for(const Call& call, const std::vector<std::size_t>& people) const
{
    std::string parts;
    for (std::size_t i : people) {
        if (!routable(call, i)) continue;
        if (!parts.empty()) parts += " + ";
        const Person& p = people_[i];
        if (!p.dot.empty()) parts += p.dot + " ";
        parts += p.display;
    }
    if (parts.empty()) return {};
    return "[" + parts + "] ";
}

ojson RoutingEngine::build(Call& call, std::size_t person, std::string reason, const std::string& special_rule,
                           const std::string& special_keyword, const ojson* forward_to) const
{
    const Person& p = people_[person];
    ojson d = ojson::object();
    d["assignee"] = p.display;
    d["reason"] = std::move(reason);
    d["forward_to"] = forward_to ? *forward_to : p.forward_to;
    d["categories"] = ojson::array();
    d["prefix"] = prefix_for(call, {person});
    d["move_to_allocated"] = true;
    if (!special_rule.empty()) d["special_rule"] = special_rule;
    if (!special_keyword.empty()) d["special_keyword"] = special_keyword;
    if (call.flag()) {
        d["sticky_skipped_inactive"] = true;
        call.set_flag(false);
    }
    return d;
}

std::vector<std::string> RoutingEngine::eligible_group(const Call& call, const SpecialRule& rule,
                                                       const std::string& leave_out) const
{
    std::vector<std::string> group;
    for (const auto& id : rule.group) {
        if (!leave_out.empty() && id == leave_out) continue;
        auto idx = person_index(id);
        if (idx && routable(call, *idx)) group.push_back(id);
    }
    return group;
}

std::optional<ojson> RoutingEngine::schedule_hold(const LocalDateTime& now) const
{
    if (!schedule_enabled_) return std::nullopt;
    if (!schedule_start_ || !schedule_end_) return hold("MASTER_INVALID_HOURS");
    const int start = *schedule_start_;
    const int end = *schedule_end_;
    if (start == end) return hold("MASTER_OFF_HOURS");

    auto open_on = [&](std::string_view code) {
        return !schedule_days_given_ ||
               std::find(schedule_days_.begin(), schedule_days_.end(), code) != schedule_days_.end();
    };
    const int minutes = now.minutes_of_day();
    if (end > start) {
        if (!open_on(now.day_code())) return hold("MASTER_OFF_DAY");
        if (minutes < start || minutes >= end) return hold("MASTER_OFF_HOURS");
        return std::nullopt;
    }
    // A window over midnight: its early hours belong to the day before.
    bool open = (minutes >= start && open_on(now.day_code())) || (minutes < end && open_on(now.yesterday_code()));
    if (!open) return hold("MASTER_OFF_HOURS");
    return std::nullopt;
}

ojson RoutingEngine::return_to_rotation(Call& call, const ojson& record) const
{
    const std::string returner = trim(record_text(record, "returned_by"));
    const std::string earlier = trim(record_text(record, "original_reason"));
    const ojson* source_v = member(record, "return_source");
    const std::string source = source_v ? trim_lower(record_text(record, "return_source")) : "marker";

    std::optional<std::size_t> owner;
    std::string reallocation = "RR";
    std::string special_rule;
    std::string special_keyword;

    // A message that a specialist already had goes back to the general pool.
    const bool skip_specials = source != "direct_copy" && to_upper(earlier).starts_with("SPECIAL");
    if (!skip_specials) {
        for (const auto& rule : specials_) {
            if (rule.keywords.empty() || rule.mode == Mode::Other) continue;
            std::string kw = rule.keywords.match(call.special_text());
            if (kw.empty()) continue;
            if (rule.mode == Mode::Single) {
                auto idx = person_index(rule.target);
                if (rule.target.empty() || rule.target == returner || !idx || !routable(call, *idx)) continue;
                owner = idx;
                reallocation = "SPECIAL:" + rule.name;
            } else {
                std::vector<std::string> group = eligible_group(call, rule, returner);
                if (group.empty()) continue;
                owner = person_index(special_pick(group, rule.name, call.state));
                reallocation = "SPECIAL_RR:" + rule.name;
            }
            special_rule = rule.name;
            special_keyword = kw;
            break;
        }
    }

    auto cc_list = [&]() {
        const ojson* cc = member(record, "original_cc");
        return cc && cc->is_array() ? *cc : ojson::array();
    };

    if (!owner) {
        std::vector<std::string> pool = general_pool(call.active_ids, call.exclusions, returner);
        if (pool.empty()) {
            call.state["rr_next_general"] = "";
            ojson d = hold("RETURN_TO_ROTATION_NO_USERS");
            d["return_to_rotation"] = true;
            d["returned_by"] = returner;
            d["returned_by_email"] = record_text(record, "returned_by_email");
            d["original_assignee"] = record_text(record, "original_assignee");
            d["original_reason"] = earlier;
            d["special_rule"] = record_text(record, "special_rule");
            d["special_keyword"] = record_text(record, "special_keyword");
            d["rotate_token"] = record_text(record, "token");
            d["original_reply_target"] = record_text(record, "original_reply_target");
            d["original_cc"] = cc_list();
            return d;
        }
        owner = person_index(general_pick(pool, call.state));
    }

    // The new owner inherits the original conversation and sender; the sticky exclusions do
    // not apply to this hand-over.
    const std::string& owner_id = people_[*owner].id;
    const std::string conversation = trim(record_text(record, "original_conversation_id"));
    const std::string sender = trim_lower(record_text(record, "original_sender"));
    if (!conversation.empty()) call.remember("thread:" + conversation, owner_id);
    if (!sender.empty()) call.remember("sender:" + sender, owner_id);

    ojson d = build(call, *owner, "RETURN_TO_ROTATION");
    d["return_to_rotation"] = true;
    d["reallocation_reason"] = reallocation;
    d["returned_by"] = returner;
    d["returned_by_email"] = record_text(record, "returned_by_email");
    d["original_assignee"] = record_text(record, "original_assignee");
    d["original_reason"] = earlier;
    d["original_sender"] = sender;
    d["original_conversation_id"] = record_text(record, "original_conversation_id");
    d["original_subject"] = record_text(record, "original_subject");
    d["special_rule"] = special_rule;
    d["special_keyword"] = special_keyword;
    d["rotate_token"] = record_text(record, "token");
    d["original_reply_target"] = record_text(record, "original_reply_target");
    d["original_cc"] = cc_list();
    return d;
}

std::optional<ojson> RoutingEngine::filters(Call& call) const
{
    for (const auto& f : filters_) {
        if (f.phrases.empty()) continue;
        if (f.phrases.match(call.full_text()).empty()) continue;
        ojson d = hold("FILTER:" + f.name);
        d["forward_to"] = f.forward_to;
        d["prefix"] = f.prefix;
        return d;
    }
    return std::nullopt;
}

std::optional<ojson> RoutingEngine::copied_members(Call& call) const
{
    if (call.copied.empty()) return std::nullopt;
    if (call.copied_routable.empty()) {
        if (cc_hold_) return hold("CC_OFF_HOLD");
        return std::nullopt;
    }

    if (specialist_overrides_cc_) {
        for (const auto& rule : specials_) {
            if (rule.keywords.empty() || rule.mode == Mode::Other) continue;
            if (rule.keywords.match(call.special_text()).empty()) continue;
            std::optional<std::size_t> specialist;
            if (rule.mode == Mode::Single) {
                auto idx = person_index(rule.target);
                if (idx && contains(call.copied_routable, *idx)) specialist = idx;
            } else {
                std::vector<std::size_t> in_group;
                for (std::size_t i : call.copied_routable)
                    if (std::find(rule.group.begin(), rule.group.end(), people_[i].id) != rule.group.end())
                        in_group.push_back(i);
                if (in_group.size() == 1) specialist = in_group.front();
            }
            if (!specialist) continue;
            call.remember_both(people_[*specialist].id);
            return build(call, *specialist, "SPECIAL_CC_OVERRIDE:" + rule.cc_name);
        }
    }

    if (call.copied_routable.size() >= 2) {
        std::string names;
        for (std::size_t i : call.copied_routable) {
            if (!names.empty()) names += " & ";
            names += people_[i].display;
        }
        ojson d = hold("CC_SHARED");
        d["assignee"] = names;
        d["prefix"] = prefix_for(call, call.copied_routable);
        d["move_to_allocated"] = true;
        return d;
    }

    const std::size_t only = call.copied_routable.front();
    call.remember_both(people_[only].id);
    static const ojson no_forward = ojson::array();
    return build(call, only, "CC_DIRECT", {}, {}, &no_forward);
}

std::optional<ojson> RoutingEngine::stickiness(Call& call) const
{
    for (std::int64_t ttl_hours : sticky_ttl_hours_) {
        const double ttl = static_cast<double>(ttl_hours) * 3600.0;
        struct Candidate {
            const char* label;
            double ts;
            std::size_t person;
        };
        std::optional<Candidate> best;
        const std::pair<const char*, const std::string*> keys[] = {{"THREAD", &call.thread_key},
                                                                   {"SENDER", &call.sender_key}};
        for (const auto& [label, key] : keys) {
            if (key->empty()) continue;
            auto it = call.sticky->find(*key);
            if (it == call.sticky->end() || !it->is_object()) continue;
            double ts = 0;
            if (auto t = it->find("ts"); t != it->end() && t->is_number()) ts = t->get<double>();
            if (call.now_s - ts > ttl) continue;
            auto a = it->find("assignee");
            if (a == it->end() || !a->is_string()) continue;
            auto idx = person_index(a->get_ref<const std::string&>());
            if (!idx) continue;
            if (call.status[*idx] != Status::Active) {
                call.set_flag(true);
                continue;
            }
            // The more recent entry wins; on a tie the thread entry, found first, stays.
            if (!best || ts > best->ts) best = Candidate{label, ts, *idx};
        }
        if (best)
            return build(call, best->person,
                         std::string("STICKY_") + best->label + ":" + std::to_string(ttl_hours) + "h");
    }
    return std::nullopt;
}

std::optional<ojson> RoutingEngine::special_rules(Call& call) const
{
    for (const auto& rule : specials_) {
        if (rule.keywords.empty() || rule.mode == Mode::Other) continue;
        std::string kw = rule.keywords.match(call.special_text());
        if (kw.empty()) continue;
        if (rule.mode == Mode::Single) {
            auto idx = person_index(rule.target);
            if (rule.target.empty() || !idx || !routable(call, *idx)) continue;
            call.remember_both(rule.target);
            return build(call, *idx, "SPECIAL:" + rule.name, rule.name, kw);
        }
        std::vector<std::string> group = eligible_group(call, rule, {});
        if (group.empty()) continue;
        std::string pick = special_pick(group, rule.name, call.state);
        call.remember_both(pick);
        return build(call, *person_index(pick), "SPECIAL_RR:" + rule.name, rule.name, kw);
    }
    return std::nullopt;
}

ojson RoutingEngine::general_round_robin(Call& call) const
{
    std::vector<std::string> pool = general_pool(call.active_ids, call.exclusions);
    if (pool.empty()) {
        const bool skipped = call.flag();
        call.set_flag(false);
        call.state["rr_next_general"] = "";
        ojson d = hold("NO_GENERAL_RR_USERS");
        d["sticky_skipped_inactive"] = skipped;
        return d;
    }
    std::string pick = general_pick(pool, call.state);
    call.remember_both(pick);
    return build(call, *person_index(pick), "RR");
}

ojson RoutingEngine::process(const ojson& message, json& state)
{
    if (!config_.is_object()) throw std::runtime_error("the configuration must be a JSON object");
    if (!message.is_object()) throw std::runtime_error("the message must be a JSON object");
    if (!state.is_object()) throw std::runtime_error("the routing state must be a JSON object");
    if (!schedule_error_.empty()) throw std::runtime_error(schedule_error_);

    const Clock& clock = current_clock();
    Call call(message, state, clock.local_now(), clock.unix_seconds());
    last_sticky_keys_.clear();
    call.written = &last_sticky_keys_;

    if (auto d = schedule_hold(call.now)) return *d;

    // Preparation.
    check_people();
    {
        call.status.reserve(people_.size());
        for (std::size_t i = 0; i < people_.size(); ++i) {
            const Person& p = people_[i];
            std::string a = effective_availability(p.record, call.now, DayList::AsStored);
            Status s = a == AVAILABILITY_ACTIVE ? Status::Active
                       : a == AVAILABILITY_AVAILABLE ? Status::Available
                                                     : Status::Off;
            call.status.push_back(s);
            if (s == Status::Active) {
                call.active.push_back(i);
                call.active_ids.push_back(p.id);
            } else if (s == Status::Available) {
                call.available.push_back(i);
            }
        }
    }

    json& sticky = state["sticky"];
    if (!sticky.is_object()) sticky = json::object();
    call.sticky = &sticky;
    call.set_flag(false);

    MessageIdentity identity = message_identity(message, config_);
    call.thread_key = std::move(identity.thread_key);
    call.sender_key = std::move(identity.sender_key);

    if (!people_.empty()) {
        std::unordered_set<std::string> recipients = recipient_addresses(message);
        for (std::size_t i = 0; i < people_.size(); ++i) {
            if (people_[i].email_key.empty() || !recipients.count(people_[i].email_key)) continue;
            call.copied.push_back(i);
            if (routable(call, i)) call.copied_routable.push_back(i);
        }
    }

    for (const auto& id : special_only_) {
        if (std::find(call.active_ids.begin(), call.active_ids.end(), id) == call.active_ids.end()) continue;
        if (std::find(call.exclusions.begin(), call.exclusions.end(), id) == call.exclusions.end())
            call.exclusions.push_back(id);
    }

    if (call.active.empty() && call.available.empty() && call.copied_routable.empty())
        return hold("NO_EFFECTIVE_ACTIVE_USERS");

    if (const ojson* rr = member(message, "return_rotation"); rr && rr->is_object()) {
        if (truth_member(*rr, "validated", false)) return return_to_rotation(call, *rr);
    }

    if (auto d = filters(call)) return *d;
    if (prefer_cc_over_sticky_)
        if (auto d = copied_members(call)) return *d;
    if (special_overrides_sticky_) {
        if (auto d = special_rules(call)) return *d;
        if (auto d = stickiness(call)) return *d;
    } else {
        if (auto d = stickiness(call)) return *d;
        if (auto d = special_rules(call)) return *d;
    }
    if (!prefer_cc_over_sticky_)
        if (auto d = copied_members(call)) return *d;
    return general_round_robin(call);
}

}  // namespace sortwell
