#pragma once
// The decision engine: for one incoming message, who handles it and why. Pure over its inputs
// apart from the clock (local time for the schedule and working hours, Unix seconds for sticky
// ownership); it changes the routing state it is given in place. It reads the configuration
// through its typed view only.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/availability.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/decision.h"
#include "core/inbox_message.h"
#include "core/json_util.h"

namespace sortwell {

class RoutingEngine {
public:
    explicit RoutingEngine(ConfigView config);
    explicit RoutingEngine(const ojson& config) : RoutingEngine(ConfigView(config)) {}
    RoutingEngine(const RoutingEngine&) = delete;
    RoutingEngine& operator=(const RoutingEngine&) = delete;
    RoutingEngine(RoutingEngine&&) = default;
    RoutingEngine& operator=(RoutingEngine&&) = default;

    // The decision for `message` (whose customer address was found when it was made), and for
    // the hand-back `returned` when the engine process recognised one. Updates sticky ownership
    // and the rotation pointers in `state`. Throws std::runtime_error when the configuration or
    // the state is not an object, or a person record or the schedule is of the wrong kind.
    Decision process(const InboxMessage& message, json& state, const ReturnRotation* returned = nullptr);
    // Throws std::runtime_error when the configuration is not an object: the first fault
    // `process` names, before any fault of the message or the state.
    void check_config() const;

    // Person ids by effective availability now, in people-map order. Throw std::runtime_error
    // when a person record is of the wrong kind.
    std::vector<std::string> get_active_people() const;
    std::vector<std::string> get_available_people() const;
    std::vector<std::string> get_inactive_people() const;

    const ConfigView& config() const { return config_; }

    // The sticky keys the last `process` call wrote, in order (the engine records each routed
    // decision's state changes so they can be carried again after a crash).
    const std::vector<std::string>& last_sticky_keys() const { return last_sticky_keys_; }

private:
    struct Call;  // per-call working data
    struct SpecialPick;

    std::vector<Availability> statuses(const LocalDateTime& now) const;
    std::vector<std::string> ids_with(Availability a) const;
    void check_people() const;

    std::optional<Decision> schedule_hold(const LocalDateTime& now) const;
    Decision return_to_rotation(Call& call, const ReturnRotation& returned) const;
    std::optional<Decision> filters(Call& call) const;
    std::optional<Decision> copied_members(Call& call) const;
    std::optional<Decision> stickiness(Call& call) const;
    std::optional<Decision> special_rules(Call& call) const;
    Decision general_round_robin(Call& call) const;

    // The first enabled special rule that matches the message and has somebody who can route,
    // other than `leave_out`; picking from a rotation advances it.
    std::optional<SpecialPick> special_pick_for(Call& call, const std::string& leave_out) const;
    // The decision for one person; carries the skipped-sticky flag over from the state.
    Decision build(Call& call, std::size_t person, ReasonCode reason, const std::string& special_rule = {},
                   const std::string& special_keyword = {}) const;
    std::string prefix_for(const Call& call, const std::vector<std::size_t>& people) const;
    bool routable(const Call& call, std::size_t person) const;
    std::optional<std::size_t> person_index(const std::string& id) const;

    ConfigView config_;
    std::unordered_map<std::string, std::size_t> index_;  // person id -> position in config_.people
    // The enabled rules of each kind the engine uses, in order (pointing into config_.rules).
    std::vector<const RuleView*> filters_;
    std::vector<const RuleView*> specials_;
    std::vector<const RuleView*> sticky_rules_;
    std::vector<std::string> last_sticky_keys_;
};

}  // namespace sortwell
