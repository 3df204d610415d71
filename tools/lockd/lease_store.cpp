/*
 * Keeps the lease table in memory and mirrors it in a JSON file that the constructor loads.
 * claim(), heartbeat() and release() share one pattern: under the mutex they check the current
 * holder, build a new table without expired leases, save it, and then put it in place of the old
 * one. If save() throws, the table in memory is unchanged. Keys are trimmed and lower-cased on
 * loading and in each call, so the same inbox is found however it was written. Times come in from
 * the caller; no clock is read here.
 */
#include "lease_store.h"

#include <ctime>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json_util.h"
#include "core/platform.h"
#include "core/text.h"

namespace sortwell::lockd {
namespace {

using nlohmann::json;

// Used for the descriptive members: one that is missing or not a string reads as empty and does
// not make the store unreadable.
std::string text_member(const json& obj, const char* key)
{
    auto it = obj.find(key);
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

LeaseStore::LeaseStore(std::filesystem::path file, double lease_seconds)
    : file_(std::move(file)), lease_seconds_(lease_seconds)
{
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        if (ec) throw std::runtime_error("cannot read " + file_.string() + ": " + ec.message());
        return;
    }
    json doc = sortwell::parse_json_or_discarded<json>(read_whole_file(file_));
    auto bad = [&](const std::string& why) {
        return std::runtime_error(file_.string() + " is not a lease store: " + why);
    };
    if (doc.is_discarded()) throw bad("not JSON");
    if (!doc.is_object() || !doc.contains("leases") || !doc["leases"].is_object())
        throw bad("no \"leases\" object");
    for (const auto& [inbox, entry] : doc["leases"].items()) {
        if (!entry.is_object() || !entry.contains("instance_id") || !entry["instance_id"].is_string() ||
            !entry.contains("last_seen") || !entry["last_seen"].is_number())
            throw bad("bad lease for " + inbox);
        Lease lease;
        lease.instance_id = entry["instance_id"].get<std::string>();
        lease.machine_label = text_member(entry, "machine_label");
        lease.app_version = text_member(entry, "app_version");
        lease.last_seen = entry["last_seen"].get<double>();
        // If two names in the file become the same key, emplace() keeps the first one met.
        leases_.emplace(trim_lower(inbox), std::move(lease));
    }
}

// Takes the table as an argument so that callers can write the new one before it replaces leases_.
void LeaseStore::save(const std::map<std::string, Lease>& leases) const
{
    json doc = {{"leases", json::object()}};
    for (const auto& [inbox, lease] : leases) {
        doc["leases"][inbox] = {{"instance_id", lease.instance_id},
                                {"machine_label", lease.machine_label},
                                {"app_version", lease.app_version},
                                {"last_seen", lease.last_seen}};
    }
    // Durable atomic replace: after a crash the store is the old or the new document, never torn.
    replace_file_atomically(file_, doc.dump(2) + "\n", "." + file_.filename().string() + ".", ".tmp");
}

ClaimResult LeaseStore::claim(const std::string& inbox, const std::string& instance_id,
                              const std::string& machine_label, const std::string& app_version, double now)
{
    const std::string key = trim_lower(inbox);
    std::lock_guard lock(mutex_);
    // Refused only while another installation's lease is live. With a 180 second lease last seen
    // at 1000, another claim at 1179 is refused, and at 1180 it is granted, since 1000 is not
    // greater than 1000.
    auto it = leases_.find(key);
    if (it != leases_.end() && it->second.instance_id != instance_id && live(it->second, now))
        return {false, it->second};
    std::map<std::string, Lease> next;
    // Expired leases are dropped whenever the store is written, so the file stays small.
    for (const auto& [k, lease] : leases_)
        if (k != key && live(lease, now)) next.emplace(k, lease);
    next[key] = Lease{instance_id, machine_label, app_version, now};
    save(next);
    leases_ = std::move(next);
    return {true, std::nullopt};
}

bool LeaseStore::heartbeat(const std::string& inbox, const std::string& instance_id, double now)
{
    const std::string key = trim_lower(inbox);
    std::lock_guard lock(mutex_);
    auto it = leases_.find(key);
    // An expired lease is not renewed: once it ran out another computer was free to take the
    // inbox, so its old holder must claim again.
    if (it == leases_.end() || it->second.instance_id != instance_id || !live(it->second, now))
        return false;
    std::map<std::string, Lease> next;
    for (const auto& [k, lease] : leases_)
        if (live(lease, now)) next.emplace(k, lease);
    // The check above found this lease live at the same now, so it was copied into next and keeps
    // its other members.
    next[key].last_seen = now;
    save(next);
    leases_ = std::move(next);
    return true;
}

bool LeaseStore::release(const std::string& inbox, const std::string& instance_id, double now)
{
    const std::string key = trim_lower(inbox);
    std::lock_guard lock(mutex_);
    auto it = leases_.find(key);
    // No live() check: the holder may release a lease that has already run out, as long as it is
    // still in the table.
    if (it == leases_.end() || it->second.instance_id != instance_id) return false;
    std::map<std::string, Lease> next;
    for (const auto& [k, lease] : leases_)
        if (k != key && live(lease, now)) next.emplace(k, lease);
    save(next);
    leases_ = std::move(next);
    return true;
}

// The range test is written as a negation so that NaN, which fails both comparisons, gives
// "unknown" too.
std::string format_last_seen(double unix_seconds)
{
    // Out of range the conversion to time_t is undefined; no real lease is outside these years.
    if (!(unix_seconds >= 0 && unix_seconds < 253402300800.0)) return "unknown";
    const std::tm tm = utc_calendar(static_cast<std::int64_t>(unix_seconds));
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

}  // namespace sortwell::lockd
