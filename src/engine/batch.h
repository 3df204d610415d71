#pragma once
// One poll's work on the shared inbox: list it, decide every new message, carry the decision
// out in the mailbox (routed copy, subject prefix, read, move; filter forwards; local
// assignment), or only simulate it in test mode, and log every outcome.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/decision.h"
#include "core/json_util.h"

namespace sortwell {
class RoutingEngine;
}

namespace sortwell::engine {

// Action warnings recorded on a decision.
inline constexpr std::string_view WARN_PREFIX = "Subject prefix could not be applied";
inline constexpr std::string_view WARN_MARK_READ = "Email could not be marked as read";
inline constexpr std::string_view WARN_FORWARD = "Filtered email could not be forwarded";
inline constexpr std::string_view WARN_ATTACHMENTS = "Attachments could not be included";
inline constexpr std::string_view WARN_MOVE = "Email could not be moved to Allocated";
inline constexpr std::string_view WARN_FOLDER = "Allocated folder could not be found";

// How many messages of the inbox one poll looks at.
inline constexpr int INBOX_BATCH_SIZE = 100;
// How long a draft whose send got no answer may stay in Drafts before it counts as not sent:
// Graph files an accepted send in Sent Items a moment after it answers.
inline constexpr double SEND_SETTLE_SECONDS = 300.0;

// Prints one console line to standard output and flushes it (the supervisor sends the stream
// to router_errors.log, which the control panel reads).
void console_line(std::string_view text);
// Several lines that belong together, in one write.
void console_lines(std::initializer_list<std::string_view> lines);

// The subject with the prefix in front: unchanged when the prefix is empty or already there;
// otherwise the prefix without trailing white space, one space and the subject, trimmed.
std::string apply_prefix(std::string_view prefix, std::string_view subject);

// "{reason}|active:{sorted ids of the people active now}". When the active list cannot be
// worked out, the people whose `active` flag is true stand for it.
std::string routing_signature(const Decision& decision, const RoutingEngine& engine);

// Process-lifetime memories of the run loop.
using SeenSet = std::unordered_set<std::string>;                  // ids simulated in test mode
using HeldMap = std::unordered_map<std::string, std::string>;     // id -> signature last logged as held

// Brings the rotation fields of the state up to date before a decision.
using RotationRefresh = std::function<void(json& state)>;

struct BatchOutcome {
    bool state_changed = false;  // the state must be saved
    // Keys of the routed-send records this poll finished (or found finished): remove them with
    // finish_sends once the state is saved.
    std::vector<std::string> finished_sends;
};

// Removes the finished routed-send records, after the state that holds their decisions is saved.
void finish_sends(const BatchOutcome& outcome);

// Processes one poll's batch, first finishing any routed send left in progress. Changes `state`, `seen_in_test_mode` and `held` in place. Throws
// when the listing fails or on an unexpected failure (the poll then fails); PollAbandoned when a
// termination signal arrives. `refresh` defaults to refresh_rotation_state on the mode's file.
BatchOutcome process_batch(const std::string& token, const std::string& mailbox, const ojson& config, json& state,
                            bool dry_run, SeenSet& seen_in_test_mode, HeldMap& held,
                            const RotationRefresh& refresh = {});

}  // namespace sortwell::engine
