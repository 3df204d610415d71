#pragma once
// Where the program's read-only data files (the configuration template) are found: the
// installed data folder relative to the program (<prefix>/bin → <prefix>/share/sortwell, so a
// relocated prefix works too), else the build tree's folder beside the program (<bin>/app).

#include <filesystem>
#include <string_view>
#include <vector>

namespace sortwell {

// The folders to look in, in order, for a program at `executable`. `relative_data_dir` is the
// data folder relative to the program's folder, as the build configured it (e.g.
// "../share/sortwell"). Paths are lexically normalised. Empty when `executable` is empty.
std::vector<std::filesystem::path> data_folder_candidates(const std::filesystem::path& executable,
                                                          const std::filesystem::path& relative_data_dir);

// The first candidate folder holding a regular file `name`, joined with it; when none holds
// it, the first candidate's path (so a message can name where it was expected), or `name`
// alone when there are no candidates.
std::filesystem::path find_data_file(const std::vector<std::filesystem::path>& candidates, std::string_view name);

// The data folder relative to the program's folder in this build.
std::filesystem::path configured_relative_data_dir();

}  // namespace sortwell
