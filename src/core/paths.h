#pragma once
// The per-user data directory and every path derived from it. Both process modes find all
// their files here: the configuration, the routing state and its locks, the runtime status, the
// token cache, the logs, backups and exports.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/platform.h"

namespace sortwell {

// Name of the data folder inside the platform's application-data location.
inline constexpr std::string_view APP_NAME = "Sortwell";

// The application-data folder for `platform`: on Windows `local_app_data` (the LOCALAPPDATA
// value, when set and not empty) or home/AppData/Local, then APP_NAME; on macOS
// home/Library/Application Support/APP_NAME; elsewhere home/.local/share/APP_NAME.
std::filesystem::path app_data_dir_for(Platform platform, const std::optional<std::filesystem::path>& local_app_data,
                                       const std::filesystem::path& home);

// This system's application-data folder. Does not create it.
std::filesystem::path get_app_data_dir();

// The data directory: SORTWELL_DATA_DIR when set and not empty (tests, portable installs),
// else get_app_data_dir(). Read afresh on every call, made absolute. Does not create it.
std::filesystem::path data_dir();

// CONFIG_PATH: data directory / config.json. Every path below derives from its folder.
std::filesystem::path config_path();

namespace paths {

std::filesystem::path state_file(bool dry_run);            // state.json / state.dry_run.json
std::filesystem::path lock_file_for(const std::filesystem::path& file);  // "{file}.lock"
std::filesystem::path runtime_status();                    // runtime_status.json
std::filesystem::path pending_sends();                     // pending_sends.jsonl (routed sends in progress)
std::filesystem::path token_cache();                       // token_cache.json
std::filesystem::path router_instance_id();                // router_instance_id.txt
std::filesystem::path instance_lock();                     // .sortwell.lock
std::filesystem::path stop_file();                         // .sortwell.stop
std::filesystem::path wizard_backup();                     // config.wizard.backup.json
std::filesystem::path backups_dir();                       // backups/
std::filesystem::path exports_dir();                       // exports/
std::filesystem::path logs_dir();                          // logs/
std::filesystem::path routing_log();                       // logs/sortwell.log.jsonl
std::filesystem::path router_errors_log();                 // logs/router_errors.log
std::filesystem::path router_pid();                        // logs/router.pid
std::filesystem::path supervisor_log();                    // logs/supervisor.log

}  // namespace paths

// Creates the data directory (user-only on POSIX) when missing and returns it.
std::filesystem::path ensure_data_dir();
// Creates the logs folder (user-only on POSIX) when missing and returns it.
std::filesystem::path ensure_logs_dir();

}  // namespace sortwell
