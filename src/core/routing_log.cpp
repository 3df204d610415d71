/*
 * Keeps the activity log, a file with one JSON object per line, and can search it for a message
 * already recorded. Routed messages and manual rotation changes are built as JSON entries and go
 * through the same append path, which writes to the file of the thread's current `RoutingLogBatch`
 * or, without one, appends separately. Logging is best effort: exceptions from writing an entry
 * stop here, and for a routed message the failure is noted in a second file.
 */
#include "core/routing_log.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/clock.h"
#include "core/decision_json.h"
#include "core/json_text.h"
#include "core/message_json.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/reason_code.h"
#include "core/text.h"

namespace sortwell {

namespace {

// Rounds down to whole seconds, so an entry made at 1000.9 is stamped 1000. A caller of
// `routing_entry_logged_since` must round its start time the same way, or an entry from that same
// second is missed.
std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(std::floor(current_clock().unix_seconds()));
}

// Writes an absent value as null, so the key is still present in the entry.
ojson optional_int(std::optional<std::int64_t> v)
{
    return v ? ojson(*v) : ojson(nullptr);
}

// The entry's message id: the Graph id, else the internet message id, else the conversation id.
std::string message_id_of(const InboxMessage& message)
{
    // Writing and searching both take the id from here, which is what lets a logged message be
    // found again. An id that is present but empty is passed over like a missing one; with none
    // usable the result is empty.
    for (const auto* id : {&message.id, &message.internet_message_id, &message.conversation_id})
        if (*id && !(*id)->empty()) return **id;
    return {};
}

// A short, honest name for the kind of failure, shown in router_errors.log.
std::string error_kind(const std::exception& e)
{
    // File stream and filesystem failures derive from `std::system_error`, so they are named here
    // along with other system errors.
    if (dynamic_cast<const std::system_error*>(&e)) return "IOError";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSONError";
    return "Error";
}

// One line of JSON, UTF-8 kept; an invalid byte in mail text never stops the entry.
std::string line_of(const ojson& entry)
{
    // The newline ends the entry for the line-by-line search. JSON writes line breaks inside
    // strings as escapes, so an entry stays on one line.
    std::string line = compact_json(entry);
    line.push_back('\n');
    return line;
}

// The file of this thread's innermost RoutingLogBatch, if any.
thread_local std::optional<AppendFile>* batch_file = nullptr;

// Writes one finished line, trying a second time after a system error. If the second try fails
// too, the exception goes on to the caller.
void append_line(const std::string& line)
{
    const std::filesystem::path log = paths::routing_log();
    std::optional<AppendFile>* file = batch_file;
    // The batch opens its file at the first entry, and again if the log's path has changed since,
    // so a long batch does not go on writing to the old place.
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

// Batches can be nested: each remembers the one that was current and puts it back at its end. As
// the pointer belongs to the thread, a batch must end on the thread that began it, and inner ones
// before outer ones.
RoutingLogBatch::RoutingLogBatch() : outer_(batch_file)
{
    batch_file = &file_;
}

RoutingLogBatch::~RoutingLogBatch()
{
    batch_file = outer_;
}

// Turns a reason into a sentence for people. Leaving the switch with `break` means that the reason
// does not have the expected shape, and the general wording at the end is used instead.
std::string friendly_log_summary(const ReasonCode& r, std::string_view assignee, bool forwards,
                                 std::string_view returned_by)
{
    const std::string& name = r.rule;
    const std::string who = trim(assignee);
    const std::string by = trim(returned_by);

    switch (r.kind) {
    case ReasonKind::return_to_rotation:
        if (!by.empty() && !who.empty()) return "Returned to rotation by " + by + " → reassigned to " + who;
        if (!who.empty()) return "Returned to rotation → reassigned to " + who;
        return "Returned to general rotation";
    case ReasonKind::return_to_rotation_no_users:
        if (!by.empty()) return "Returned to rotation by " + by + ", but no general rotation user was available";
        return "Returned to rotation, but no general rotation user was available";
    case ReasonKind::round_robin:
        // Kinds that do not take a rule name fall back when one is present, and kinds that need
        // one fall back when it is absent. A general rotation reason with a rule name therefore
        // reads "Assigned to Ann", or "Forwarded by Sortwell" if the decision forwards.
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
    // Forwarding is tested before the assignee, so a forwarded message with an unusual reason does
    // not name its owner here.
    if (forwards) return "Forwarded by Sortwell";
    if (r.kind == ReasonKind::staff_reply_copy && !r.has_rule) return "Staff reply — may need reviewing";
    if (!who.empty()) return "Assigned to " + who;
    return "Processed by Sortwell";
}

// Builds the entry without writing it. The same keys are set whatever the decision, so readers can
// tell cases apart by value.
ojson routing_log_entry(const InboxMessage& message, const Decision& decision, bool dry_run,
                        std::optional<std::int64_t> ptr_before, std::optional<std::int64_t> ptr_after)
{
    // The reason is copied so that the skipped-owner mark, which the decision keeps in a separate
    // field, can be put on it before the text is made.
    ReasonCode matched = decision.reason;
    matched.sticky_skipped_inactive = decision.sticky_skipped_inactive.value_or(false);
    // Stands in for a message that was not handed back: the return fields below then take its
    // default values, and `return_to_rotation` tells the two cases apart.
    const ReturnOutcome none;
    const ReturnOutcome& returned = decision.returned ? *decision.returned : none;

    ojson entry = ojson::object();
    entry["ts"] = now_seconds();
    entry["message_id"] = message_id_of(message);
    entry["conversationId"] = trim(message.conversation_id.value_or(std::string()));
    entry["from"] = sender_json(message);
    entry["display_sender"] = message.display_sender();
    entry["original_sender"] = message.sender_text();
    entry["extracted_sender"] = message.customer;
    entry["subject"] = message.subject_text();
    entry["summary"] = friendly_log_summary(matched, decision.assignee.value_or(std::string()),
                                            decision.forward_to.given(), returned.returned_by);
    entry["matched_rule"] = reason_text(matched);
    entry["special_rule"] = decision.special_rule;
    entry["special_keyword"] = decision.special_keyword;
    entry["return_to_rotation"] = decision.returned.has_value();
    entry["returned_by"] = returned.returned_by;
    entry["returned_by_email"] = returned.returned_by_email;
    entry["original_assignee"] = returned.original_assignee;
    entry["original_reason"] = returned.original_reason;
    entry["rotate_token"] = returned.rotate_token;
    entry["assignee"] = decision.assignee ? ojson(*decision.assignee) : ojson(nullptr);
    entry["forward_to"] = forward_to_json(decision.forward_to);
    // Starts as an array so that a decision without warnings logs [] and not null.
    ojson warnings = ojson::array();
    for (const auto& w : decision.action_warnings) warnings.push_back(w);
    entry["action_warnings"] = std::move(warnings);
    entry["dry_run"] = dry_run;
    entry["ptr_before"] = optional_int(ptr_before);
    entry["ptr_after"] = optional_int(ptr_after);
    return entry;
}

// The size serves as a starting offset for `routing_entry_logged_since`. A missing or unreadable
// file gives 0, which makes that search begin at the top.
std::uintmax_t routing_log_size()
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(paths::routing_log(), ec);
    return ec ? 0 : size;
}

// Tells whether the message has an entry at or after both the byte offset and the time. False also
// covers a log that cannot be opened, a message without an id, and a log now shorter than the
// offset.
bool routing_entry_logged_since(std::uintmax_t offset, const InboxMessage& message, std::int64_t since_ts)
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
        // Broken lines do not parse to an object and are skipped, as are manual actions, which are
        // not about a message.
        if (!entry.is_object() || truth_member(entry, "ui_action", false)) continue;
        const ojson* id = member(entry, "message_id");
        const ojson* ts = member(entry, "ts");
        // The text search above can hit part of a longer id, as "AB1" does in "AB12", or the same
        // text in another field, so the id is compared in full here. An entry stamped exactly
        // `since_ts` counts.
        if (id && id->is_string() && id->get_ref<const std::string&>() == message_id && ts && ts->is_number() &&
            ts->get<double>() >= static_cast<double>(since_ts))
            return true;
    }
    return false;
}

// Building the entry lies inside the `try` as well, so bad data in a message is handled like a
// failed write and the caller's routing goes on.
void append_log(const InboxMessage& message, const Decision& decision, bool dry_run,
                std::optional<std::int64_t> ptr_before, std::optional<std::int64_t> ptr_after)
{
    try {
        append_line(line_of(routing_log_entry(message, decision, dry_run, ptr_before, ptr_after)));
    } catch (const std::exception& e) {
        try {
            std::string note = std::to_string(now_seconds()) + " | Activity logging failed: " + error_kind(e) + ": " +
                               e.what() + "\n";
            // The folder is made first, since its absence may be what stopped the log itself.
            ensure_logs_dir();
            append_to_file(paths::router_errors_log(), note);
        } catch (...) {
            // nowhere left to say it
        }
    } catch (...) {
    }
}

// Records a change to the rotation made by hand, with the pointer and next person before and after
// it. Unlike `append_log`, a failure here leaves no note.
void append_manual_action(std::string_view action, bool dry_run, std::optional<std::int64_t> ptr_before,
                          std::optional<std::int64_t> ptr_after, std::string_view next_before,
                          std::string_view next_after, const std::vector<std::string>& pool)
{
    try {
        ojson entry = ojson::object();
        entry["ts"] = now_seconds();
        // This mark is what makes `routing_entry_logged_since` pass over the entry.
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
