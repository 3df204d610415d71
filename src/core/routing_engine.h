#pragma once
// The decision engine: for one incoming message, who handles it and why. Pure over its inputs
// apart from the clock (local time for the schedule and working hours, Unix seconds for sticky
// ownership); it changes the routing state it is given in place.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/json_util.h"
#include "core/keyword_set.h"

namespace sortwell {

class RoutingEngine {
public:
    explicit RoutingEngine(ojson config);
    RoutingEngine(const RoutingEngine&) = delete;
    RoutingEngine& operator=(const RoutingEngine&) = delete;
    RoutingEngine(RoutingEngine&&) = default;
    RoutingEngine& operator=(RoutingEngine&&) = default;

    // The decision record for `message`. Updates sticky ownership and the rotation pointers in
    // `state`. Throws std::runtime_error when the message or the state is not an object, or a
    // person record or the schedule is of the wrong kind.
    ojson process(const ojson& message, json& state);

    // Person ids by effective availability now, in people-map order. Throw std::runtime_error
    // when a person record is of the wrong kind.
    std::vector<std::string> get_active_people() const;
    std::vector<std::string> get_available_people() const;
    std::vector<std::string> get_inactive_people() const;

    const ojson& config() const { return config_; }

    // The sticky keys the last `process` call wrote, in order (the engine records each routed
    // decision's state changes so they can be carried again after a crash).
    const std::vector<std::string>& last_sticky_keys() const { return last_sticky_keys_; }

private:
    enum class Status : std::uint8_t { Active, Available, Off };

    struct Person {
        std::string id;
        ojson record;                   // anything but an object counts as {}
        std::string display;            // name, or the id when the name is empty
        std::string dot;                // trimmed
        std::string email_key;          // trimmed, lower-cased; "" when none
        ojson forward_to;               // email as stored, or null
    };

    struct FilterRule {
        std::string name;
        KeywordSet phrases;  // empty: the rule is passed over
        std::string prefix;
        ojson forward_to;
    };

    enum class Mode : std::uint8_t { Single, RoundRobin, Other };

    struct SpecialRule {
        std::string name;     // trimmed, or "UNNAMED"
        std::string cc_name;  // as stored, or "UNNAMED"
        KeywordSet keywords;  // empty: the rule never matches
        Mode mode = Mode::Single;
        std::string target;                 // trimmed
        std::vector<std::string> group;     // string members as stored
    };

    struct Call;  // per-call working data

    std::vector<Status> statuses_now() const;
    std::vector<std::string> ids_with(Status s) const;
    void check_people() const;

    std::optional<ojson> schedule_hold(const LocalDateTime& now) const;
    ojson return_to_rotation(Call& call, const ojson& record) const;
    std::optional<ojson> filters(Call& call) const;
    std::optional<ojson> copied_members(Call& call) const;
    std::optional<ojson> stickiness(Call& call) const;
    std::optional<ojson> special_rules(Call& call) const;
    ojson general_round_robin(Call& call) const;

    // The decision for one person; carries the skipped-sticky flag over from the state.
    ojson build(Call& call, std::size_t person, std::string reason, const std::string& special_rule = {},
                const std::string& special_keyword = {}, const ojson* forward_to = nullptr) const;
    std::string prefix_for(const Call& call, const std::vector<std::size_t>& people) const;
    bool routable(const Call& call, std::size_t person) const;
    std::optional<std::size_t> person_index(const std::string& id) const;
    std::vector<std::string> eligible_group(const Call& call, const SpecialRule& rule,
                                            const std::string& leave_out) const;

    ojson config_;
    std::string people_error_;
    std::string schedule_error_;

    std::vector<Person> people_;
    std::unordered_map<std::string, std::size_t> index_;

    std::vector<FilterRule> filters_;
    std::vector<SpecialRule> specials_;
    std::vector<std::int64_t> sticky_ttl_hours_;
    std::vector<std::string> special_only_;  // members of enabled special rules' reserved lists

    bool schedule_enabled_ = true;
    std::optional<int> schedule_start_;
    std::optional<int> schedule_end_;
    std::vector<std::string> schedule_days_;  // string entries as stored
    bool schedule_days_given_ = false;        // the stored list is non-empty

    bool prefer_cc_over_sticky_ = true;
    bool special_overrides_sticky_ = false;
    bool cc_hold_ = false;
    bool specialist_overrides_cc_ = false;
    bool colour_code_original_ = true;
    bool has_filters_ = false;
    std::vector<std::string> last_sticky_keys_;
};

}  // namespace sortwell
