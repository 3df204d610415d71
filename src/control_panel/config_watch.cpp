#include "control_panel/config_watch.h"

#include "control_panel/backend.h"
#include "core/paths.h"

namespace sortwell {

ojson ConfigWatch::load()
{
    known_.reset();
    const std::filesystem::path path = config_path();
    const activity::LogStamp before = activity::log_stamp(path);
    ojson doc = backend::load_config(path);
    // The stamp stands for what was read only when the file did not change while it was read,
    // and only once it is settled.
    if (activity::stamp_settled(before) && activity::log_stamp(path) == before) known_ = Known{path, before};
    return doc;
}

std::optional<ojson> ConfigWatch::load_if_changed()
{
    if (known_) {
        const std::filesystem::path path = config_path();
        if (path == known_->path && activity::log_stamp(path) == known_->stamp) return std::nullopt;
    }
    return load();
}

}  // namespace sortwell
