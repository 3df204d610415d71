#include "control_panel/activity_rotation.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "control_panel/activity_data.h"
#include "control_panel/activity_log_file.h"
#include "core/availability.h"
#include "core/clock.h"
#include "core/config_view.h"
#include "core/paths.h"
#include "core/rotation.h"
#include "core/routing_log.h"
#include "core/state_store.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace sortwell::activity {

namespace {

// --- the rotation fields of a state file ------------------------------------------------

// The two fields the snapshot needs, as the engine's loader reads them: a "ptr" that is not an
// integer counts as 0; "rr_next_general" as stored (null when absent).
struct StoredRotation {
    json ptr = 0;
    json next = nullptr;
};

// Collects the top-level "ptr" and "rr_next_general" of a state document and stops once it has
// both: in the files this system writes (sorted keys) they come before the large "sticky" map,
// so the panel never parses that map just to show who is next.
class RotationFieldsReader final : public nlohmann::json_sax<json> {
public:
    std::optional<json> ptr;
    std::optional<json> next;
    bool object = false;
    bool complete = false;     // both found, reading stopped there
    bool next_nested = false;  // "rr_next_general" holds a list or object: read the whole document

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override
    {
        if (depth_ == 1 && slot_) return scalar(json(std::move(v)));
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
        if (depth_ == 1) {
            if (k == "ptr") slot_ = &ptr;
            else if (k == "rr_next_general") slot_ = &next;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(json v)
    {
        if (depth_ == 1 && slot_) *slot_ = std::move(v);
        slot_ = nullptr;
        if (ptr && next) {
            complete = true;
            return false;
        }
        return true;
    }
    bool open(bool is_object)
    {
        if (depth_ == 0) object = is_object;
        if (depth_ == 1 && slot_ == &ptr) ptr = json::object();  // not an integer: reads as 0
        if (depth_ == 1 && slot_ == &next) next_nested = true;
        slot_ = nullptr;
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::optional<json>* slot_ = nullptr;
};

StoredRotation from_fields(const std::optional<json>& ptr, const std::optional<json>& next)
{
    StoredRotation r;
    if (ptr && ptr->is_number_integer()) r.ptr = *ptr;
    if (next) r.next = *next;
    return r;
}

// Reads the fields from the file. A document that is missing, broken or not an object gives
// none (pointer 0, no stored next), as it does for the engine.
StoredRotation read_stored_rotation(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};

    // A cut-off file is broken even when the fields come early: it must end the object.
    const auto last = text.find_last_not_of(" \t\r\n");
    if (last == std::string::npos || text[last] != '}') return {};

    RotationFieldsReader fields;
    bool parsed = false;
    try {
        parsed = json::sax_parse(text, &fields);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (fields.complete && !fields.next_nested) return from_fields(fields.ptr, fields.next);
    if (!parsed || !fields.object) return {};
    if (!fields.next_nested) return from_fields(fields.ptr, fields.next);
    json doc = parse_json_or_discarded<json>(text);
    if (!doc.is_object()) return {};
    auto field = [&](const char* key) -> std::optional<json> {
        auto it = doc.find(key);
        return it == doc.end() ? std::nullopt : std::optional<json>(*it);
    };
    return from_fields(field("ptr"), field("rr_next_general"));
}

// The panel asks every two seconds; the file is parsed again only when it was replaced or
// changed since.
StoredRotation stored_rotation(const fs::path& path)
{
    static std::mutex mutex;
    static std::map<fs::path, std::pair<LogStamp, StoredRotation>> seen;

    const LogStamp stamp = log_stamp(path);
    if (!stamp.exists) return {};
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = seen.find(path);
        if (it != seen.end() && it->second.first == stamp) return it->second.second;
    }
    StoredRotation r = read_stored_rotation(path);
    // Remember it only if the file is still the one that was looked at, and only once its stamp
    // can stand for its contents.
    if (stamp_settled(stamp) && log_stamp(path) == stamp) {
        std::lock_guard<std::mutex> guard(mutex);
        seen[path] = {stamp, r};
    }
    return r;
}

// --- texts --------------------------------------------------------------------------------

const ojson* person_record(const ojson& cfg, std::string_view id)
{
    const ojson* people = member(cfg, "people");
    return people ? member(*people, id) : nullptr;
}

// A clock time "HH:MM" with hours 0 to 23 and minutes 0 to 59, as minutes since midnight.
std::optional<int> valid_clock(const ojson* v)
{
    if (!v) return std::nullopt;
    auto minutes = clock_minutes_of(*v);
    if (!minutes) return std::nullopt;
    const std::string& text = v->get_ref<const std::string&>();
    const auto colon = text.find(':');
    auto h = parse_int_text(std::string_view(text).substr(0, colon));
    auto m = parse_int_text(std::string_view(text).substr(colon + 1));
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
    return minutes;
}

// When a person with automatic hours starts next.
std::string next_start(const ojson& person, const LocalDateTime& now)
{
    static const std::string no_hours = "No working hours set";
    const ojson* hours = member(person, "work_hours");
    if (!hours || !hours->is_object()) return no_hours;
    std::array<bool, 7> works{};
    bool any = false;
    if (const ojson* days = member(*hours, "days"); days && days->is_array()) {
        for (const auto& d : *days) {
            if (!d.is_string()) continue;
            const std::string code = trim_lower(d.get_ref<const std::string&>());
            for (std::size_t i = 0; i < DAY_KEYS.size(); ++i)
                if (DAY_KEYS[i] == code) works[i] = any = true;
        }
    }
    const ojson* start_v = member(*hours, "start");
    const auto start = valid_clock(start_v);
    if (!any || !start || !valid_clock(member(*hours, "end"))) return no_hours;
    const std::string start_text = trim(start_v->get_ref<const std::string&>());

    const auto today = static_cast<std::size_t>(now.weekday);
    if (works[today] && now.minutes_of_day() < *start) return "Starts today at " + start_text;
    for (std::size_t ahead = 1; ahead <= 7; ++ahead) {
        const std::size_t day = (today + ahead) % 7;
        if (!works[day]) continue;
        if (ahead == 1) return "Starts tomorrow at " + start_text;
        return "Starts " + std::string(DAY_LABELS[day]) + " at " + start_text;
    }
    return no_hours;
}

}  // namespace

bool panel_test_mode(const ojson& cfg)
{
    return switch_value(cfg, config_keys::dry_run);
}

RotationSnapshot rotation_snapshot(const ojson& cfg, bool test_mode)
{
    RotationSnapshot snap;
    const StoredRotation stored = stored_rotation(paths::state_file(test_mode));
    snap.ptr = to_int(stored.ptr).value_or(0);
    if (!stored.next.is_null()) snap.rr_next_general = trim(text_of(stored.next));

    // The same availability, exclusions and pool as the decision engine.
    const LocalDateTime now = current_clock().local_now();
    std::vector<std::string> active;
    if (const ojson* people = member(cfg, "people"); people && people->is_object()) {
        for (const auto& [id, person] : people->items())
            if (effective_availability(person, now, DayList::AsStored) == AVAILABILITY_ACTIVE) active.push_back(id);
    }
    static const ojson no_rules = ojson::array();
    const ojson* rules = member(cfg, "rules");
    const std::vector<std::string> exclusions = special_only_exclusions(rules ? *rules : no_rules, active);
    snap.pool = general_pool(active, exclusions);
    for (const auto& id : active)
        if (std::find(exclusions.begin(), exclusions.end(), id) != exclusions.end()) snap.excluded_ids.push_back(id);

    json state = json::object();
    state["ptr"] = stored.ptr;
    state["rr_next_general"] = stored.next;
    snap.next_pid = preview_general_pick(snap.pool, state);
    return snap;
}

std::string person_display_name(const ojson& cfg, std::string_view id)
{
    const ojson* person = person_record(cfg, id);
    std::string name = person ? str_member(*person, "name") : std::string();
    return name.empty() ? std::string(id) : name;
}

std::string rotation_chain(const ojson& cfg, const std::vector<std::string>& pool, std::string_view next_id)
{
    std::string out;
    for (const auto& id : pool) {
        const ojson* person = person_record(cfg, id);
        const std::string dot = person ? trim(str_member(*person, "dot")) : std::string();
        std::string text = html_escape(trim(dot + " " + person_display_name(cfg, id)));
        if (id == next_id) text = "<b>[" + text + "]</b>";
        if (!out.empty()) out += "  →  ";
        out += text;
    }
    return out;
}

std::string next_available_tooltip(const ojson& cfg)
{
    const LocalDateTime now = current_clock().local_now();
    std::vector<std::pair<std::string, std::string>> lines;  // (sort key, line)
    if (const ojson* people = member(cfg, "people"); people && people->is_object()) {
        for (const auto& [id, person] : people->items()) {
            if (!person.is_object() || !truth_member(person, "auto_hours_enabled", false)) continue;
            if (effective_availability(person, now) == AVAILABILITY_ACTIVE) continue;
            std::string name = str_member(person, "name");
            if (name.empty()) name = id;
            lines.emplace_back(to_lower(name), name + ": " + next_start(person, now));
        }
    }
    if (lines.empty()) return "No auto-hours users due back later.";
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    constexpr std::size_t shown = 8;
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < shown; ++i) {
        if (i) out += '\n';
        out += lines[i].second;
    }
    if (lines.size() > shown) out += "\n…";
    return out;
}

void reset_rotation(const ojson& cfg, bool test_mode)
{
    const RotationSnapshot snap = rotation_snapshot(cfg, test_mode);
    const std::string first = snap.pool.empty() ? std::string() : snap.pool.front();
    std::int64_t before = 0;
    apply_manual_state_change(test_mode, [&](json& state) {
        before = to_int(state["ptr"]).value_or(0);
        state["ptr"] = 0;
        state["rr_next_general"] = first;
    });
    append_manual_action("reset_rotation", test_mode, before, 0, snap.next_pid, first, snap.pool);
}

bool skip_rotation(const ojson& cfg, bool test_mode)
{
    const RotationSnapshot snap = rotation_snapshot(cfg, test_mode);
    if (snap.pool.empty()) return false;
    const auto size = static_cast<std::int64_t>(snap.pool.size());
    std::int64_t before = 0;
    std::int64_t after = 0;
    apply_manual_state_change(test_mode, [&](json& state) {
        // From the pointer on disk, not from the snapshot: a click right after another (or after
        // the engine's own advance) moves on from there.
        before = to_int(state["ptr"]).value_or(0);
        after = (floor_mod(before, size) + 1) % size;
        state["ptr"] = after;
        state["rr_next_general"] = snap.pool[static_cast<std::size_t>(after)];
    });
    append_manual_action("skip_rotation", test_mode, before, after, snap.next_pid,
                         snap.pool[static_cast<std::size_t>(after)], snap.pool);
    return true;
}

}  // namespace sortwell::activity
