#include "control_panel/backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "control_panel/data_folder.h"
#include "core/clock.h"
#include "core/platform.h"

namespace fs = std::filesystem;

namespace sortwell::backend {

namespace {

// "config.json.bak.YYYYMMDD-HHMMSS-ffffff" for the clock's current time.
std::string backup_name()
{
    const double t = current_clock().unix_seconds();
    const LocalDateTime local = local_from_unix(t);
    // Rounded: a double holds today's times to a fraction of a microsecond.
    long micro = std::lround((t - std::floor(t)) * 1e6);
    micro = std::clamp(micro, 0L, 999999L);
    char buf[64];
    std::snprintf(buf, sizeof buf, "config.json.bak.%04d%02d%02d-%02d%02d%02d-%06ld", local.year, local.month, local.day,
                  local.hour, local.minute, local.second, micro);
    return buf;
}

// The first backup path of `name` that is free: "name", then "name-1", "name-2", ...
// When `content` is given, the file is created with it, exclusively, so that two saves in
// the same microsecond never share a backup.
fs::path claim_backup(const fs::path& dir, const std::string& name, const std::string* content)
{
    for (int n = 0;; ++n) {
        fs::path candidate = dir / (n == 0 ? name : name + "-" + std::to_string(n));
        if (content) {
            if (create_file_exclusive(candidate, *content)) return candidate;
        } else {
            std::error_code ec;
            if (!fs::exists(candidate, ec)) return candidate;
        }
    }
}

}  // namespace

fs::path config_template_path()
{
    return find_data_file(data_folder_candidates(executable_path(), configured_relative_data_dir()),
                          "config.template.json");
}

ojson load_config(const fs::path& path)
{
    return load_config(path, config_template_path());
}

ojson load_config(const fs::path& path, const fs::path& tmpl)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (!fs::is_regular_file(tmpl, ec)) throw ConfigError("Config not found: " + path.string());
        make_private_dirs(path.parent_path());
        if (create_file_exclusive(path, read_whole_file(tmpl))) {
            auto when = fs::last_write_time(tmpl, ec);
            if (!ec) fs::last_write_time(path, when, ec);
        }
    }
    ojson cfg = parse_json<ojson>(read_whole_file(path));
    config_validation::validate_config(cfg);
    return cfg;
}

fs::path save_config(const ojson& cfg, const fs::path& path)
{
    config_validation::validate_config(cfg);
    // Serialise first: a document that cannot be written leaves every file as it was.
    const std::string text = cfg.dump(2, ' ', true);

    const fs::path dir = path.parent_path();
    const fs::path backups = dir / "backups";
    make_private_dirs(backups);
    std::error_code ec;
    fs::path backup;
    if (fs::exists(path, ec)) {
        const std::string current = read_whole_file(path);
        backup = claim_backup(backups, backup_name(), &current);
    } else {
        backup = claim_backup(backups, backup_name(), nullptr);
    }
    replace_file_atomically(path, text, ".config_", ".json");
    return backup;
}

ojson load_runtime_status()
{
    try {
        ojson doc = parse_json_or_discarded<ojson>(read_whole_file(paths::runtime_status()));
        if (doc.is_object()) return doc;
    } catch (const std::exception&) {
    }
    return ojson::object();
}

}  // namespace sortwell::backend
