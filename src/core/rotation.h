#pragma once
// Round-robin pools and their pointers: the general rotation (`ptr`, `rr_next_general`) and the
// per-rule rotations of round-robin special rules (`rr_groups`), kept in the routing state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/availability.h"
#include "core/config_view.h"
#include "core/json_util.h"

namespace sortwell {

// People reserved for special rules: over every enabled special rule, the members of its
// `special_only_members` that are in `active`. No repeats, in the order found.
std::vector<std::string> special_only_exclusions(const ConfigView& config, const std::vector<std::string>& active);

// The ids of the people whose effective availability now is "active" (as the decision engine
// reads it), in people order.
std::vector<std::string> active_people(const ConfigView& config, const LocalDateTime& now);

// The general pool: `active` (people-map order) without `exclusions` and without `leave_out`
// (the person handing a message back; empty for none).
std::vector<std::string> general_pool(const std::vector<std::string>& active,
                                      const std::vector<std::string>& exclusions,
                                      std::string_view leave_out = {});

// The general pool of a configuration now (availability as the engine reads it).
std::vector<std::string> general_pool(const ConfigView& config, const LocalDateTime& now);

// The remainder of a floor division: always in [0, size).
std::int64_t floor_mod(std::int64_t value, std::int64_t size);

// Who the general rotation picks from a non-empty pool, without changing anything:
// `rr_next_general` when it is in the pool, else the member at `ptr` mod pool size.
// Returns "" for an empty pool.
std::string preview_general_pick(const std::vector<std::string>& pool, const json& state);

// Picks from a non-empty pool and advances the state: `ptr` becomes the index after the pick
// and `rr_next_general` the member there.
std::string general_pick(const std::vector<std::string>& pool, json& state);

// Picks from a non-empty eligible group with the rule's own counter in `rr_groups[rule_name]`
// (created when missing) and advances that counter.
std::string special_pick(const std::vector<std::string>& group, const std::string& rule_name, json& state);

}  // namespace sortwell
