#include "engine/batch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/config_view.h"
#include "core/clock.h"
#include "core/routing_engine.h"
#include "core/routing_log.h"
#include "core/state_store.h"
#include "core/text.h"
#include "graph/graph_client.h"
#include "engine/return_registry.h"
#include "engine/routed_email.h"
#include "engine/run_loop.h"
#include "graph/runtime_status.h"
#include "graph/transform.h"

namespace sortwell::engine {

void console_line(std::string_view text)
{
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string apply_prefix(std::string_view prefix, std::string_view subject)
{
    if (prefix.empty() || subject.starts_with(prefix)) return std::string(subject);
    // The prefix without its trailing white space (its leading white space goes with the final
    // trim).
    std::string_view core = trim_view(prefix);
    std::string out(core.empty() ? std::string_view() : prefix.substr(0, core.data() + core.size() - prefix.data()));
    out.push_back(' ');
    out.append(subject);
    return trim(out);
}

std::vector<std::string> forward_targets(const ojson& forward_to)
{
    std::vector<std::string> out;
    auto take = [&](const ojson& v) {
        if (!v.is_string()) return;
        std::string t = trim(v.get_ref<const std::string&>());
        if (!t.empty()) out.push_back(std::move(t));
    };
    if (forward_to.is_string()) take(forward_to);
    else if (forward_to.is_array())
        for (const auto& v : forward_to) take(v);
    return out;
}

std::string routing_signature(const ojson& decision, const RoutingEngine& engine)
{
    std::vector<std::string> ids;
    try {
        ids = engine.get_active_people();
    } catch (const std::exception&) {
        ids.clear();
        const ojson* people = member(engine.config(), "people");
        if (people && people->is_object())
            for (auto it = people->begin(); it != people->end(); ++it)
                if (truth_member(it.value(), "active", false)) ids.push_back(it.key());
    }
    std::sort(ids.begin(), ids.end());
    std::string sig = str_member(decision, "reason");
    sig += "|active:";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) sig += ',';
        sig += ids[i];
    }
    return sig;
}

namespace {

std::int64_t now_ts() { return static_cast<std::int64_t>(std::floor(current_clock().unix_seconds())); }

void status(const char* state, const char* note)
{
    ojson members = ojson::object();
    members["last_checked_ts"] = now_ts();
    members["engine_state"] = state;
    members["engine_note"] = note;
    graph::write_runtime_status(members, graph::StampUpdated::no);
}

std::optional<std::int64_t> ptr_of(const json& state)
{
    const json* p = member(state, "ptr");
    if (!p || !p->is_number_integer()) return std::nullopt;
    return to_int(*p);
}

std::string dump(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The state's shape as a decision can change it, without copying the large maps: their kind
// and size stand for them. The decision engine writes sticky entries only when it gives the
// message to somebody, which marks the poll changed on its own.
json shallow_shape(const json& state)
{
    json out = json::object();
    if (!state.is_object()) return out;
    for (auto it = state.begin(); it != state.end(); ++it) {
        const std::string& k = it.key();
        if (k == "sticky" || k == "rotate_registry" || k == "direct_copy_registry")
            out[k] = json::array({static_cast<int>(it->type()), it->size()});
        else
            out[k] = *it;
    }
    return out;
}

// Runs one mailbox action; the error's text when it failed. A failure that a termination
// signal caused (an aborted request) abandons the poll instead.
template <class F>
std::optional<std::string> attempt(F&& action)
{
    try {
        action();
        return std::nullopt;
    } catch (const std::exception& e) {
        checkpoint();
        return std::string(e.what());
    }
}

class Batch {
public:
    Batch(const std::string& token, const std::string& mailbox, const ojson& config, json& state, bool dry_run,
          SeenSet& seen, HeldMap& held, const RotationRefresh& refresh)
        : token_(token), mailbox_(mailbox), config_(config), state_(state), dry_run_(dry_run), seen_(seen),
          held_(held), refresh_(refresh)
    {
    }

    bool run();

private:
    void handle(const ojson& raw);
    void prepare();
    void staff_reply_copy(const ojson& routed, ojson& message, const std::string& id);
    void prefix_original(const std::string& id, const std::string& prefix, const std::string& original,
                         const std::string& prefixed, ojson& message, std::vector<std::string>& warnings);
    void mark_read(const std::string& id, bool say_done, std::vector<std::string>& warnings);
    void move(const ojson& decision, const std::string& id, std::vector<std::string>& warnings);
    void log(const ojson& message, ojson& decision, std::vector<std::string> warnings, const std::string& id,
             std::optional<std::int64_t> before, std::optional<std::int64_t> after);

    const std::string& token_;
    const std::string& mailbox_;
    const ojson& config_;
    json& state_;
    const bool dry_run_;
    SeenSet& seen_;
    HeldMap& held_;
    const RotationRefresh& refresh_;

    bool changed_ = false;
    bool prepared_ = false;
    std::optional<RoutingEngine> engine_;
    bool move_configured_ = false;
    std::optional<std::string> folder_id_;
    std::string folder_warning_;
    bool colour_original_ = true;
};

bool Batch::run()
{
    status("running", "Polling inbox");
    const ojson messages = graph::get_inbox_messages(token_, mailbox_, INBOX_BATCH_SIZE);
    if (!messages.is_array() || messages.empty()) {
        status("running", "");
        console_line("No new emails.");
        return changed_;
    }
    status("running", "");
    move_configured_ = switch_value(config_, config_keys::move_to_allocated);
    colour_original_ = switch_value(config_, config_keys::colour_code_original);
    for (const auto& raw : messages) {
        checkpoint();
        handle(raw);
    }
    return changed_;
}

// The decision engine and the allocation folder, once per batch. Left until the first message
// that needs them, so that a poll whose listing holds only read mail costs one request.
void Batch::prepare()
{
    if (prepared_) return;
    prepared_ = true;
    engine_.emplace(config_);
    if (dry_run_ || !move_configured_) return;
    try {
        folder_id_ = graph::get_allocated_folder_id(token_, mailbox_);
    } catch (const std::exception& e) {
        checkpoint();
        folder_warning_ = std::string(WARN_FOLDER);
        console_line(std::string("⚠️ Could not resolve Allocated folder: ") + e.what());
    }
}

void Batch::handle(const ojson& raw)
{
    // Read mail is passed over before its body is converted.
    if (const ojson* r = member(raw, "isRead"); r && r->is_boolean() && r->get<bool>()) return;
    const ojson routed = graph::graph_to_sortwell(raw, mailbox_);
    const ojson* gid = member(routed, "graph_id");
    if (!gid || !gid->is_string() || gid->get_ref<const std::string&>().empty()) return;
    const std::string id = gid->get<std::string>();
    if (const ojson* r = member(routed, "is_read"); r && truthy(*r)) return;
    if (dry_run_ && seen_.count(id)) return;

    prepare();
    ojson message = graph::build_engine_message(routed, &config_);
    const std::string original_subject = str_member(routed, "subject");
    const std::string sender = str_member(routed, "from_email");

    std::optional<ojson> returned = validated_return_rotation(routed, config_, state_);
    if (!returned && is_staff_reply_copy(routed, config_, mailbox_)) {
        staff_reply_copy(routed, message, id);
        return;
    }
    if (!returned) returned = validated_direct_copy_return(routed, config_, state_);
    if (returned) {
        std::string source = str_member(*returned, "return_source");
        if (source.empty()) source = "marker";
        console_line("RETURN TO ROTATION DETECTED → " + str_member(*returned, "returned_by") + " (" + source + ")");
        message["return_rotation"] = std::move(*returned);
    }

    if (refresh_) refresh_(state_);
    else refresh_rotation_state(state_, dry_run_);
    const auto before = ptr_of(state_);
    const json shape = shallow_shape(state_);
    ojson decision = engine_->process(message, state_);
    const auto after = ptr_of(state_);
    if (const ojson* a = member(decision, "assignee"); (a && !a->is_null()) || shallow_shape(state_) != shape)
        changed_ = true;

    console_line("");
    console_line("---");
    console_line("Subject: " + original_subject);
    console_line("From: " + sender);
    console_line("Decision: " + dump(decision));

    const std::string reason = str_member(decision, "reason");
    const std::string assignee = trim(str_member(decision, "assignee"));
    const ojson* fwd = member(decision, "forward_to");
    const std::vector<std::string> targets = fwd ? forward_targets(*fwd) : std::vector<std::string>{};
    const std::string prefix = str_member(decision, "prefix");
    const std::string prefixed = apply_prefix(prefix, original_subject);
    std::vector<std::string> warnings;

    if (dry_run_) {
        console_line("TEST MODE → simulating routing with no mailbox changes");
        message["subject"] = prefixed;
        log(message, decision, {}, id, before, after);
        seen_.insert(id);
        return;
    }

    if (reason.starts_with("FILTER:")) {
        console_line("Filter rule matched");
        prefix_original(id, prefix, original_subject, prefixed, message, warnings);
        mark_read(id, true, warnings);
        const std::string comment = "Sortwell | Filtered · " + reason;
        for (const auto& address : targets) {
            if (auto err = attempt([&] { graph::forward_message(token_, mailbox_, id, address, comment); })) {
                console_line("⚠️ Filter forward failed to " + address + ": " + *err);
                warnings.emplace_back(WARN_FORWARD);
            } else {
                console_line("FILTER FORWARDED → " + address);
            }
        }
        log(message, decision, std::move(warnings), id, before, after);
        return;
    }

    if (!assignee.empty() && targets.empty()) {
        console_line("Assigned locally");
        prefix_original(id, prefix, original_subject, prefixed, message, warnings);
        mark_read(id, true, warnings);
        move(decision, id, warnings);
        register_direct_copy_assignment(state_, routed, decision, config_);
        changed_ = true;
        log(message, decision, std::move(warnings), id, before, after);
        return;
    }

    if (targets.empty()) {
        // Held: stays unread and is decided again at every poll; logged again only when the
        // outcome or the set of active people changes.
        std::string signature = routing_signature(decision, *engine_);
        auto it = held_.find(id);
        if (it != held_.end() && it->second == signature) return;
        console_line("Held in inbox");
        append_log(message, decision, false, before, after);
        held_[id] = std::move(signature);
        return;
    }

    // A routed copy from the shared mailbox to the first target.
    const std::string& recipient = targets.front();
    std::string reply_target = trim(str_member(decision, "original_reply_target"));
    if (reply_target.empty()) reply_target = trim(original_reply_target(routed, config_));
    const std::string html = build_routed_email_html(decision, routed, config_);

    ojson attachments = nullptr;
    if (auto err = attempt([&] { attachments = graph::get_message_attachments(token_, mailbox_, id); })) {
        console_line("⚠️ Could not fetch attachments: " + *err);
        warnings.emplace_back(WARN_ATTACHMENTS);
        attachments = nullptr;
    }
    graph::SendOptions options;
    options.body_content_type = "html";
    options.reply_to = reply_target.empty() ? ojson(nullptr) : ojson(reply_target);
    options.attachments = std::move(attachments);
    if (auto err = attempt([&] {
            graph::send_routed_message(token_, mailbox_, recipient, original_subject, html, options);
        })) {
        // Not logged and left unread: decided again at the next poll.
        console_line("⚠️ Routed send failed: " + *err);
        return;
    }
    console_line("ROUTED SEND → " + recipient);

    const std::string token = register_rotate_marker(state_, routed, decision, config_);
    if (!token.empty()) console_line("RETURN MARKER REGISTERED → " + token);
    register_direct_copy_assignment(state_, routed, decision, config_);
    changed_ = true;

    if (!prefix.empty()) message["subject"] = prefixed;
    prefix_original(id, prefix, original_subject, prefixed, message, warnings);
    mark_read(id, false, warnings);
    move(decision, id, warnings);
    log(message, decision, std::move(warnings), id, before, after);
}

void Batch::staff_reply_copy(const ojson& routed, ojson& message, const std::string& id)
{
    console_line("STAFF REPLY COPY DETECTED → " + str_member(routed, "from_email") + " copied " + mailbox_);
    const std::string subject = str_member(routed, "subject");
    const std::string tagged = reply_copy_subject(subject);
    const auto ptr = ptr_of(state_);
    ojson decision = ojson::object();
    decision["assignee"] = nullptr;
    decision["reason"] = "STAFF_REPLY_COPY";
    decision["forward_to"] = ojson::array();

    if (dry_run_) {
        console_line("TEST MODE → would prefix as reply copy and mark read: " + tagged);
        message["subject"] = tagged;
        append_log(message, decision, true, ptr, ptr);
        seen_.insert(id);
        return;
    }
    if (tagged != subject) {
        if (auto err = attempt([&] { graph::patch_subject(token_, mailbox_, id, tagged); })) {
            console_line("⚠️ Reply copy subject prefix failed: " + *err);
        } else {
            message["subject"] = tagged;
            console_line("SUBJECT UPDATED → " + tagged);
        }
    } else {
        console_line("SUBJECT ALREADY MARKED AS REPLY COPY");
    }
    if (auto err = attempt([&] { graph::mark_as_read(token_, mailbox_, id); }))
        console_line("⚠️ Staff reply copy could not be marked as read: " + *err);
    else
        console_line("MARKED AS READ");
    append_log(message, decision, false, ptr, ptr);
}

void Batch::prefix_original(const std::string& id, const std::string& prefix, const std::string& original,
                            const std::string& prefixed, ojson& message, std::vector<std::string>& warnings)
{
    if (!colour_original_ || prefix.empty() || original.starts_with(prefix)) return;
    if (auto err = attempt([&] { graph::patch_subject(token_, mailbox_, id, prefixed); })) {
        console_line("⚠️ Subject patch failed: " + *err);
        warnings.emplace_back(WARN_PREFIX);
    } else {
        message["subject"] = prefixed;
        console_line("SUBJECT UPDATED → " + prefixed);
    }
}

void Batch::mark_read(const std::string& id, bool say_done, std::vector<std::string>& warnings)
{
    if (auto err = attempt([&] { graph::mark_as_read(token_, mailbox_, id); })) {
        console_line("⚠️ Mark as read failed: " + *err);
        warnings.emplace_back(WARN_MARK_READ);
    } else if (say_done) {
        console_line("MARKED AS READ");
    }
}

void Batch::move(const ojson& decision, const std::string& id, std::vector<std::string>& warnings)
{
    if (!truth_member(decision, "move_to_allocated", false)) return;
    if (folder_id_) {
        if (auto err = attempt([&] { graph::move_to_folder_by_id(token_, mailbox_, id, *folder_id_); })) {
            console_line("⚠️ Move failed: " + *err);
            warnings.emplace_back(WARN_MOVE);
        } else {
            console_line("MOVED → Allocated");
        }
        return;
    }
    if (move_configured_) warnings.push_back(folder_warning_.empty() ? std::string(WARN_MOVE) : folder_warning_);
}

void Batch::log(const ojson& message, ojson& decision, std::vector<std::string> warnings, const std::string& id,
                std::optional<std::int64_t> before, std::optional<std::int64_t> after)
{
    if (!warnings.empty()) decision["action_warnings"] = std::move(warnings);
    append_log(message, decision, dry_run_, before, after);
    // Dealt with: should it ever come back unread, a hold is news again.
    held_.erase(id);
}

}  // namespace

BatchOutcome process_batch(const std::string& token, const std::string& mailbox, const ojson& config, json& state,
                            bool dry_run, SeenSet& seen_in_test_mode, HeldMap& held, const RotationRefresh& refresh)
{
    Batch batch(token, mailbox, config, state, dry_run, seen_in_test_mode, held, refresh);
    BatchOutcome outcome;
    outcome.state_changed = batch.run();
    return outcome;
}

}  // namespace sortwell::engine
