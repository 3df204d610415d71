#include "engine/state_cache.h"

#include "core/paths.h"
#include "core/state_store.h"

namespace fs = std::filesystem;

namespace sortwell::engine {

template <class F>
std::optional<FileIdentity> RuntimeStateCache::read_stable(F&& read)
{
    const fs::path path = paths::state_file(dry_run_);
    auto before = file_identity(path);
    read();
    auto after = file_identity(path);
    if (before && after && *before == *after) return before;
    return std::nullopt;
}

json& RuntimeStateCache::begin_poll(bool dry_run)
{
    rotation_pulled_ = false;
    if (have_state_ && dry_run == dry_run_ && loaded_) {
        auto now = file_identity(paths::state_file(dry_run));
        if (now && *now == *loaded_) {
            refreshed_ = loaded_;
            return state_;
        }
    }
    have_state_ = false;
    dry_run_ = dry_run;
    json fresh;
    loaded_ = read_stable([&] { fresh = load_runtime_state(dry_run); });
    state_ = std::move(fresh);
    have_state_ = true;
    refreshed_ = loaded_;
    ++loads_;
    // A file that exists but could not be used loads as the default state (the only load
    // without a revision); it is written back even when the poll decides nothing, so that the
    // file is whole again.
    must_save_ = (!loaded_ || loaded_->exists) && !state_.contains("state_revision");
    return state_;
}

void RuntimeStateCache::refresh(json& state)
{
    const fs::path path = paths::state_file(dry_run_);
    auto now = file_identity(path);
    if (now && refreshed_ && *now == *refreshed_) return;
    refreshed_ = read_stable([&] { refresh_rotation_state(state, dry_run_); });
    if (!(now && loaded_ && *now == *loaded_)) rotation_pulled_ = true;
}

void RuntimeStateCache::finish_poll(bool changed)
{
    if (!have_state_) return;
    if (changed || must_save_) {
        save_runtime_state(state_, dry_run_);
        ++saves_;
        must_save_ = false;
        // The save wrote a new revision (or kept a manual change's rotation fields): take them
        // back so that the kept state equals the file.
        loaded_ = read_stable([&] { refresh_rotation_state(state_, dry_run_); });
        refreshed_ = loaded_;
    } else if (rotation_pulled_) {
        // The kept state now mixes the old file with a newer one's rotation fields.
        loaded_.reset();
    }
    rotation_pulled_ = false;
}

void RuntimeStateCache::discard()
{
    have_state_ = false;
    loaded_.reset();
    refreshed_.reset();
    rotation_pulled_ = false;
    must_save_ = false;
    state_ = json();
}

}  // namespace sortwell::engine
