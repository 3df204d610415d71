/*
 * Derives the folders that may hold data files from the program's path by path arithmetic alone,
 * then looks on disk for the first one that has the file.
 */
#include "control_panel/data_folder.h"

#include <system_error>

namespace fs = std::filesystem;

#ifndef SORTWELL_RELATIVE_DATA_DIR
#define SORTWELL_RELATIVE_DATA_DIR "../share/sortwell"
#endif

namespace sortwell {

std::vector<fs::path> data_folder_candidates(const fs::path& executable, const fs::path& relative_data_dir)
{
    if (executable.empty()) return {};
    const fs::path bin = executable.parent_path();
    std::vector<fs::path> out;
    if (!relative_data_dir.empty()) {
        fs::path dir = (bin / relative_data_dir).lexically_normal();
        // "bin/." normalises to "bin/": the folder itself.
        if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
        out.push_back(dir);
    }
    out.push_back((bin / "app").lexically_normal());
    return out;
}

fs::path find_data_file(const std::vector<fs::path>& candidates, std::string_view name)
{
    std::error_code ec;
    for (const fs::path& dir : candidates) {
        fs::path file = dir / name;
        // With the error_code overload, a folder that cannot be examined does not throw: it counts
        // as not holding the file, and the search moves on to the next candidate.
        if (fs::is_regular_file(file, ec)) return file;
    }
    return candidates.empty() ? fs::path(name) : candidates.front() / name;
}

fs::path configured_relative_data_dir()
{
    return fs::path(SORTWELL_RELATIVE_DATA_DIR);
}

}  // namespace sortwell
