#include "engine/batch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/config_view.h"
#include "core/clock.h"
#include "core/json_text.h"
#include "core/routing_engine.h"
#include "core/routing_log.h"
#include "core/state_store.h"
#include "core/text.h"
#include "graph/graph_client.h"
#include "engine/return_registry.h"
#include "engine/routed_email.h"
#include "engine/send_journal.h"
#include "engine/run_loop.h"
#include "graph/runtime_status.h"
#include "graph/transform.h"

namespace sortwell::engine {

void console_lines(std::initializer_list<std::string_view> lines)
{
    // Flushed at once, so that whoever watches the console sees the lines as they happen; one
    // write per group rather than per line, as a routed message prints a dozen.
    std::string text;
    for (std::string_view line : lines) {
        text.append(line);
        text.push_back('\n');
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void console_line(std::string_view text)
{
    console_lines({text});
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

std::string dump(const ojson& v) { return compact_json(v); }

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

// A failed request, and whether its answer shows it was not carried out: a client error (4xx,
// throttling included), "service unavailable", or a fault before any request. No answer, a
// time-out or another server error may have taken effect.
struct Failure {
    std::string text;
    long status = 0;
    bool refused = false;
};

template <class F>
std::optional<Failure> attempt_request(F&& action)
{
    try {
        action();
        return std::nullopt;
    } catch (const graph::GraphError& e) {
        checkpoint();
        const long s = e.status();
        return Failure{e.what(), s, s == 0 || (s >= 400 && s < 500) || s == 503};
    } catch (const std::exception& e) {
        checkpoint();
        return Failure{e.what(), 0, false};
    }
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

// Whether the message may carry attachments worth fetching: Graph says so, or the HTML body
// refers to an inline image (Graph leaves inline attachments out of "hasAttachments"). A
// listing without the field is not trusted.
bool may_have_attachments(const ojson& raw)
{
    const ojson* has = member(raw, "hasAttachments");
    if (!has || !has->is_boolean() || has->get<bool>()) return true;
    const ojson* body = member(raw, "body");
    if (!body || !body->is_object()) return false;
    if (to_lower(str_member(*body, "contentType")) != "html") return false;
    return to_lower(str_member(*body, "content")).find("cid:") != std::string::npos;
}

bool is_big_map(const std::string& key)
{
    return key == "sticky" || key == "rotate_registry" || key == "direct_copy_registry";
}

// The state changes of one decision, so that they can be carried again onto a state saved
// before it: each top-level field that changed (its value before and after; a missing side
// means the field was absent) and each sticky entry the decision wrote.
ojson state_changes(const json& shape_before, const json& state, const std::vector<std::string>& sticky_keys)
{
    ojson fields = ojson::object();
    const json shape_after = shallow_shape(state);
    auto note = [&](const std::string& k) {
        if (is_big_map(k) || fields.contains(k)) return;
        auto b = shape_before.find(k);
        auto a = shape_after.find(k);
        const bool hb = b != shape_before.end(), ha = a != shape_after.end();
        if (hb && ha && *b == *a) return;
        ojson change = ojson::object();
        if (hb) change["before"] = ojson(*b);
        if (ha) change["after"] = ojson(*a);
        fields[k] = std::move(change);
    };
    for (auto it = shape_before.begin(); it != shape_before.end(); ++it) note(it.key());
    for (auto it = shape_after.begin(); it != shape_after.end(); ++it) note(it.key());
    ojson sticky = ojson::object();
    const json* map = member(state, "sticky");
    for (const auto& k : sticky_keys) {
        if (!map || !map->is_object()) break;
        auto e = map->find(k);
        if (e != map->end()) sticky[k] = ojson(*e);
    }
    return ojson{{"fields", std::move(fields)}, {"sticky", std::move(sticky)}};
}

ojson without_members(const ojson& object, std::initializer_list<const char*> keys)
{
    ojson out = ojson::object();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; })) out[it.key()] = *it;
    return out;
}

double entry_ts_of(const json& entry, const char* key)
{
    const json* ts = member(entry, key);
    return ts && ts->is_number() ? ts->get<double>() : -1.0;
}

double entry_ts(const json& entry) { return entry_ts_of(entry, "ts"); }

// Carries recorded changes onto `state` where they are not there yet: a field only while it
// still holds its value from before the decision (so a state saved after the decision, or
// changed by hand since, keeps its value), a sticky entry only over an older one. Applying
// the same record twice changes nothing the second time. True when something changed.
bool apply_state_changes(json& state, const ojson& changes)
{
    bool changed = false;
    if (!state.is_object()) return false;
    if (const ojson* fields = member(changes, "fields"); fields && fields->is_object()) {
        for (auto it = fields->begin(); it != fields->end(); ++it) {
            if (is_big_map(it.key()) || !it->is_object()) continue;
            const ojson* b = member(*it, "before");
            const ojson* a = member(*it, "after");
            auto cur = state.find(it.key());
            const bool now_has = cur != state.end();
            const bool still_before = b ? (now_has && *cur == json(*b)) : !now_has;
            if (!still_before) continue;
            if (a) state[it.key()] = json(*a);
            else state.erase(it.key());
            changed = true;
        }
    }
    if (const ojson* sticky = member(changes, "sticky"); sticky && sticky->is_object() && !sticky->empty()) {
        json& map = state["sticky"];
        if (!map.is_object()) map = json::object();
        for (auto it = sticky->begin(); it != sticky->end(); ++it) {
            auto cur = map.find(it.key());
            if (cur != map.end() && entry_ts(*cur) >= entry_ts(json(*it))) continue;
            map[it.key()] = json(*it);
            changed = true;
        }
    }
    return changed;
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
    std::vector<std::string> finished_sends() const { return finished_; }

private:
    void recover();
    void finish_record(const std::string& key, ojson& record, bool recovering);
    void finish_original(const std::string& key, ojson& record, bool recovering);
    bool make_draft(const std::string& key, ojson& record, bool recovering);
    bool send_recorded_draft(const std::string& key, ojson& record, bool recovering);
    void record_draft(const std::string& key, ojson& record, bool flush);
    void mark_send_started(const std::string& key, ojson& record, bool flush);
    bool send_now(const std::string& key, ojson& record, bool remake_if_gone);
    void send_batch();
    void register_markers(const ojson& record);
    void handle(const ojson& raw);
    void prepare();
    void staff_reply_copy(const ojson& routed, ojson& message, const std::string& id);
    void prefix_original(const std::string& id, const std::string& prefix, const std::string& original,
                         const std::string& prefixed, ojson& message, std::vector<std::string>& warnings);
    void mark_read(const std::string& id, bool say_done, std::vector<std::string>& warnings);
    void prefix_and_mark_read(const std::string& id, const std::string& prefix, const std::string& original,
                              const std::string& prefixed, ojson& message, std::vector<std::string>& warnings,
                              bool say_done);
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
    // Originals whose routed send is still recorded as in progress: never decided again.
    std::unordered_set<std::string> pending_;
    // Records finished in this poll, to be removed once the state is saved.
    std::vector<std::string> finished_;
    // Routed copies whose drafts are made, sent at the end of the batch.
    struct Recorded {
        std::string key;
        ojson record;
    };
    std::vector<Recorded> to_send_;
    // The routing log's size when this batch recorded its first draft: every entry the batch
    // writes after that lies beyond it, so one look serves all its records.
    std::optional<std::uintmax_t> log_offset_;
};

bool Batch::run()
{
    move_configured_ = switch_value(config_, config_keys::move_to_allocated);
    colour_original_ = switch_value(config_, config_keys::colour_code_original);
    if (!dry_run_) recover();
    status("running", "Polling inbox");
    const ojson messages = graph::get_inbox_messages(token_, mailbox_, INBOX_BATCH_SIZE);
    if (!messages.is_array() || messages.empty()) {
        status("running", "");
        console_line("No new emails.");
        return changed_;
    }
    status("running", "");
    for (const auto& raw : messages) {
        checkpoint();
        handle(raw);
    }
    send_batch();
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
    if (pending_.count(id)) return;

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

    console_lines({"", "---", "Subject: " + original_subject, "From: " + sender, "Decision: " + dump(decision)});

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
        prefix_and_mark_read(id, prefix, original_subject, prefixed, message, warnings, true);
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
        prefix_and_mark_read(id, prefix, original_subject, prefixed, message, warnings, true);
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

    // A routed copy from the shared mailbox to the first target, through the send record (see
    // send_journal.h and the protocol note above recover()).
    const std::string& recipient = targets.front();
    std::string reply_target = trim(str_member(decision, "original_reply_target"));
    if (reply_target.empty()) reply_target = trim(original_reply_target(routed, config_));

    ojson record = ojson::object();
    record["message_id"] = id;
    record["step"] = send_journal::STEP_DECIDED;
    record["recipient"] = recipient;
    record["subject"] = original_subject;
    record["html"] = build_routed_email_html(decision, routed, config_);
    record["reply_to"] = reply_target;
    record["attachments"] = may_have_attachments(raw);
    record["prefix"] = prefix;
    record["prefixed"] = prefixed;
    // Without the bodies, which nothing after the decision reads (the copy's own HTML is kept).
    record["routed"] = without_members(routed, {"body_html", "body_text"});
    record["log_message"] = without_members(message, {"body", "bodyPreview"});
    record["decision"] = decision;
    record["ptr_before"] = before ? ojson(*before) : ojson(nullptr);
    record["ptr_after"] = after ? ojson(*after) : ojson(nullptr);
    record["decided_ts"] = now_ts();
    record["state_changes"] = state_changes(shape, state_, engine_->last_sticky_keys());
    record["warnings"] = ojson::array();
    const std::string key = send_journal::new_key();
    // A record that cannot be written stops the poll. Not flushed: until a draft exists no copy
    // can leave, and a lost record costs at most an unsent draft.
    send_journal::write(key, record, false);
    pending_.insert(id);
    changed_ = true;
    if (!make_draft(key, record, false)) return;
    // Flushed with every other draft of the batch before the first send (send_batch).
    record_draft(key, record, false);
    // The copy's content now lives in the draft (and in the file, for a later run that must make
    // it again): the batch holds every record until its sends, so it keeps no second copy.
    record.erase("html");
    to_send_.push_back(Recorded{key, std::move(record)});
}

// The batch's routed copies, after one flush of their records: a flush per message would cost
// more than all the rest of its routing.
void Batch::send_batch()
{
    if (to_send_.empty()) return;
    send_journal::flush();
    std::vector<Recorded> sends = std::move(to_send_);
    to_send_.clear();
    for (auto& [key, record] : sends) {
        checkpoint();
        console_lines({"", "---", "ROUTED COPY → " + str_member(record, "subject")});
        // Not flushed: after a power cut a later run asks Graph about the draft all the same.
        mark_send_started(key, record, false);
        if (send_now(key, record, true)) finish_original(key, record, false);
    }
}

// A routed send, step by step:
//   1. record begun ("decided"): the decision, its state changes, the copy's content;
//   2. draft created in the shared mailbox carrying the record's key; its id, the time its
//      send starts and the log's size recorded ("draft");
//   3. once every message of the batch is decided, the records flushed to disk, in one go;
//   4. each draft sent; its original prefixed and marked read (one PATCH), moved, logged; "done";
//   5. the records removed by the run loop once the poll's state is saved.
// A record found later (this process died, or a step failed) is finished, never redone:
// "decided" means no copy can have left (only a recorded draft is ever sent): a draft carrying
// the key is taken up, else one is made; "draft" with a send started means the copy may have
// left: Graph says whether the draft is still one (see send_recorded_draft), the original
// whether it was moved already, and the log from the recorded size whether its entry is there;
// "done" only has its state changes and markers carried again. The decision's state changes
// are carried onto the state where they are missing (a crash before the save), and the
// original is never decided again while its record exists.
void Batch::recover()
{
    for (auto& entry : send_journal::load_all()) {
        checkpoint();
        if (apply_state_changes(state_, entry.record["state_changes"])) changed_ = true;
        if (str_member(entry.record, "step") == send_journal::STEP_DONE) {
            register_markers(entry.record);
            finished_.push_back(entry.key);
            continue;
        }
        console_lines({"", "---", "UNFINISHED ROUTED SEND → " + str_member(entry.record, "subject")});
        prepare();
        finish_record(entry.key, entry.record, true);
    }
}

void Batch::finish_record(const std::string& key, ojson& record, bool recovering)
{
    pending_.insert(str_member(record, "message_id"));
    changed_ = true;
    if (str_member(record, "step") == send_journal::STEP_DECIDED && !make_draft(key, record, recovering)) return;
    if (str_member(record, "step") == send_journal::STEP_DRAFT && !send_recorded_draft(key, record, recovering)) return;
    finish_original(key, record, recovering);
}

// Makes the routed copy's draft, or after a crash finds the one made before its id could be
// recorded (it carries the record's key). False when the send cannot go on in this poll.
bool Batch::make_draft(const std::string& key, ojson& record, bool recovering)
{
    const std::string id = str_member(record, "message_id");
    if (recovering) {
        std::optional<std::string> found;
        if (auto err = attempt([&] { found = graph::find_draft(token_, mailbox_, key); })) {
            console_line("⚠️ Routed send failed: " + *err);
            return false;
        }
        if (found) {
            console_line("DRAFT FOUND → " + str_member(record, "recipient"));
            record["draft_id"] = *found;
            record["step"] = send_journal::STEP_DRAFT;
            return true;
        }
    }
    ojson attachments = nullptr;
    if (truth_member(record, "attachments", true)) {
        if (auto err = attempt([&] { attachments = graph::get_message_attachments(token_, mailbox_, id); })) {
            console_line("⚠️ Could not fetch attachments: " + *err);
            record["warnings"].push_back(std::string(WARN_ATTACHMENTS));
            attachments = nullptr;
        }
    }
    graph::SendOptions options;
    options.body_content_type = "html";
    const std::string reply_target = str_member(record, "reply_to");
    options.reply_to = reply_target.empty() ? ojson(nullptr) : ojson(reply_target);
    options.attachments = std::move(attachments);
    std::string draft_id;
    if (auto failure = attempt_request([&] {
            draft_id = graph::create_draft(token_, mailbox_, str_member(record, "recipient"),
                                           str_member(record, "subject"), str_member(record, "html"), options, key);
        })) {
        console_line("⚠️ Routed send failed: " + failure->text);
        // Refused: no draft exists, so no copy can leave: not logged, left unread, decided
        // again at the next poll. Otherwise a draft may exist: the next poll looks for it.
        if (failure->refused) send_journal::remove({key});
        return false;
    }
    record["draft_id"] = draft_id;
    record["step"] = send_journal::STEP_DRAFT;
    return true;
}

// Sends the recorded draft. After a crash or an unanswered send, first asks Graph what became
// of it: gone or no longer a draft means it was sent; a draft whose send may still be under way
// is given SEND_SETTLE_SECONDS to leave Drafts before it is sent (again) rather than risk two
// copies. False when the send cannot go on in this poll.
bool Batch::send_recorded_draft(const std::string& key, ojson& record, bool recovering)
{
    const std::string recipient = str_member(record, "recipient");
    const std::string draft_id = str_member(record, "draft_id");
    if (recovering) {
        graph::DraftState st = graph::DraftState::Draft;
        if (auto err = attempt([&] { st = graph::draft_state(token_, mailbox_, draft_id); })) {
            console_line("⚠️ Routed send failed: " + *err);
            return false;
        }
        // Gone or no longer a draft: sent (a record can lose its last unflushed line, so a
        // missing start time does not prove the send was never tried).
        if (st != graph::DraftState::Draft) {
            console_line("ROUTED COPY ALREADY SENT → " + recipient);
            return true;
        }
        const ojson* started = member(record, "send_started");
        const double since = started && started->is_number() ? started->get<double>() : 0.0;
        if (started && current_clock().unix_seconds() - since < SEND_SETTLE_SECONDS) {
            console_line("ROUTED SEND NOT CONFIRMED YET → " + recipient);
            return false;
        }
    }
    record_draft(key, record, true);
    mark_send_started(key, record, true);
    return send_now(key, record, false);
}

// Records the draft's id and where the log ended before it (so a later run can tell whether this
// message's entry got there).
void Batch::record_draft(const std::string& key, ojson& record, bool flush)
{
    ojson change = ojson::object();
    change["step"] = send_journal::STEP_DRAFT;
    change["draft_id"] = str_member(record, "draft_id");
    if (!log_offset_) log_offset_ = routing_log_size();
    change["log_offset"] = *log_offset_;
    for (auto it = change.begin(); it != change.end(); ++it) record[it.key()] = *it;
    // Unflushed, it may as well wait for the next line: until the flush before the sends, a run
    // that finds no draft id looks for the draft by its key.
    if (flush) send_journal::write(key, change, true);
    else send_journal::write_later(key, change);
}

// From here on the copy may leave: a later run asks Graph before sending the draft again.
void Batch::mark_send_started(const std::string& key, ojson& record, bool flush)
{
    record["send_started"] = now_ts();
    send_journal::write(key, ojson{{"send_started", record["send_started"]}}, flush);
}

// Sends the recorded draft (its record on disk). `remake_if_gone`: no send of it was ever tried,
// so a draft that is gone was deleted, not sent, and is made again.
bool Batch::send_now(const std::string& key, ojson& record, bool remake_if_gone)
{
    const std::string recipient = str_member(record, "recipient");
    const std::string draft_id = str_member(record, "draft_id");
    if (auto failure = attempt_request([&] { graph::send_draft(token_, mailbox_, draft_id); })) {
        console_line("⚠️ Routed send failed: " + failure->text);
        if (failure->status == 404 && remake_if_gone) {
            // The draft is gone though its send was never accepted (deleted by hand): make it again.
            record.erase("draft_id");
            record.erase("send_started");
            record["step"] = send_journal::STEP_DECIDED;
            send_journal::write(key, ojson{{"step", send_journal::STEP_DECIDED}, {"draft_id", nullptr}, {"send_started", nullptr}},
                                false);
        } else if (failure->refused) {
            // Not sent: the next poll sends it without waiting.
            record.erase("send_started");
            send_journal::write(key, ojson{{"send_started", nullptr}}, true);
        }
        return false;
    }
    console_line("ROUTED SEND → " + recipient);
    return true;
}

void Batch::register_markers(const ojson& record)
{
    const ojson* routed = member(record, "routed");
    const ojson* decision = member(record, "decision");
    if (!routed || !decision) return;
    // Already there when the state holding them was saved, or this poll registered them.
    const std::string token = rotation_token(*routed);
    const json* rotate = member(state_, "rotate_registry");
    if (!token.empty() && rotate && rotate->is_object() && rotate->contains(token)) return;
    if (token.empty()) {
        const std::string sender = trim_lower(str_member(*routed, "from_email"));
        const ojson* decided = member(record, "decided_ts");
        const double since = decided && decided->is_number() ? decided->get<double>() : 0.0;
        if (const json* copies = member(state_, "direct_copy_registry"); copies && copies->is_array())
            for (const auto& e : *copies)
                if (str_member(e, "original_sender") == sender && entry_ts_of(e, "created_ts") >= since) return;
    }
    const auto size_of = [&](const char* k) {
        const json* m = member(state_, k);
        return m ? m->size() : 0;
    };
    const auto before = std::make_pair(size_of("rotate_registry"), size_of("direct_copy_registry"));
    const std::string registered = register_rotate_marker(state_, *routed, *decision, config_);
    if (!registered.empty()) console_line("RETURN MARKER REGISTERED → " + registered);
    register_direct_copy_assignment(state_, *routed, *decision, config_);
    if (!registered.empty() || before != std::make_pair(size_of("rotate_registry"), size_of("direct_copy_registry")))
        changed_ = true;
}

void Batch::finish_original(const std::string& key, ojson& record, bool recovering)
{
    const std::string id = str_member(record, "message_id");
    register_markers(record);

    // After a crash the original may have been moved already (the last step, which gives it a
    // new id): then there is nothing left to change on it.
    bool moved_already = false;
    if (recovering) {
        bool exists = true;
        if (!attempt([&] { exists = graph::message_exists(token_, mailbox_, id); }) && !exists) {
            moved_already = true;
            console_line("ORIGINAL ALREADY MOVED");
        }
    }

    ojson message = record["log_message"];
    ojson decision = record["decision"];
    std::vector<std::string> warnings;
    for (const auto& w : record["warnings"])
        if (w.is_string()) warnings.push_back(w.get<std::string>());
    const std::string prefix = str_member(record, "prefix");
    const std::string prefixed = str_member(record, "prefixed");
    if (!prefix.empty()) message["subject"] = prefixed;
    if (!moved_already) {
        prefix_and_mark_read(id, prefix, str_member(record, "subject"), prefixed, message, warnings, false);
        move(decision, id, warnings);
    }
    auto ptr = [&](const char* k) -> std::optional<std::int64_t> {
        const ojson* p = member(record, k);
        if (!p || !p->is_number_integer()) return std::nullopt;
        return p->get<std::int64_t>();
    };
    const ojson* offset = member(record, "log_offset");
    const ojson* decided = member(record, "decided_ts");
    if (recovering && offset && offset->is_number_unsigned() && decided && decided->is_number() &&
        routing_entry_logged_since(offset->get<std::uintmax_t>(), message, decided->get<std::int64_t>())) {
        console_line("ALREADY LOGGED");
        held_.erase(id);
    } else {
        log(message, decision, std::move(warnings), id, ptr("ptr_before"), ptr("ptr_after"));
    }
    // Lost with the process, it costs a later run only a look at the draft, the original and the
    // log, which say the same.
    send_journal::write_later(key, ojson{{"step", send_journal::STEP_DONE}});
    finished_.push_back(key);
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

// The prefix and the read mark in one PATCH where both apply; when it fails, each change is
// tried on its own so that each failure gives its own warning.
void Batch::prefix_and_mark_read(const std::string& id, const std::string& prefix, const std::string& original,
                                 const std::string& prefixed, ojson& message, std::vector<std::string>& warnings,
                                 bool say_done)
{
    if (!colour_original_ || prefix.empty() || original.starts_with(prefix)) {
        mark_read(id, say_done, warnings);
        return;
    }
    if (auto err = attempt([&] { graph::patch_message(token_, mailbox_, id, &prefixed, true); })) {
        console_line("⚠️ Subject and read mark update failed, trying each alone: " + *err);
        prefix_original(id, prefix, original, prefixed, message, warnings);
        mark_read(id, say_done, warnings);
        return;
    }
    message["subject"] = prefixed;
    if (say_done) console_lines({"SUBJECT UPDATED → " + prefixed, "MARKED AS READ"});
    else console_line("SUBJECT UPDATED → " + prefixed);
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

void finish_sends(const BatchOutcome& outcome)
{
    send_journal::remove(outcome.finished_sends);
}

BatchOutcome process_batch(const std::string& token, const std::string& mailbox, const ojson& config, json& state,
                            bool dry_run, SeenSet& seen_in_test_mode, HeldMap& held, const RotationRefresh& refresh)
{
    // The send records' file is let go of however the batch ends; the routing log is kept open
    // for the batch's entries.
    struct CloseJournal {
        ~CloseJournal() { send_journal::close(); }
    } close_journal;
    RoutingLogBatch log_batch;
    Batch batch(token, mailbox, config, state, dry_run, seen_in_test_mode, held, refresh);
    BatchOutcome outcome;
    outcome.state_changed = batch.run();
    outcome.finished_sends = batch.finished_sends();
    return outcome;
}

}  // namespace sortwell::engine
