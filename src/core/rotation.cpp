/*
 * Picks whose turn it is from lists of ids, keeping the position in a JSON state that the caller
 * owns. Active people, less the special-only members of enabled special rules, form the general
 * pool. general_pick takes one id from it and stores who comes next, while preview_general_pick
 * only looks. special_pick goes round a rule's group with a separate counter.
 */
#include "core/rotation.h"

#include <algorithm>
#include <stdexcept>

namespace sortwell {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view id)
{
    return std::find(list.begin(), list.end(), id) != list.end();
}

// A null state becomes an empty object, so a first run needs no preparation; other non-objects
// throw instead of being overwritten.
json& state_object(json& state)
{
    if (state.is_null()) state = json::object();
    if (!state.is_object()) throw std::runtime_error("routing state must be a JSON object");
    return state;
}

}  // namespace

// Lists only members who are active now, once each, even when several rules name them.
std::vector<std::string> special_only_exclusions(const ConfigView& config, const std::vector<std::string>& active)
{
    std::vector<std::string> out;
    for (const RuleView& rule : config.rules) {
        if (rule.kind != RuleKind::special || !rule.enabled) continue;
        for (const auto& id : rule.special_only_members)
            if (contains(active, id) && !contains(out, id)) out.push_back(id);
    }
    return out;
}

// Keeps the order of `active`, which is the order of the rotation. An empty `leave_out` leaves
// nobody out.
std::vector<std::string> general_pool(const std::vector<std::string>& active,
                                      const std::vector<std::string>& exclusions, std::string_view leave_out)
{
    std::vector<std::string> pool;
    pool.reserve(active.size());
    for (const auto& id : active) {
        if (contains(exclusions, id)) continue;
        if (!leave_out.empty() && id == leave_out) continue;
        pool.push_back(id);
    }
    return pool;
}

std::vector<std::string> active_people(const ConfigView& config, const LocalDateTime& now)
{
    std::vector<std::string> active;
    for (const PersonView& person : config.people)
        if (effective_availability(person, now, DayList::AsStored) == Availability::active) active.push_back(person.id);
    return active;
}

std::vector<std::string> general_pool(const ConfigView& config, const LocalDateTime& now)
{
    const std::vector<std::string> active = active_people(config, now);
    return general_pool(active, special_only_exclusions(config, active));
}

// Unlike %, the result is not negative: -1 with size 3 gives 2. A size of zero or less gives 0.
std::int64_t floor_mod(std::int64_t value, std::int64_t size)
{
    if (size <= 0) return 0;
    std::int64_t r = value % size;
    return r < 0 ? r + size : r;
}

namespace {

// The stored name wins over the number, so the turn stays with that person when the pool changes.
// With "c" next and the pool now a, b, the number decides: ptr 2 gives index 0. The pool must not
// be empty.
std::size_t general_index(const std::vector<std::string>& pool, const json& state)
{
    std::int64_t ptr = 0;
    std::string next;
    if (state.is_object()) {
        if (auto it = state.find("ptr"); it != state.end()) ptr = to_int(*it).value_or(0);
        if (auto it = state.find("rr_next_general"); it != state.end() && !it->is_null()) next = trim(text_of(*it));
    }
    if (!next.empty()) {
        auto found = std::find(pool.begin(), pool.end(), next);
        if (found != pool.end()) return static_cast<std::size_t>(found - pool.begin());
    }
    return static_cast<std::size_t>(floor_mod(ptr, static_cast<std::int64_t>(pool.size())));
}

}  // namespace

// Uses the same index as general_pick, so with an unchanged pool and state it names the person
// that call will return.
std::string preview_general_pick(const std::vector<std::string>& pool, const json& state)
{
    if (pool.empty()) return {};
    return pool[general_index(pool, state)];
}

std::string general_pick(const std::vector<std::string>& pool, json& state)
{
    if (pool.empty()) throw std::invalid_argument("general_pick needs a non-empty pool");
    json& s = state_object(state);
    std::size_t chosen = general_index(pool, s);
    std::size_t next = (chosen + 1) % pool.size();
    // Both forms are stored: the name for the usual case, the index for when that person has left
    // the pool. After index 2 of 3, index 0 is next.
    s["ptr"] = static_cast<std::int64_t>(next);
    s["rr_next_general"] = pool[next];
    return pool[chosen];
}

std::string special_pick(const std::vector<std::string>& group, const std::string& rule_name, json& state)
{
    if (group.empty()) throw std::invalid_argument("special_pick needs a non-empty group");
    json& s = state_object(state);
    json& groups = s["rr_groups"];
    // A missing or malformed table starts afresh, and its rules begin again at their first member.
    if (!groups.is_object()) groups = json::object();
    std::int64_t q = 0;
    if (auto it = groups.find(rule_name); it != groups.end()) q = to_int(*it).value_or(0);
    const auto size = static_cast<std::int64_t>(group.size());
    // Fits an old counter to the present group size: a stored 7 with three members picks index 1
    // and stores 2.
    std::int64_t index = floor_mod(q, size);
    // (q + 1) mod size, computed without overflowing a huge stored counter.
    groups[rule_name] = (index + 1) % size;
    return group[static_cast<std::size_t>(index)];
}

}  // namespace sortwell
