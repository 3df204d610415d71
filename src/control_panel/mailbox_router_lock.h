#pragma once
// The router lock kept in the shared mailbox itself: every computer of the team already reaches
// that mailbox through Microsoft Graph, so no lock service has to run anywhere. It answers
// claim, heartbeat and release exactly as the lock service does, so the window's texts apply
// unchanged. The protocol is described in mailbox_router_lock.cpp.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control_panel/router_lock.h"
#include "core/json_util.h"

namespace sortwell {

// A lease runs out this long after its last renewal.
inline constexpr double ROUTER_LEASE_SECONDS = 180;

// What the lease keeps about its holder.
struct RouterLeaseRecord {
    std::string instance_id;
    std::string machine_label;
    std::string app_version;
    double renewed_at = 0;  // Unix seconds, by the holder's clock
};

// The record as stored: a JSON object.
std::string router_lease_record_text(const RouterLeaseRecord& record);
// nullopt for a record that is not one this program wrote (garbled, hand-made, empty).
std::optional<RouterLeaseRecord> parse_router_lease_record(std::string_view text);
// Whether the record still holds the lease at `now`. A renewal time in the future beyond one
// lease length is no holder's real time: such a record counts as run out.
bool router_lease_live(const RouterLeaseRecord& record, double now, double lease_seconds);
// "YYYY-MM-DD HH:MM:SS UTC", the lock service's form of "last_seen_at".
std::string router_lease_time_text(double unix_seconds);

class MailboxRouterLock final : public RouterLock {
public:
    // A Graph token obtained without any sign-in; nullopt when none can be had yet.
    using TokenSource = std::function<std::optional<std::string>()>;

    // `payload` is router_lock_payload(): the inbox ("shared_inbox"), this installation's
    // "instance_id", "machine_label" and "app_version". Times come from current_clock().
    MailboxRouterLock(ojson payload, TokenSource token, double lease_seconds = ROUTER_LEASE_SECONDS);

    // {"allowed": true} or {"allowed": false, "active_router": {"machine_label", "last_seen_at"}}
    ojson claim() override;
    // {"held": bool}: false once another computer's lease replaced ours, or none is left.
    ojson heartbeat() override;
    // {"released": bool}: whether this call ended a lease of ours.
    ojson release() override;

private:
    std::string token() const;
    std::string fresh_record() const;
    // Ours to renew by id: live, with more of it left than a read and a renewal take.
    bool renewable_in_place(const RouterLeaseRecord& record) const;

    ojson payload_;
    std::string mailbox_;
    std::string instance_id_;
    TokenSource token_;
    double lease_seconds_;
};

}  // namespace sortwell
