#include "core/state_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/per_thread.h"
#include "core/state_json.h"

namespace fs = std::filesystem;

namespace sortwell {

namespace {

bool is_integer(const json& v)
{
    return v.is_number_integer();  // signed or unsigned, never a float or a boolean
}

std::int64_t revision_of(const json* v)
{
    if (!v || v->is_null()) return 0;
    return to_int(*v).value_or(0);
}

// An integer field as loading repairs it: anything but an integer becomes `fallback`.
std::int64_t repaired_int(const std::optional<json>& v, std::int64_t fallback)
{
    if (!v || !is_integer(*v)) return fallback;
    return to_int(*v).value_or(fallback);
}

// The parsed document, or nullopt when the text is not a JSON object.
std::optional<json> parse_object(std::string_view text)
{
    auto doc = parse_state_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

// Overlays a parsed document on the default state and repairs the keys readers rely on.
json repaired(json doc)
{
    if (!doc.contains("schema_version")) doc["schema_version"] = 1;
    if (!doc.contains("ptr")) doc["ptr"] = 0;
    auto& sticky = doc["sticky"];
    if (!sticky.is_object()) sticky = json::object();
    auto& active = doc["active"];
    if (!active.is_null() && !active.is_array()) active = nullptr;
    if (!is_integer(doc["ptr"])) doc["ptr"] = 0;
    if (!is_integer(doc["schema_version"])) doc["schema_version"] = 1;
    auto& rev = doc["state_revision"];
    if (!is_integer(rev)) rev = 0;
    return doc;
}

class RotationPeek final : public nlohmann::json_sax<json> {
public:
    RotationPeek(RotationFields& out, bool stop_when_found) : out_(out), stop_when_found_(stop_when_found) {}

    bool nested = false;  // a field holds a list or object: read the whole document
    bool found = false;   // stopped early, with ptr and rr_next_general in hand

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override
    {
        if (depth_ == 1 && slot_) return scalar(json(std::move(v)));
        slot_ = nullptr;
        return true;
    }
    bool binary(binary_t&) override { return scalar(json(nullptr)); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        slot_ = nullptr;
        if (depth_ != 1) return true;
        if (k == "state_revision") slot_ = &out_.revision;
        else if (k == "ptr") slot_ = &out_.ptr;
        else if (k == "rr_next_general") slot_ = &out_.next;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(json v)
    {
        if (depth_ == 1 && slot_) *slot_ = std::move(v);  // a repeated key: the last one counts
        slot_ = nullptr;
        if (stop_when_found_ && out_.ptr && out_.next) {
            found = true;
            return false;
        }
        return true;
    }
    bool open(bool object)
    {
        if (depth_ == 0) out_.object = object;
        if (depth_ == 1 && slot_) nested = true;
        slot_ = nullptr;
        ++depth_;
        return !(stop_when_found_ && nested);
    }
    bool close()
    {
        --depth_;
        return true;
    }

    RotationFields& out_;
    const bool stop_when_found_;
    int depth_ = 0;
    std::optional<json>* slot_ = nullptr;
};

// The rotation fields as they stand in a parsed document (nothing repaired).
RotationFields fields_of(const json& doc)
{
    RotationFields f;
    if (!doc.is_object()) return f;
    f.object = true;
    if (auto it = doc.find("state_revision"); it != doc.end()) f.revision = *it;
    if (auto it = doc.find("ptr"); it != doc.end()) f.ptr = *it;
    if (auto it = doc.find("rr_next_general"); it != doc.end()) f.next = *it;
    return f;
}

// The bytes of each state file as this process last read or wrote them, with their rotation
// fields. A save and every refresh need only those three fields of a file that can hold
// hundreds of thousands of entries; when the file still holds exactly the bytes seen last,
// they are known without parsing it again.
struct SeenFile {
    std::string bytes;
    RotationFields fields;
};
std::mutex g_seen_mutex;
std::map<std::string, SeenFile> g_seen;

void remember(const fs::path& path, std::string bytes, RotationFields fields)
{
    std::lock_guard<std::mutex> guard(g_seen_mutex);
    g_seen[path.string()] = SeenFile{std::move(bytes), std::move(fields)};
}

// The remembered fields when the file holds exactly the bytes seen last. The file is compared
// a block at a time: reading all of it into a fresh buffer would cost more than the comparison.
std::optional<RotationFields> recall(const fs::path& path)
{
    std::lock_guard<std::mutex> guard(g_seen_mutex);
    auto it = g_seen.find(path.string());
    if (it == g_seen.end()) return std::nullopt;
    const std::string& bytes = it->second.bytes;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    struct Block {
        std::vector<char> bytes = std::vector<char>(256 * 1024);
    };
    static PerThread<Block> blocks;
    std::vector<char>& block = blocks.get().bytes;
    std::size_t at = 0;
    while (file) {
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(file.gcount());
        if (n > bytes.size() - at || std::memcmp(block.data(), bytes.data() + at, n) != 0) return std::nullopt;
        at += n;
    }
    if (file.bad() || at != bytes.size()) return std::nullopt;
    return it->second.fields;
}

// The rotation fields of the file as it is on disk (nothing repaired). A missing, unreadable
// or non-object file gives no fields.
RotationFields rotation_fields_on_disk(const fs::path& path)
{
    if (auto known = recall(path)) return *known;
    std::string text;
    try {
        text = read_whole_file(path);
    } catch (const std::exception&) {
        return RotationFields{};
    }
    RotationFields f = read_rotation_fields(text);
    remember(path, std::move(text), f);
    return f;
}

// Reads and repairs the state file; the caller holds its lock.
json load_state_locked(const fs::path& path)
{
    std::string text;
    try {
        text = read_whole_file(path);
    } catch (const std::exception&) {
        return default_state();  // unreadable: as for a corrupt file
    }
    auto doc = parse_object(text);
    remember(path, std::move(text), doc ? fields_of(*doc) : RotationFields{});
    return doc ? repaired(std::move(*doc)) : default_state();
}

// Writes the state (with top-level `overrides`) and remembers what is now on disk.
void write_state(const fs::path& path, const json& state, const std::vector<std::pair<std::string, json>>& overrides)
{
    std::string text;
    {
        // The document is about as large as last time. Writing into the buffer that held the
        // last one reuses memory already mapped in: a fresh buffer of many megabytes costs a
        // page fault for every page, and a growing one copies itself a dozen times.
        std::lock_guard<std::mutex> guard(g_seen_mutex);
        auto it = g_seen.find(path.string());
        if (it != g_seen.end()) {
            const std::size_t last = it->second.bytes.size();
            text = std::move(it->second.bytes);
            g_seen.erase(it);
            text.clear();
            text.reserve(last + last / 8 + 4096);
        }
    }
    dump_state_json(text, state, overrides);
    text.push_back('\n');
    if (path.has_parent_path()) make_private_dirs(path.parent_path());
    replace_file_atomically(path, text, ".state_", ".json");
    RotationFields f = fields_of(state);
    for (const auto& [k, v] : overrides) {
        if (k == "state_revision") f.revision = v;
        else if (k == "ptr") f.ptr = v;
        else if (k == "rr_next_general") f.next = v;
    }
    remember(path, std::move(text), std::move(f));
}

// --- single-instance lock ---------------------------------------------------------------

std::once_flag g_release_once;
fs::path g_release_path;  // .sortwell.lock of the data directory the process started with
bool g_keep_instance_lock = false;

void release_at_exit()
{
    if (g_keep_instance_lock) return;
    std::error_code ec;
    fs::remove(g_release_path, ec);
}

void arrange_release_at_exit()
{
    std::call_once(g_release_once, [] {
        g_release_path = paths::instance_lock();
        std::atexit(release_at_exit);
    });
}

}  // namespace

RotationFields read_rotation_fields(std::string_view text, RotationRead how)
{
    const bool until_found = how == RotationRead::until_found;
    if (until_found) {
        // A cut-off file is broken even when the fields come early: it must end the object.
        const auto last = text.find_last_not_of(" \t\r\n");
        if (last == std::string_view::npos || text[last] != '}') return {};
    }
    RotationFields f;
    RotationPeek peek(f, until_found);
    bool parsed = false;
    try {
        parsed = json::sax_parse(text, &peek);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (peek.found && !peek.nested) return f;
    if (!parsed && !peek.nested) return {};
    if (!f.object) return {};
    if (!peek.nested) return f;
    // Rare: a rotation field holds a structure. Take it from the whole document.
    auto doc = parse_object(text);
    return doc ? fields_of(*doc) : RotationFields{};
}

FileLock state_file_lock(const fs::path& path)
{
    return FileLock(paths::lock_file_for(path));
}

void atomic_write_json(const fs::path& path, const json& data)
{
    // Strings come from mail; a stray invalid byte must not make every later save fail, so
    // such bytes are written as U+FFFD.
    std::string text;
    dump_state_json(text, data);
    text.push_back('\n');
    if (path.has_parent_path()) make_private_dirs(path.parent_path());
    replace_file_atomically(path, text, ".state_", ".json");
}

json default_state()
{
    json s = json::object();
    s["schema_version"] = 1;
    s["sticky"] = json::object();
    s["active"] = nullptr;
    s["ptr"] = 0;
    return s;
}

json load_runtime_state(bool dry_run)
{
    fs::path path = paths::state_file(dry_run);
    std::error_code ec;
    if (!fs::exists(path, ec)) return default_state();
    auto lock = state_file_lock(path);
    return load_state_locked(path);
}

void save_runtime_state(const json& state, bool dry_run)
{
    fs::path path = paths::state_file(dry_run);
    auto lock = state_file_lock(path);
    RotationFields disk = rotation_fields_on_disk(path);
    std::int64_t d = revision_of(disk.revision ? &*disk.revision : nullptr);
    std::int64_t m = revision_of(member(state, "state_revision"));
    std::vector<std::pair<std::string, json>> overrides;
    if (d > m) {
        // A manual change was saved after the engine's last refresh: it wins for the rotation.
        if (disk.ptr) overrides.emplace_back("ptr", *disk.ptr);
        if (disk.next) overrides.emplace_back("rr_next_general", *disk.next);
        overrides.emplace_back("state_revision", d);
    } else {
        overrides.emplace_back("state_revision", m + 1);
    }
    // The state is written with these members replaced, not copied: it can be very large.
    write_state(path, state, overrides);
}

json& refresh_rotation_state(json& state, bool dry_run)
{
    fs::path path = paths::state_file(dry_run);
    std::error_code ec;
    RotationFields disk;
    if (fs::exists(path, ec)) {
        auto lock = state_file_lock(path);
        disk = rotation_fields_on_disk(path);
    }
    // The same repair as loading (a file that is not an object reads as the default state).
    std::int64_t d = repaired_int(disk.revision, 0);
    std::int64_t m = revision_of(member(state, "state_revision"));
    if (d > m) {
        state["ptr"] = repaired_int(disk.ptr, 0);
        if (disk.next) state["rr_next_general"] = *disk.next;
        state["state_revision"] = d;
    }
    return state;
}

json apply_manual_state_change(bool dry_run, const std::function<void(json&)>& change)
{
    fs::path path = paths::state_file(dry_run);
    auto lock = state_file_lock(path);
    std::error_code ec;
    json state = fs::exists(path, ec) ? load_state_locked(path) : default_state();
    std::int64_t d = revision_of(member(state, "state_revision"));
    change(state);
    state["state_revision"] = d + 1;
    write_state(path, state, {});
    return state;
}

void run_startup_guard()
{
    arrange_release_at_exit();
    const char* ok = std::getenv("SORTWELL_OK");
    if (!ok || std::string_view(ok) != "1") {
        std::fputs("❌ Sortwell safety guard: set SORTWELL_OK=1 to run. Exiting.\n", stdout);
        std::fflush(stdout);
        std::exit(1);
    }
}

void acquire_lock()
{
    arrange_release_at_exit();
    ensure_data_dir();
    const fs::path path = paths::instance_lock();
    const std::int64_t me = current_pid();
    for (;;) {
        if (create_file_exclusive(path, std::to_string(me))) return;
        std::optional<std::int64_t> holder;
        try {
            holder = parse_int_text(read_whole_file(path));
        } catch (const std::exception&) {
            holder.reset();
        }
        // Our own id can only be left over from an earlier process that had it.
        if (holder && *holder != me && process_exists(*holder)) {
            // The file belongs to the running instance: leaving must not delete it.
            g_keep_instance_lock = true;
            std::fputs("❌ Sortwell already running.\n", stdout);
            std::fflush(stdout);
            std::exit(1);
        }
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("cannot remove stale lock", path, ec);
    }
}

void release_lock()
{
    std::error_code ec;
    fs::remove(paths::instance_lock(), ec);
}

}  // namespace sortwell
