#include "core/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/per_thread.h"

namespace fs = std::filesystem;

namespace sortwell {

namespace {

fs::path base()
{
    // As config_path()'s folder: without a trailing separator.
    fs::path dir = data_dir();
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir;
}

}  // namespace

fs::path app_data_dir_for(Platform platform, const std::optional<fs::path>& local_app_data, const fs::path& home)
{
    const fs::path app(APP_NAME);
    switch (platform) {
    case Platform::Windows:
        if (local_app_data && !local_app_data->empty()) return *local_app_data / app;
        return home / "AppData" / "Local" / app;
    case Platform::MacOS: return home / "Library" / "Application Support" / app;
    case Platform::Other: break;
    }
    return home / ".local" / "share" / app;
}

fs::path get_app_data_dir()
{
    return app_data_dir_for(current_platform(), env_path("LOCALAPPDATA"), home_dir());
}

namespace {

fs::path resolve_data_dir()
{
    // Not value_or: the platform folder costs a home-directory look-up, needless when set.
    auto set = env_path("SORTWELL_DATA_DIR");
    fs::path dir = set ? std::move(*set) : get_app_data_dir();
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    return ec ? dir : abs.lexically_normal();
}

// Every variable the folder can come from, as one text.
std::string data_dir_inputs()
{
    std::string key;
    for (const char* name : {"SORTWELL_DATA_DIR", "LOCALAPPDATA", "HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) {
        // As text of the platform's own (wide on Windows), so names outside ASCII never collide.
        if (auto v = env_value(name)) key += *v;
        key.push_back('\0');
    }
    return key;
}

}  // namespace

fs::path data_dir()
{
    // Every file's path starts here, several times per routed message: the answer is kept for as
    // long as the variables behind it stay the same. A relative folder also depends on the
    // working folder, so it is worked out every time.
    struct Cached {
        std::string inputs;
        fs::path dir;
    };
    static PerThread<Cached> per_thread;
    Cached& cached = per_thread.get();
    std::string inputs = data_dir_inputs();
    if (!cached.dir.empty() && inputs == cached.inputs) return cached.dir;
    fs::path dir = resolve_data_dir();
    const auto set = env_path("SORTWELL_DATA_DIR");
    if (!set || set->is_absolute()) cached = Cached{std::move(inputs), dir};
    return dir;
}

fs::path config_path()
{
    return data_dir() / "config.json";
}

namespace paths {

fs::path state_file(bool dry_run)
{
    return base() / (dry_run ? "state.dry_run.json" : "state.json");
}

fs::path lock_file_for(const fs::path& file)
{
    fs::path p = file;
    p += ".lock";
    return p;
}

fs::path runtime_status() { return base() / "runtime_status.json"; }
fs::path pending_sends() { return base() / "pending_sends.jsonl"; }
fs::path token_cache() { return base() / "token_cache.json"; }
fs::path router_instance_id() { return base() / "router_instance_id.txt"; }
fs::path instance_lock() { return base() / ".sortwell.lock"; }
fs::path stop_file() { return base() / ".sortwell.stop"; }
fs::path wizard_backup() { return base() / "config.wizard.backup.json"; }
fs::path backups_dir() { return base() / "backups"; }
fs::path exports_dir() { return base() / "exports"; }
fs::path logs_dir() { return base() / "logs"; }
fs::path routing_log() { return logs_dir() / "sortwell.log.jsonl"; }
fs::path router_errors_log() { return logs_dir() / "router_errors.log"; }
fs::path router_pid() { return logs_dir() / "router.pid"; }
fs::path supervisor_log() { return logs_dir() / "supervisor.log"; }

}  // namespace paths

fs::path ensure_data_dir()
{
    fs::path dir = base();
    make_private_dirs(dir);
    return dir;
}

fs::path ensure_logs_dir()
{
    fs::path dir = paths::logs_dir();
    make_private_dirs(dir);
    return dir;
}

}  // namespace sortwell
