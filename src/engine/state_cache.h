#pragma once
// The run loop's copy of the routing state between polls. The state file can hold hundreds of
// thousands of sticky entries, while most polls find nothing new: the file is parsed again only
// when it changed on disk since this process last read or wrote it, the rotation fields are
// refreshed before a decision only when the file changed, and a poll that changed nothing
// writes nothing. A file is recognised by its identity (device, inode, size, modification
// time): every writer replaces the file through an atomic rename, so a given inode's content
// never changes.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json_util.h"
#include "core/platform.h"

namespace sortwell::engine {


class RuntimeStateCache {
public:
    // The state of the mode for this poll: the copy kept from the last poll when the file has
    // not changed since, else the file loaded afresh. Valid until finish_poll or discard.
    json& begin_poll(bool dry_run);

    // Before each decision: brings the rotation fields up to date when the file changed on disk
    // (a manual change from the activity panel); otherwise costs one stat.
    void refresh(json& state);

    // After a successful poll: saves the state when the poll changed it, then keeps it for the
    // next poll.
    void finish_poll(bool changed);

    // After a failed or abandoned poll: its changes are dropped, the next poll loads the file.
    void discard();

    // How many times the file was parsed in full, and saved (for tests and benchmarks).
    std::uint64_t loads() const { return loads_; }
    std::uint64_t saves() const { return saves_; }

private:
    // Runs `read` (which reads the file) between two looks at its identity; the identity when
    // both agree, so that what was read is known to belong to it.
    template <class F>
    std::optional<FileIdentity> read_stable(F&& read);

    json state_;
    bool have_state_ = false;
    bool dry_run_ = false;
    // The file whose content the kept state equals (when it is kept between polls).
    std::optional<FileIdentity> loaded_;
    // The file whose rotation fields the in-memory state already holds.
    std::optional<FileIdentity> refreshed_;
    bool rotation_pulled_ = false;  // this poll took rotation fields from a newer file
    bool must_save_ = false;        // the file could not be used: write it back
    std::uint64_t loads_ = 0;
    std::uint64_t saves_ = 0;
};

}  // namespace sortwell::engine
