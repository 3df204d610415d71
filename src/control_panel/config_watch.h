#pragma once
// config.json read again only when the file changed. The settings pages look at the stored
// document every few seconds while they are shown; loading and validating it each time costs
// far more than a look at the file's stamp, and nearly every look finds it unchanged.

#include <filesystem>
#include <optional>

#include "control_panel/activity_log_file.h"
#include "core/json_util.h"

namespace sortwell {

class ConfigWatch {
public:
    // The stored document (backend::load_config of the data directory's config.json). Throws
    // what load_config throws, and then the next call loads again.
    ojson load();
    // The same, but nothing (no read at all) when the file is, by its stamp, the one this watch
    // loaded last.
    std::optional<ojson> load_if_changed();
    // The next load_if_changed loads, whatever the file's stamp.
    void forget() { known_.reset(); }

private:
    struct Known {
        std::filesystem::path path;
        activity::LogStamp stamp;
    };
    std::optional<Known> known_;
};

}  // namespace sortwell
