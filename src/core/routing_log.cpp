#include "core/routing_log.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/reason_code.h"
#include "core/text.h"

namespace sortwell {

namespace {

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(std::floor(current_clock().unix_seconds()));
}

// A member as text: "" when missing or null, strings as they are, other values as JSON.
std::string text_member(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    if (!m || m->is_null()) return {};
    return text_of(*m);
}

std::string trimmed_text(const ojson& v)
{
    return v.is_null() ? std::string() : trim(text_of(v));
}

ojson optional_int(std::optional<std::int64_t> v)
{
    return v ? ojson(*v) : ojson(nullptr);
}

std::string message_id_of(const ojson& message)
{
    for (const char* key : {"id", "internetMessageId", "conversationId"}) {
        const ojson* m = member(message, key);
        if (m && truthy(*m)) return text_of(*m);
    }
    return {};
}

// A short, honest name for the kind of failure, shown in router_errors.log.
std::string error_kind(const std::exception& e)
{
    if (dynamic_cast<const std::system_error*>(&e)) return "IOError";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSONError";
    return "Error";
}

// One line of JSON, UTF-8 kept; an invalid byte in mail text never stops the entry.
std::string line_of(const ojson& entry)
{
    std::string line = compact_json(entry);
    line.push_back('\n');
    return line;
}

// The file of this thread's innermost RoutingLogBatch, if any.
thread_local std::optional<AppendFile>* batch_file = nullptr;

void append_line(const std::string& line)
{
    const std::filesystem::path log = paths::routing_log();
    std::optional<AppendFile>* file = batch_file;
    if (file && (!*file || (*file)->path().native() != log.native())) file->emplace(log);
    const auto write = [&] {
        if (file) (*file)->append(line);
        else append_to_file(log, line);
    };
    // The folder is made only when an append fails: looking for it at every entry costs more than
    // the append.
    try {
        write();
    } catch (const std::system_error&) {
        ensure_logs_dir();
        write();
    }
}

}  // namespace

RoutingLogBatch::RoutingLogBatch() : outer_(batch_file)
{
    batch_file = &file_;
}

RoutingLogBatch::~RoutingLogBatch()
{
    batch_file = outer_;
}

std::string friendly_log_summary(std::string_view reason, const ojson& assignee, const ojson& forward_to,
                                 const ojson& returned_by)
{
    const ReasonCode r = parse_reason(reason);
    const std::string& name = r.rule;
    const std::string who = trimmed_text(assignee);
    const std::string by = trimmed_text(returned_by);

    switch (r.kind) {
    case ReasonKind::return_to_rotation:
        if (!by.empty() && !who.empty()) return "Returned to rotation by " + by + " → reassigned to " + who;
        if (!who.empty()) return "Returned to rotation → reassigned to " + who;
        return "Returned to general rotation";
    case ReasonKind::return_to_rotation_no_users:
        if (!by.empty()) return "Returned to rotation by " + by + ", but no general rotation user was available";
        return "Returned to rotation, but no general rotation user was available";
    case ReasonKind::round_robin:
        if (r.has_rule) break;
        return who.empty() ? "Assigned by general rotation" : "Assigned to " + who + " by general rotation";
    case ReasonKind::filter:
        if (r.has_rule) return "Matched filter rule: " + name;
        break;
    case ReasonKind::cc_direct:
        if (r.has_rule) break;
        return who.empty() ? "Assigned because a team member was copied in"
                           : "Assigned to " + who + " because they were copied in";
    case ReasonKind::cc_shared:
        if (r.has_rule) break;
        return who.empty() ? "Shared between copied team members" : "Shared between copied team members: " + who;
    case ReasonKind::cc_off_hold:
        if (r.has_rule) break;
        return "Held because copied team members were unavailable";
    case ReasonKind::special_cc_override:
        if (r.has_rule) return "Assigned by copied specialist rule: " + name;
        break;
    case ReasonKind::special_round_robin:
        if (r.has_rule) return "Assigned by special rotation: " + name;
        break;
    case ReasonKind::special:
        if (r.has_rule) return "Assigned by special rule: " + name;
        break;
    case ReasonKind::sticky_thread:
        return who.empty() ? "Assigned to previous thread owner"
                           : "Assigned to " + who + " because they previously owned this thread";
    case ReasonKind::sticky_sender:
        return who.empty() ? "Assigned to previous sender owner"
                           : "Assigned to " + who + " because they previously handled this sender";
    case ReasonKind::no_effective_active_users:
        if (r.has_rule) break;
        return "Held because no active team members were available";
    case ReasonKind::no_general_rr_users:
        if (r.has_rule) break;
        return "Held because no general rotation users were available";
    case ReasonKind::master_invalid_hours:
        if (r.has_rule) break;
        return "Held because the schedule settings need attention";
    case ReasonKind::master_off_day:
        if (r.has_rule) break;
        return "Held because Sortwell is outside scheduled days";
    case ReasonKind::master_off_hours:
        if (r.has_rule) break;
        return "Held because Sortwell is outside scheduled hours";
    default: break;
    }
    if (truthy(forward_to)) return "Forwarded by Sortwell";
    if (r.kind == ReasonKind::staff_reply_copy && !r.has_rule) return "Staff reply — may need reviewing";
    if (!who.empty()) return "Assigned to " + who;
    return "Processed by Sortwell";
}

ojson routing_log_entry(const ojson& message, const ojson& decision, bool dry_run,
                        std::optional<std::int64_t> ptr_before, std::optional<std::int64_t> ptr_after)
{
    static const ojson null_value;
    auto raw = [](const ojson& obj, std::string_view key) -> const ojson& {
        const ojson* m = member(obj, key);
        return m ? *m : null_value;
    };

    std::string matched_rule = text_member(decision, "reason");
    if (truth_member(decision, "sticky_skipped_inactive", false)) matched_rule += "|STICKY_SKIPPED_INACTIVE";

    const ojson* conv = member(message, "conversationId");
    const ojson* warnings = member(decision, "action_warnings");

    ojson entry = ojson::object();
    entry["ts"] = now_seconds();
    entry["message_id"] = message_id_of(message);
    entry["conversationId"] = conv && truthy(*conv) ? trim(text_of(*conv)) : std::string();
    entry["from"] = raw(message, "from");
    entry["display_sender"] = text_member(message, "display_sender");
    entry["original_sender"] = text_member(message, "original_sender");
    entry["extracted_sender"] = text_member(message, "extracted_sender");
    entry["subject"] = text_member(message, "subject");
    entry["summary"] = friendly_log_summary(matched_rule, raw(decision, "assignee"), raw(decision, "forward_to"),
                                            raw(decision, "returned_by"));
    entry["matched_rule"] = matched_rule;
    entry["special_rule"] = text_member(decision, "special_rule");
    entry["special_keyword"] = text_member(decision, "special_keyword");
    entry["return_to_rotation"] = truth_member(decision, "return_to_rotation", false);
    for (const char* key : {"returned_by", "returned_by_email", "original_assignee", "original_reason", "rotate_token"})
        entry[key] = text_member(decision, key);
    entry["assignee"] = raw(decision, "assignee");
    entry["forward_to"] = raw(decision, "forward_to");
    entry["action_warnings"] = warnings && warnings->is_array() ? *warnings : ojson::array();
    entry["dry_run"] = dry_run;
    entry["ptr_before"] = optional_int(ptr_before);
    entry["ptr_after"] = optional_int(ptr_after);
    return entry;
}

std::uintmax_t routing_log_size()
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(paths::routing_log(), ec);
    return ec ? 0 : size;
}

bool routing_entry_logged_since(std::uintmax_t offset, const ojson& message, std::int64_t since_ts)
{
    const std::string message_id = message_id_of(message);
    std::ifstream in(paths::routing_log(), std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Most lines are other messages': rule them out before parsing.
        if (message_id.empty() || line.find(message_id) == std::string::npos) continue;
        const ojson entry = parse_json_or_discarded<ojson>(line);
        if (!entry.is_object() || truth_member(entry, "ui_action", false)) continue;
        const ojson* id = member(entry, "message_id");
        const ojson* ts = member(entry, "ts");
        if (id && id->is_string() && id->get_ref<const std::string&>() == message_id && ts && ts->is_number() &&
            ts->get<double>() >= static_cast<double>(since_ts))
            return true;
    }
    return false;
}

void append_log(const ojson& message, const ojson& decision, bool dry_run, std::optional<std::int64_t> ptr_before,
                std::optional<std::int64_t> ptr_after)
{
    try {
        append_line(line_of(routing_log_entry(message, decision, dry_run, ptr_before, ptr_after)));
    } catch (const std::exception& e) {
        try {
            std::string note = std::to_string(now_seconds()) + " | Activity logging failed: " + error_kind(e) + ": " +
                               e.what() + "\n";
            ensure_logs_dir();
            append_to_file(paths::router_errors_log(), note);
        } catch (...) {
            // nowhere left to say it
        }
    } catch (...) {
    }
}

void append_manual_action(std::string_view action, bool dry_run, std::optional<std::int64_t> ptr_before,
                          std::optional<std::int64_t> ptr_after, std::string_view next_before,
                          std::string_view next_after, const std::vector<std::string>& pool)
{
    try {
        ojson entry = ojson::object();
        entry["ts"] = now_seconds();
        entry["ui_action"] = true;
        entry["action"] = action;
        entry["dry_run"] = dry_run;
        entry["ptr_before"] = optional_int(ptr_before);
        entry["ptr_after"] = optional_int(ptr_after);
        entry["next_before"] = next_before;
        entry["next_after"] = next_after;
        entry["pool"] = pool;
        entry["source"] = "control_panel.ui.activity";
        append_line(line_of(entry));
    } catch (...) {
        // the rotation change itself has been made; the note of it is best effort
    }
}

}  // namespace sortwell
