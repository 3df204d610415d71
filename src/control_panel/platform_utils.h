#pragma once
// Platform utilities of the control panel: which system this is, the per-user data folder,
// how this machine and another one are called, process liveness, and opening folders, files
// and web addresses with the system's default handlers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform.h"

namespace sortwell::platform_utils {

bool is_windows();
bool is_macos();

// The platform's application-data folder for this program (not created here).
std::filesystem::path get_app_data_dir();

// "this PC" / "This PC", "this Mac" / "This Mac", "this computer" / "This computer".
std::string platform_machine_label(bool capitalized = false);
// "another PC", "another Mac", "another computer".
std::string other_machine_label();
// The same wording for a given platform (tests, previews).
std::string machine_label_for(Platform platform, bool capitalized);
std::string other_machine_label_for(Platform platform);

// Whether the process with this id is alive. Never fails.
bool process_exists(std::int64_t pid);

// Opens a folder or file with the system's default handler; does not wait for it.
void open_path(const std::filesystem::path& path);
// Opens an http or https address in the default browser; other schemes are refused.
void open_url(std::string_view url);

}  // namespace sortwell::platform_utils
