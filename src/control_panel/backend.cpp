#include "control_panel/backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "control_panel/data_folder.h"
#include "core/clock.h"
#include "core/platform.h"
#include "core/text.h"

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

std::string text_or_empty(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    if (!m || m->is_null()) return {};
    return text_of(*m);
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

std::string get_ops_summary(const ojson& cfg)
{
    const ojson* mode = member(cfg, "mode");
    const ojson* dry_run = member(cfg, "dry_run");
    std::string mode_text = !mode || mode->is_null() ? "None" : text_of(*mode);
    std::string dry_text = !dry_run || dry_run->is_null() ? "none" : to_lower(text_of(*dry_run));
    return "mode=" + mode_text + "   dry_run=" + dry_text;
}

std::vector<PersonRow> list_people(const ojson& cfg)
{
    std::vector<PersonRow> rows;
    const ojson* people = member(cfg, "people");
    if (!people || !people->is_object()) return rows;
    for (const auto& [id, person] : people->items()) {
        const ojson* active = member(person, "active");
        rows.push_back(PersonRow{id, text_or_empty(person, "name"), text_or_empty(person, "email"),
                                 active && active->is_boolean() && active->get<bool>() ? "on" : "off"});
    }
    std::sort(rows.begin(), rows.end(), [](const PersonRow& a, const PersonRow& b) { return a.id < b.id; });
    return rows;
}

std::vector<std::string> person_is_referenced(const ojson& cfg, std::string_view person_id)
{
    std::vector<std::string> reasons;
    const ojson* rules = member(cfg, "rules");
    if (!rules || !rules->is_array()) return reasons;
    const ojson wanted = std::string(person_id);
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const ojson& rule = (*rules)[i];
        if (!rule.is_object()) continue;
        const std::string where = "rules[" + std::to_string(i) + "] references ";
        for (const char* key : {"target", "person", "person_id", "allocate_to"}) {
            const ojson* v = member(rule, key);
            if (v && *v == wanted) reasons.push_back(where + key);
        }
        const ojson* group = member(rule, "group");
        const ojson* members = group ? member(*group, "members") : nullptr;
        if (members && members->is_array() && std::find(members->begin(), members->end(), wanted) != members->end())
            reasons.push_back(where + "group.members");
    }
    return reasons;
}

}  // namespace sortwell::backend
