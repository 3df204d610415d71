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
#include "core/decision_json.h"
#include "core/json_text.h"
#include "core/routing_engine.h"
#include "core/routing_log.h"
#include "core/state_store.h"
#include "core/text.h"
#include "graph/graph_client.h"
#include "engine/return_registry.h"
#include "engine/routed_email.h"
#include "engine/routed_send.h"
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

std::string routing_signature(const Decision& decision, const RoutingEngine& engine)
{
    std::vector<std::string> ids;
    try {
        ids = engine.get_active_people();
    } catch (const std::exception&) {
        ids.clear();
        for (const PersonView& person : engine.config().people)
            if (person.active) ids.push_back(person.id);
    }
    std::sort(ids.begin(), ids.end());
    std::string sig = reason_text(decision.reason);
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
        : token_(token), mailbox_(mailbox), config_(config), view_(config), state_(state), dry_run_(dry_run),
          seen_(seen), held_(held), refresh_(refresh)
    {
    }

    bool run();
    std::vector<std::string> finished_sends() const { return finished_; }

private:
    void recover();
    void finish_record(RoutedSend& send, bool recovering);
    void finish_original(RoutedSend& send, bool recovering);
    bool make_draft(RoutedSend& send, bool recovering);
    bool send_recorded_draft(RoutedSend& send, bool recovering);
    void record_draft(RoutedSend& send, bool flush);
    void mark_send_started(RoutedSend& send, bool flush);
    bool send_now(RoutedSend& send, bool remake_if_gone);
    void send_batch();
    void register_markers(const RoutedSend& send);
    void handle(const ojson& raw);
    void prepare();
    void staff_reply_copy(InboxMessage& message, const std::string& id);
    void prefix_original(const std::string& id, const std::string& prefix, const std::string& original,
                         const std::string& prefixed, InboxMessage& message, std::vector<std::string>& warnings);
    void mark_read(const std::string& id, bool say_done, std::vector<std::string>& warnings);
    void prefix_and_mark_read(const std::string& id, const std::string& prefix, const std::string& original,
                              const std::string& prefixed, InboxMessage& message, std::vector<std::string>& warnings,
                              bool say_done);
    void move(const Decision& decision, const std::string& id, std::vector<std::string>& warnings);
    void log(const InboxMessage& message, Decision& decision, std::vector<std::string> warnings, const std::string& id,
             std::optional<std::int64_t> before, std::optional<std::int64_t> after);

    const std::string& token_;
    const std::string& mailbox_;
    const ojson& config_;
    const ConfigView view_;
    json& state_;
    const bool dry_run_;
    SeenSet& seen_;
    HeldMap& held_;
    const RotationRefresh& refresh_;

    bool changed_ = false;
    bool prepared_ = false;
    std::optional<RoutingEngine> engine_;
    std::optional<std::string> folder_id_;
    std::string folder_warning_;
    // Originals whose routed send is still recorded as in progress: never decided again.
    std::unordered_set<std::string> pending_;
    // Records finished in this poll, to be removed once the state is saved.
    std::vector<std::string> finished_;
    // Routed copies whose drafts are made, sent at the end of the batch.
    std::vector<RoutedSend> to_send_;
    // The routing log's size when this batch recorded its first draft: every entry the batch
    // writes after that lies beyond it, so one look serves all its records.
    std::optional<std::uintmax_t> log_offset_;
};

bool Batch::run()
{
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
    engine_.emplace(view_);
    if (dry_run_ || !view_.move_to_allocated) return;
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
    if (graph::is_read_message(raw)) return;
    InboxMessage message = graph::read_graph_message(raw, view_.extraction);
    if (!message.id || message.id->empty()) return;
    const std::string id = *message.id;
    if (dry_run_ && seen_.count(id)) return;
    if (pending_.count(id)) return;

    prepare();
    const std::string original_subject = message.subject_text();

    std::optional<ReturnRotation> returned = validated_return_rotation(message, view_, state_);
    if (!returned && is_staff_reply_copy(message, view_, mailbox_)) {
        staff_reply_copy(message, id);
        return;
    }
    if (!returned) returned = validated_direct_copy_return(message, view_, state_);
    if (returned) console_line("RETURN TO ROTATION DETECTED → " + returned->returned_by + " (" + returned->return_source + ")");

    if (refresh_) refresh_(state_);
    else refresh_rotation_state(state_, dry_run_);
    const auto before = ptr_of(state_);
    const json shape = shallow_shape(state_);
    Decision decision = engine_->process(message, state_, returned ? &*returned : nullptr);
    const auto after = ptr_of(state_);
    if (decision.assignee || shallow_shape(state_) != shape) changed_ = true;

    console_lines({"", "---", "Subject: " + original_subject, "From: " + message.sender_text(),
                   "Decision: " + dump(decision_json(decision))});

    const std::string assignee = trim(decision.assignee.value_or(std::string()));
    const std::vector<std::string> targets = decision.forward_to.targets();
    const std::string prefix = decision.prefix;
    const std::string prefixed = apply_prefix(prefix, original_subject);
    std::vector<std::string> warnings;

    if (dry_run_) {
        console_line("TEST MODE → simulating routing with no mailbox changes");
        message.subject = prefixed;
        log(message, decision, {}, id, before, after);
        seen_.insert(id);
        return;
    }

    if (decision.reason.kind == ReasonKind::filter) {
        console_line("Filter rule matched");
        prefix_and_mark_read(id, prefix, original_subject, prefixed, message, warnings, true);
        const std::string comment = "Sortwell | Filtered · " + reason_text(decision.reason);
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
        register_direct_copy_assignment(state_, message, decision, view_);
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
    RoutedSend send;
    send.key = send_journal::new_key();
    send.message_id = id;
    send.step = send_journal::STEP_DECIDED;
    send.recipient = targets.front();
    send.subject = original_subject;
    send.html = build_routed_email_html(decision, message, view_);
    const std::string carried_target = decision.returned ? decision.returned->original_reply_target : std::string();
    send.reply_to = trim(carried_target.empty() ? original_reply_target(message) : carried_target);
    send.attachments = message.may_have_attachments;
    send.prefix = prefix;
    send.prefixed = prefixed;
    send.ptr_before = before;
    send.ptr_after = after;
    send.decided_ts = now_ts();
    // Without the bodies, which nothing after the decision reads (the copy's own HTML is kept).
    message.body_html.clear();
    message.body_text.clear();
    message.preview.reset();
    send.message = std::move(message);
    send.decision = std::move(decision);
    // A record that cannot be written stops the poll. Not flushed: until a draft exists no copy
    // can leave, and a lost record costs at most an unsent draft.
    send_journal::write(send.key,
                        routed_send_json(send, mailbox_, returned ? &*returned : nullptr,
                                         state_changes(shape, state_, engine_->last_sticky_keys())),
                        false);
    pending_.insert(id);
    changed_ = true;
    if (!make_draft(send, false)) return;
    // Flushed with every other draft of the batch before the first send (send_batch).
    record_draft(send, false);
    // The copy's content now lives in the draft (and in the file, for a later run that must make
    // it again): the batch holds every record until its sends, so it keeps no second copy.
    send.html.clear();
    send.html.shrink_to_fit();
    to_send_.push_back(std::move(send));
}

// The batch's routed copies, after one flush of their records: a flush per message would cost
// more than all the rest of its routing.
void Batch::send_batch()
{
    if (to_send_.empty()) return;
    send_journal::flush();
    std::vector<RoutedSend> sends = std::move(to_send_);
    to_send_.clear();
    for (auto& send : sends) {
        checkpoint();
        console_lines({"", "---", "ROUTED COPY → " + send.subject});
        // Not flushed: after a power cut a later run asks Graph about the draft all the same.
        mark_send_started(send, false);
        if (send_now(send, true)) finish_original(send, false);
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
        if (const ojson* changes = member(entry.record, "state_changes"); changes && apply_state_changes(state_, *changes))
            changed_ = true;
        RoutedSend send = routed_send_from_record(entry.key, entry.record);
        if (send.step == send_journal::STEP_DONE) {
            register_markers(send);
            finished_.push_back(send.key);
            continue;
        }
        console_lines({"", "---", "UNFINISHED ROUTED SEND → " + send.subject});
        prepare();
        finish_record(send, true);
    }
}

void Batch::finish_record(RoutedSend& send, bool recovering)
{
    pending_.insert(send.message_id);
    changed_ = true;
    if (send.step == send_journal::STEP_DECIDED && !make_draft(send, recovering)) return;
    if (send.step == send_journal::STEP_DRAFT && !send_recorded_draft(send, recovering)) return;
    finish_original(send, recovering);
}

// Makes the routed copy's draft, or after a crash finds the one made before its id could be
// recorded (it carries the record's key). False when the send cannot go on in this poll.
bool Batch::make_draft(RoutedSend& send, bool recovering)
{
    const std::string& id = send.message_id;
    if (recovering) {
        std::optional<std::string> found;
        if (auto err = attempt([&] { found = graph::find_draft(token_, mailbox_, send.key); })) {
            console_line("⚠️ Routed send failed: " + *err);
            return false;
        }
        if (found) {
            console_line("DRAFT FOUND → " + send.recipient);
            send.draft_id = *found;
            send.step = send_journal::STEP_DRAFT;
            return true;
        }
    }
    ojson attachments = nullptr;
    if (send.attachments) {
        if (auto err = attempt([&] { attachments = graph::get_message_attachments(token_, mailbox_, id); })) {
            console_line("⚠️ Could not fetch attachments: " + *err);
            send.warnings.emplace_back(WARN_ATTACHMENTS);
            attachments = nullptr;
        }
    }
    graph::SendOptions options;
    options.body_content_type = "html";
    options.reply_to = send.reply_to.empty() ? ojson(nullptr) : ojson(send.reply_to);
    options.attachments = std::move(attachments);
    std::string draft_id;
    if (auto failure = attempt_request([&] {
            draft_id = graph::create_draft(token_, mailbox_, send.recipient, send.subject, send.html, options, send.key);
        })) {
        console_line("⚠️ Routed send failed: " + failure->text);
        // Refused: no draft exists, so no copy can leave: not logged, left unread, decided
        // again at the next poll. Otherwise a draft may exist: the next poll looks for it.
        if (failure->refused) send_journal::remove({send.key});
        return false;
    }
    send.draft_id = draft_id;
    send.step = send_journal::STEP_DRAFT;
    return true;
}

// Sends the recorded draft. After a crash or an unanswered send, first asks Graph what became
// of it: gone or no longer a draft means it was sent; a draft whose send may still be under way
// is given SEND_SETTLE_SECONDS to leave Drafts before it is sent (again) rather than risk two
// copies. False when the send cannot go on in this poll.
bool Batch::send_recorded_draft(RoutedSend& send, bool recovering)
{
    if (recovering) {
        graph::DraftState st = graph::DraftState::Draft;
        if (auto err = attempt([&] { st = graph::draft_state(token_, mailbox_, send.draft_id.value_or(std::string())); })) {
            console_line("⚠️ Routed send failed: " + *err);
            return false;
        }
        // Gone or no longer a draft: sent (a record can lose its last unflushed line, so a
        // missing start time does not prove the send was never tried).
        if (st != graph::DraftState::Draft) {
            console_line("ROUTED COPY ALREADY SENT → " + send.recipient);
            return true;
        }
        if (send.send_started && current_clock().unix_seconds() - *send.send_started < SEND_SETTLE_SECONDS) {
            console_line("ROUTED SEND NOT CONFIRMED YET → " + send.recipient);
            return false;
        }
    }
    record_draft(send, true);
    mark_send_started(send, true);
    return send_now(send, false);
}

// Records the draft's id and where the log ended before it (so a later run can tell whether this
// message's entry got there).
void Batch::record_draft(RoutedSend& send, bool flush)
{
    if (!log_offset_) log_offset_ = routing_log_size();
    send.step = send_journal::STEP_DRAFT;
    send.log_offset = *log_offset_;
    ojson change = ojson::object();
    change["step"] = send.step;
    change["draft_id"] = send.draft_id.value_or(std::string());
    change["log_offset"] = *send.log_offset;
    // Unflushed, it may as well wait for the next line: until the flush before the sends, a run
    // that finds no draft id looks for the draft by its key.
    if (flush) send_journal::write(send.key, change, true);
    else send_journal::write_later(send.key, change);
}

// From here on the copy may leave: a later run asks Graph before sending the draft again.
void Batch::mark_send_started(RoutedSend& send, bool flush)
{
    const std::int64_t started = now_ts();
    send.send_started = static_cast<double>(started);
    send_journal::write(send.key, ojson{{"send_started", started}}, flush);
}

// Sends the recorded draft (its record on disk). `remake_if_gone`: no send of it was ever tried,
// so a draft that is gone was deleted, not sent, and is made again.
bool Batch::send_now(RoutedSend& send, bool remake_if_gone)
{
    if (auto failure = attempt_request([&] { graph::send_draft(token_, mailbox_, send.draft_id.value_or(std::string())); })) {
        console_line("⚠️ Routed send failed: " + failure->text);
        if (failure->status == 404 && remake_if_gone) {
            // The draft is gone though its send was never accepted (deleted by hand): make it again.
            send.draft_id.reset();
            send.send_started.reset();
            send.step = send_journal::STEP_DECIDED;
            send_journal::write(send.key,
                                ojson{{"step", send_journal::STEP_DECIDED}, {"draft_id", nullptr}, {"send_started", nullptr}},
                                false);
        } else if (failure->refused) {
            // Not sent: the next poll sends it without waiting.
            send.send_started.reset();
            send_journal::write(send.key, ojson{{"send_started", nullptr}}, true);
        }
        return false;
    }
    console_line("ROUTED SEND → " + send.recipient);
    return true;
}

void Batch::register_markers(const RoutedSend& send)
{
    // Already there when the state holding them was saved, or this poll registered them.
    const std::string token = rotation_token(send.message);
    const json* rotate = member(state_, "rotate_registry");
    if (!token.empty() && rotate && rotate->is_object() && rotate->contains(token)) return;
    if (token.empty()) {
        const std::string sender = trim_lower(send.message.sender_text());
        const double since = send.decided_ts ? static_cast<double>(*send.decided_ts) : 0.0;
        if (const json* copies = member(state_, "direct_copy_registry"); copies && copies->is_array())
            for (const auto& e : *copies)
                if (str_member(e, "original_sender") == sender && entry_ts_of(e, "created_ts") >= since) return;
    }
    const auto size_of = [&](const char* k) {
        const json* m = member(state_, k);
        return m ? m->size() : 0;
    };
    const auto before = std::make_pair(size_of("rotate_registry"), size_of("direct_copy_registry"));
    const std::string registered = register_rotate_marker(state_, send.message, send.decision);
    if (!registered.empty()) console_line("RETURN MARKER REGISTERED → " + registered);
    register_direct_copy_assignment(state_, send.message, send.decision, view_);
    if (!registered.empty() || before != std::make_pair(size_of("rotate_registry"), size_of("direct_copy_registry")))
        changed_ = true;
}

void Batch::finish_original(RoutedSend& send, bool recovering)
{
    const std::string& id = send.message_id;
    register_markers(send);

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

    InboxMessage& message = send.message;
    std::vector<std::string> warnings = send.warnings;
    if (!send.prefix.empty()) message.subject = send.prefixed;
    if (!moved_already) {
        prefix_and_mark_read(id, send.prefix, send.subject, send.prefixed, message, warnings, false);
        move(send.decision, id, warnings);
    }
    if (recovering && send.log_offset && send.decided_ts &&
        routing_entry_logged_since(*send.log_offset, message, *send.decided_ts)) {
        console_line("ALREADY LOGGED");
        held_.erase(id);
    } else {
        log(message, send.decision, std::move(warnings), id, send.ptr_before, send.ptr_after);
    }
    // Lost with the process, it costs a later run only a look at the draft, the original and the
    // log, which say the same.
    send_journal::write_later(send.key, ojson{{"step", send_journal::STEP_DONE}});
    finished_.push_back(send.key);
}

void Batch::staff_reply_copy(InboxMessage& message, const std::string& id)
{
    console_line("STAFF REPLY COPY DETECTED → " + message.sender_text() + " copied " + mailbox_);
    const std::string subject = message.subject_text();
    const std::string tagged = reply_copy_subject(subject);
    const auto ptr = ptr_of(state_);
    Decision decision;
    decision.reason = reason_of(ReasonKind::staff_reply_copy);
    decision.forward_to = ForwardTo::to_list({});

    if (dry_run_) {
        console_line("TEST MODE → would prefix as reply copy and mark read: " + tagged);
        message.subject = tagged;
        append_log(message, decision, true, ptr, ptr);
        seen_.insert(id);
        return;
    }
    if (tagged != subject) {
        if (auto err = attempt([&] { graph::patch_subject(token_, mailbox_, id, tagged); })) {
            console_line("⚠️ Reply copy subject prefix failed: " + *err);
        } else {
            message.subject = tagged;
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
                            const std::string& prefixed, InboxMessage& message, std::vector<std::string>& warnings)
{
    if (!view_.colour_code_original || prefix.empty() || original.starts_with(prefix)) return;
    if (auto err = attempt([&] { graph::patch_subject(token_, mailbox_, id, prefixed); })) {
        console_line("⚠️ Subject patch failed: " + *err);
        warnings.emplace_back(WARN_PREFIX);
    } else {
        message.subject = prefixed;
        console_line("SUBJECT UPDATED → " + prefixed);
    }
}

// The prefix and the read mark in one PATCH where both apply; when it fails, each change is
// tried on its own so that each failure gives its own warning.
void Batch::prefix_and_mark_read(const std::string& id, const std::string& prefix, const std::string& original,
                                 const std::string& prefixed, InboxMessage& message, std::vector<std::string>& warnings,
                                 bool say_done)
{
    if (!view_.colour_code_original || prefix.empty() || original.starts_with(prefix)) {
        mark_read(id, say_done, warnings);
        return;
    }
    if (auto err = attempt([&] { graph::patch_message(token_, mailbox_, id, &prefixed, true); })) {
        console_line("⚠️ Subject and read mark update failed, trying each alone: " + *err);
        prefix_original(id, prefix, original, prefixed, message, warnings);
        mark_read(id, say_done, warnings);
        return;
    }
    message.subject = prefixed;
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

void Batch::move(const Decision& decision, const std::string& id, std::vector<std::string>& warnings)
{
    if (!decision.move_to_allocated) return;
    if (folder_id_) {
        if (auto err = attempt([&] { graph::move_to_folder_by_id(token_, mailbox_, id, *folder_id_); })) {
            console_line("⚠️ Move failed: " + *err);
            warnings.emplace_back(WARN_MOVE);
        } else {
            console_line("MOVED → Allocated");
        }
        return;
    }
    if (view_.move_to_allocated) warnings.push_back(folder_warning_.empty() ? std::string(WARN_MOVE) : folder_warning_);
}

void Batch::log(const InboxMessage& message, Decision& decision, std::vector<std::string> warnings,
                const std::string& id, std::optional<std::int64_t> before, std::optional<std::int64_t> after)
{
    if (!warnings.empty()) decision.action_warnings = std::move(warnings);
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
