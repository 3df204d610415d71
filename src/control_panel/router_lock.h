#pragma once
// Router-lock client: before this computer routes the shared inbox it claims a lease on it,
// renews it while the engine runs and releases it after every stop, so that two computers never
// route (and forward) the same email twice. The lease is kept by the router-lock service when
// SORTWELL_ROUTER_LOCK_URL names one, else in the shared mailbox itself
// (mailbox_router_lock.h). Also the texts the main window shows for the claim and for a lost
// lock, as pure functions of the answers.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "control_panel/vendor.h"
#include "core/json_util.h"

namespace sortwell {

inline constexpr int ROUTER_LOCK_TIMEOUT_SECONDS = 15;
// The service's address when SORTWELL_ROUTER_LOCK_URL does not name another one.
inline constexpr std::string_view DEFAULT_ROUTER_LOCK_URL = vendor::ROUTER_LOCK_URL;
// Longest machine label sent, in characters.
inline constexpr std::size_t ROUTER_MACHINE_LABEL_MAX_CHARS = 120;

// A claim, heartbeat or release that produced no usable answer: no connection, TLS failure,
// time-out, an HTTP error status, or an answer that is not a JSON object.
class RouterLockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No Graph token could be had without a sign-in, so the lease in the mailbox cannot be asked.
class RouterLockSignInNeeded : public RouterLockError {
public:
    using RouterLockError::RouterLockError;
};

// One way of keeping the lease. Each call returns the answer (a JSON object of the shapes
// below) and throws RouterLockError on any failure.
class RouterLock {
public:
    virtual ~RouterLock() = default;
    virtual ojson claim() = 0;      // {"allowed": bool, "active_router"?: {...}}
    virtual ojson heartbeat() = 0;  // {"held": bool}
    virtual ojson release() = 0;    // not looked at
};

// Whether SORTWELL_ROUTER_LOCK_URL is set and not empty: the service keeps the lease.
bool router_lock_service_configured();
// The lock for `config`: the service when configured, else the lease in the shared mailbox,
// asked with a Graph token taken silently from the shared token cache.
std::unique_ptr<RouterLock> make_router_lock(const ojson& config);

// SORTWELL_ROUTER_LOCK_URL when set and not empty, else DEFAULT_ROUTER_LOCK_URL; without a
// trailing "/".
std::string router_lock_base_url();

// This installation's id, kept in router_instance_id.txt in the data directory and created on
// first use. When the file cannot be written the id is new on every call.
std::string router_instance_id();
// The same with the id file named explicitly.
std::string router_instance_id(const std::filesystem::path& id_file);
// A random version-4 UUID in its 36-character lower-case form.
std::string new_instance_id();

// The host name, trimmed and cut to ROUTER_MACHINE_LABEL_MAX_CHARS; when empty, the platform
// machine label ("this PC", "this Mac", "this computer").
std::string router_machine_label();
// The same rule for a given host name and fallback.
std::string router_machine_label_for(std::string_view host_name, std::string_view fallback);

// The request body: "shared_inbox" (trimmed, lower-cased; "" when absent), "instance_id",
// "machine_label", "app_version", in this order.
ojson router_lock_payload(const ojson& config);
// The same for the configuration freshly loaded from disk.
ojson router_lock_payload();

// Compact JSON with ", " and ": " separators and every character outside ASCII written as a
// \u escape: the body's form on the wire.
std::string router_lock_body_text(const ojson& body);

// The calls of make_router_lock(config). Each returns the answer (a JSON object) and throws
// RouterLockError on any failure. Each request waits at most ROUTER_LOCK_TIMEOUT_SECONDS.
[[nodiscard]] ojson claim_router_lock(const ojson& config);
[[nodiscard]] ojson heartbeat_router_lock(const ojson& config);
ojson release_router_lock(const ojson& config);

// Release after a stop or a failed start: every failure is ignored.
void release_router_lock_quietly(const ojson& config) noexcept;

// ---- What the main window shows ----

// The result of claiming before a start. When the start is refused, a warning box with these
// title, text and informative text and a single "OK" button; `toast` is an error toast to show
// after the box ("" for none).
struct ClaimOutcome {
    bool may_start = false;
    std::string box_title;
    std::string box_text;
    std::string box_informative;
    std::string toast;
};

// From a claim answer; `other_machine_label` is "another PC", "another Mac" or
// "another computer".
[[nodiscard]] ClaimOutcome claim_outcome(const ojson& answer, std::string_view other_machine_label);
// When the claim failed (no answer).
[[nodiscard]] ClaimOutcome claim_failure_outcome(std::string_view other_machine_label);
// When the claim could not be made because Microsoft sign-in is needed first.
[[nodiscard]] ClaimOutcome claim_sign_in_outcome();
// Claims with `config` and turns the answer, or the failure, into the outcome, with this
// platform's wording.
[[nodiscard]] ClaimOutcome claim_before_start(const ojson& config);

enum class HeartbeatResult {
    Held,    // still ours: nothing to do
    Failed,  // no answer: routing goes on, the next heartbeat tries again
    Lost,    // the service says another computer may hold it: stop routing
};
[[nodiscard]] HeartbeatResult heartbeat_result(const ojson& answer);
// Heartbeats with `config`; a failure of the call is Failed, never Lost.
[[nodiscard]] HeartbeatResult check_router_lock(const ojson& config);

// What the window shows when the lock was lost: the state line with its dot colour, then a
// warning box with a single "OK" button.
struct RouterLockLostTexts {
    std::string state_text;
    std::string state_colour;
    std::string box_title;
    std::string box_text;
    std::string box_informative;
};
// `this_machine_capitalized` is "This PC", "This Mac" or "This computer".
[[nodiscard]] RouterLockLostTexts router_lock_lost_texts(std::string_view this_machine_capitalized,
                                                         std::string_view other_machine_label);
// With this platform's wording.
[[nodiscard]] RouterLockLostTexts router_lock_lost_texts();

}  // namespace sortwell
