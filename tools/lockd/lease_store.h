#pragma once
// Router-lock leases: one per shared inbox, held by one installation (its instance id), renewed
// by the holder's claims and heartbeats and free again once it has not been renewed for the
// lease length. Every change is on disk (atomic replace, fsync) before it is answered, so a
// restart of the service never hands a held inbox to a second computer.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sortwell::lockd {

struct Lease {
    std::string instance_id;
    std::string machine_label;
    std::string app_version;
    double last_seen = 0;  // Unix seconds of the last claim or heartbeat
};

struct ClaimResult {
    bool allowed = false;
    std::optional<Lease> holder;  // the other installation, when refused
};

class LeaseStore {
public:
    // Reads the leases kept in `file` (none when it does not exist). Throws std::runtime_error
    // when the file cannot be read or is not a lease document: starting empty would give away
    // leases that are still held.
    LeaseStore(std::filesystem::path file, double lease_seconds);

    // `inbox` is the key as the client sent it; it is compared trimmed and lower-cased.
    // The mutating calls throw std::runtime_error when the change cannot be saved; the lease
    // table is then left as it was.
    ClaimResult claim(const std::string& inbox, const std::string& instance_id,
                      const std::string& machine_label, const std::string& app_version, double now);
    bool heartbeat(const std::string& inbox, const std::string& instance_id, double now);
    bool release(const std::string& inbox, const std::string& instance_id, double now);

    double lease_seconds() const { return lease_seconds_; }

private:
    // A time in the future (a damaged store, a clock set back) would otherwise never expire: a
    // lease counts only within one lease length either side of now.
    bool live(const Lease& lease, double now) const
    {
        return lease.last_seen > now - lease_seconds_ && lease.last_seen <= now + lease_seconds_;
    }
    void save(const std::map<std::string, Lease>& leases) const;

    std::filesystem::path file_;
    double lease_seconds_;
    std::mutex mutex_;
    std::map<std::string, Lease> leases_;
};

// "2024-05-01 10:15:30 UTC": how a holder's last contact is shown to the refused computer.
std::string format_last_seen(double unix_seconds);

}  // namespace sortwell::lockd
