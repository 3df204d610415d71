#include "control_panel/mailbox_router_lock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/clock.h"
#include "core/text.h"
#include "graph/mailbox_lease.h"

// The lease protocol. The lease of an inbox is one hidden folder, "Sortwell router lease", at
// the top of the shared mailbox (the engine reads only Inbox and its Allocated folder, so it
// never routes, moves or counts it). Its existence means the lease is held; its id names this
// generation of the lease; the holder's record (instance id, machine label, version, renewal
// time) is an extended property on it. Graph makes two things atomic, and the protocol rests on
// them alone:
//   - creating a folder whose name is taken answers 409, so of racing creates exactly one wins;
//   - a folder is deleted for good (permanentDelete), so any later call by its id answers 404,
//     even when a folder of the same name was created since: a call by id only ever touches
//     the generation it read.
// Claim: create the folder with our record; 201 wins. On 409 read the existing generation's
// record. Ours and well inside its lease: renew it by id. Another's and live: refused, naming
// that holder. Anything else (run out, garbled, made by hand, or ours but near its end): delete
// that generation by id (a 404 means another claimant already did) and create again, so that
// whoever takes a lease at its end takes it through the one atomic create.
// Heartbeat: find the folder and read its record. Not ours, or no folder: not held. Ours and
// well inside its lease: renewed by id ("held" unless that answers 404). Ours near its end:
// taken again through delete and create like a claim; "held" only when our create wins.
// Release: delete by id when the record is ours.
//
// Renewing in place is the one step that does not go through the create, and so the one race
// left open: the holder decides from its clock that its lease is well inside its length and
// renews it, while a claimant whose clock runs ahead decides from its own that the same record
// has run out and deletes it. The renewal margin (30 s, twice the longest a heartbeat may take)
// keeps that from happening unless the two clocks are more than 30 s apart. When it does, both
// computers route until the holder's next heartbeat finds a record that is not its own: at most
// one heartbeat interval (60 s) plus the time that heartbeat takes (15 s at most).

namespace sortwell {
namespace {

// A claim, heartbeat or release takes several requests; together they wait no longer than one
// call to the lock service would.
constexpr std::chrono::milliseconds CALL_TIMEOUT{ROUTER_LOCK_TIMEOUT_SECONDS * 1000};

// The time left of one call, for its next request.
class CallBudget {
public:
    CallBudget() : end_(std::chrono::steady_clock::now() + CALL_TIMEOUT) {}
    std::chrono::milliseconds operator()() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            throw RouterLockError("The router lease in the mailbox did not answer in time");
        return left;
    }

private:
    std::chrono::steady_clock::time_point end_;
};
// A lease of ours is renewed in place only while at least this much of it is left: more than a
// heartbeat can take, so no claimant sharing our clock can see it run out meanwhile. Short test leases keep a proportional margin.
double renew_in_place_limit(double lease_seconds)
{
    return lease_seconds - std::min(2.0 * ROUTER_LOCK_TIMEOUT_SECONDS, lease_seconds / 6);
}

// Each round either wins, is refused, or saw the lease change hands; three rounds without an
// answer mean the lease is being fought over and no answer is the honest one.
constexpr int CLAIM_ROUNDS = 3;

ojson holder_view(const RouterLeaseRecord& record)
{
    return ojson{{"machine_label", record.machine_label},
                 {"last_seen_at", router_lease_time_text(record.renewed_at)}};
}

// Runs one lease step; every failure below becomes a RouterLockError with the reason.
template <typename F>
auto lease_step(F&& step)
{
    try {
        return step();
    } catch (const RouterLockError&) {
        throw;
    } catch (const std::exception& e) {
        throw RouterLockError(std::string("Router lease in the mailbox: ") + e.what());
    }
}

}  // namespace

std::string router_lease_record_text(const RouterLeaseRecord& record)
{
    ojson doc = ojson::object();
    doc["instance_id"] = record.instance_id;
    doc["machine_label"] = record.machine_label;
    doc["app_version"] = record.app_version;
    doc["renewed_at"] = record.renewed_at;
    return doc.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::optional<RouterLeaseRecord> parse_router_lease_record(std::string_view text)
{
    ojson doc = parse_json_or_discarded<ojson>(std::string(text));
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const ojson* id = member(doc, "instance_id");
    const ojson* label = member(doc, "machine_label");
    const ojson* renewed = member(doc, "renewed_at");
    if (!id || !id->is_string() || trim(id->get_ref<const std::string&>()).empty()) return std::nullopt;
    if (!label || !label->is_string()) return std::nullopt;
    if (!renewed || !renewed->is_number() || !std::isfinite(renewed->get<double>())) return std::nullopt;
    RouterLeaseRecord r;
    r.instance_id = id->get<std::string>();
    r.machine_label = label->get<std::string>();
    r.app_version = str_member(doc, "app_version");
    r.renewed_at = renewed->get<double>();
    return r;
}

bool router_lease_live(const RouterLeaseRecord& record, double now, double lease_seconds)
{
    return record.renewed_at <= now + lease_seconds && now < record.renewed_at + lease_seconds;
}

std::string router_lease_time_text(double unix_seconds)
{
    using namespace std::chrono;
    // No real renewal lies outside these years; the calendar arithmetic below needs a sane range.
    if (!(unix_seconds >= 0 && unix_seconds < 253402300800.0)) return "unknown";
    const sys_seconds t{seconds(static_cast<long long>(unix_seconds))};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

MailboxRouterLock::MailboxRouterLock(ojson payload, TokenSource token, double lease_seconds)
    : payload_(std::move(payload)),
      mailbox_(trim(str_member(payload_, "shared_inbox"))),
      instance_id_(str_member(payload_, "instance_id")),
      token_(std::move(token)),
      lease_seconds_(lease_seconds)
{
}

std::string MailboxRouterLock::token() const
{
    if (mailbox_.empty()) throw RouterLockError("No shared inbox is configured");
    std::optional<std::string> t = lease_step([&] { return token_ ? token_() : std::nullopt; });
    if (!t || t->empty()) throw RouterLockSignInNeeded("No Microsoft token without a sign-in");
    return *t;
}

bool MailboxRouterLock::renewable_in_place(const RouterLeaseRecord& record) const
{
    const double now = current_clock().unix_seconds();
    return router_lease_live(record, now, lease_seconds_) && now - record.renewed_at < renew_in_place_limit(lease_seconds_);
}

std::string MailboxRouterLock::fresh_record() const
{
    RouterLeaseRecord r;
    r.instance_id = instance_id_;
    r.machine_label = str_member(payload_, "machine_label");
    r.app_version = str_member(payload_, "app_version");
    r.renewed_at = current_clock().unix_seconds();
    return router_lease_record_text(r);
}

ojson MailboxRouterLock::claim()
{
    const CallBudget left;
    const std::string t = token();
    return lease_step([&] {
        namespace lease = graph::lease;
        for (int round = 0; round < CLAIM_ROUNDS; ++round) {
            if (lease::create_lease_folder(t, mailbox_, fresh_record(), left()))
                return ojson{{"allowed", true}};
            const std::optional<std::string> id = lease::find_lease_folder(t, mailbox_, left());
            if (!id) continue;  // released since the create: create again
            const std::optional<std::string> text = lease::read_lease_record(t, mailbox_, *id, left());
            if (!text) continue;  // that generation is gone
            const std::optional<RouterLeaseRecord> record = parse_router_lease_record(*text);
            const bool ours = record && record->instance_id == instance_id_;
            if (ours && renewable_in_place(*record)) {
                if (lease::write_lease_record(t, mailbox_, *id, fresh_record(), left()))
                    return ojson{{"allowed", true}};
                continue;
            }
            if (!ours && record && router_lease_live(*record, current_clock().unix_seconds(), lease_seconds_))
                return ojson{{"allowed", false}, {"active_router", holder_view(*record)}};
            // Run out, not a record at all, or ours near its end: only this generation goes.
            (void)lease::delete_lease_folder(t, mailbox_, *id, left());
        }
        throw RouterLockError("The router lease kept changing hands");
    });
}

ojson MailboxRouterLock::heartbeat()
{
    const CallBudget left;
    const std::string t = token();
    return lease_step([&] {
        namespace lease = graph::lease;
        const ojson not_held = ojson{{"held", false}};
        const std::optional<std::string> id = lease::find_lease_folder(t, mailbox_, left());
        if (!id) return not_held;
        const std::optional<std::string> text = lease::read_lease_record(t, mailbox_, *id, left());
        if (!text) return not_held;
        const std::optional<RouterLeaseRecord> record = parse_router_lease_record(*text);
        if (!record || record->instance_id != instance_id_) return not_held;
        if (renewable_in_place(*record))
            return ojson{{"held", lease::write_lease_record(t, mailbox_, *id, fresh_record(), left())}};
        // Near or past its end another computer may be taking it over right now: take it again
        // the way a claimant would, so that exactly one of us ends up holding it.
        (void)lease::delete_lease_folder(t, mailbox_, *id, left());
        return ojson{{"held", lease::create_lease_folder(t, mailbox_, fresh_record(), left()).has_value()}};
    });
}

ojson MailboxRouterLock::release()
{
    const CallBudget left;
    const std::string t = token();
    return lease_step([&] {
        namespace lease = graph::lease;
        const ojson not_released = ojson{{"released", false}};
        const std::optional<std::string> id = lease::find_lease_folder(t, mailbox_, left());
        if (!id) return not_released;
        const std::optional<std::string> text = lease::read_lease_record(t, mailbox_, *id, left());
        if (!text) return not_released;
        const std::optional<RouterLeaseRecord> record = parse_router_lease_record(*text);
        if (!record || record->instance_id != instance_id_) return not_released;
        return ojson{{"released", lease::delete_lease_folder(t, mailbox_, *id, left())}};
    });
}

}  // namespace sortwell
