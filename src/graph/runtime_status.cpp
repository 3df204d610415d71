#include "graph/runtime_status.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "core/paths.h"

namespace sortwell::graph {

void write_runtime_status(const std::filesystem::path& path, const ojson& members, StampUpdated stamp)
{
    try {
        ojson doc = ojson::object();
        {
            std::ifstream in(path, std::ios::binary);
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                ojson parsed = parse_json_or_discarded<ojson>(text.str());
                if (parsed.is_object()) doc = std::move(parsed);
            }
        }
        if (members.is_object())
            for (const auto& [key, value] : members.items()) doc[key] = value;
        if (stamp == StampUpdated::yes)
            doc["updated_ts"] = static_cast<std::int64_t>(std::floor(current_clock().unix_seconds()));
        // Replaced whole, so that a reader (the panel, a test) never meets it half written; not
        // flushed, as it says only how things stand now.
        replace_file_atomically(path, doc.dump(2, ' ', true) + "\n", ".runtime_status.", ".tmp", false);
    } catch (...) {
        // The status is advisory: a failed write never disturbs the work that reports it.
    }
}

void write_runtime_status(const ojson& members, StampUpdated stamp)
{
    try {
        write_runtime_status(paths::runtime_status(), members, stamp);
    } catch (...) {
    }
}

}  // namespace sortwell::graph
