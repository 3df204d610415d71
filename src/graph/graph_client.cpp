/*
 * Turns each mail operation on the shared mailbox into Graph requests and a strict check of the
 * answers. An operation builds its URL from mailbox_root or message_url, goes through send, and
 * compares the status with the codes it accepts; fail builds the usual error for the rest. A
 * routed copy goes out at once through send_routed_message, or in two steps through create_draft
 * and send_draft, where find_draft and draft_state tell how far an interrupted send got. The one
 * thing kept between calls is the replaceable wait function of the conflict retry.
 */
#include "graph/graph_client.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/text.h"
#include "graph/graph_request.h"
#include "net/http_client.h"

namespace sortwell::graph {
namespace {

constexpr std::string_view FILE_ATTACHMENT_TYPE = "#microsoft.graph.fileAttachment";
// Counts all tries, the first included, so there are at most two waits.
constexpr int PATCH_ATTEMPTS = 3;

void real_sleep(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Holds the current wait function. It is created on first use and returned by reference, so
// set_retry_sleep can replace it in place. Nothing here locks it: swap it only while no other
// thread may be patching.
SleepFunction& retry_sleep()
{
    static SleepFunction sleep = real_sleep;
    return sleep;
}

using detail::mailbox_root;
using detail::parse_object;
using detail::value_list;

std::string message_url(const std::string& mailbox, const std::string& message_id)
{
    // The id is encoded because a "/" inside it would otherwise split it into two path segments.
    return mailbox_root(mailbox) + "/messages/" + net::url_encode_component(message_id);
}

net::HttpResponse send(std::string method, std::string url, const std::string& access_token,
                       const ojson* body, bool json_header = false,
                       std::chrono::milliseconds total_timeout = REQUEST_TIMEOUT)
{
    return detail::send(std::move(method), std::move(url), access_token, body, json_header, total_timeout);
}

// Joins prefix, status and body. The prefix brings its own trailing space: "Graph error: " with
// status 503 gives "Graph error: 503 " and then the body. Being noreturn, it can also end a
// function that must return a value, as in message_exists.
[[noreturn]] void fail(std::string_view prefix, const net::HttpResponse& res)
{
    throw GraphError(std::string(prefix) + std::to_string(res.status) + " " + res.body, res.status);
}

ojson recipient(const std::string& address)
{
    return ojson{{"emailAddress", ojson{{"address", address}}}};
}

// Keeps the key in the rebuilt record whatever Graph sent: a missing or non-string value becomes
// null.
ojson string_or_null(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    return m && m->is_string() ? *m : ojson(nullptr);
}

}  // namespace

std::string graph_base()
{
    const char* env = std::getenv("SORTWELL_GRAPH_BASE");
    // An empty variable counts as unset. All trailing slashes are then removed, so "host/v1.0//"
    // becomes "host/v1.0" and a path starting with "/" can be appended directly.
    std::string base = env && *env ? std::string(env) : std::string(GRAPH_BASE);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

SleepFunction set_retry_sleep(SleepFunction sleep)
{
    // The old function is moved out before the slot is refilled, so the caller can put it back
    // later. An empty replacement falls back to real_sleep, which means patch_with_retry always
    // finds something it can call.
    SleepFunction previous = std::move(retry_sleep());
    retry_sleep() = sleep ? std::move(sleep) : SleepFunction(real_sleep);
    return previous;
}

std::vector<std::string> normalise_recipients(const ojson& value)
{
    std::vector<std::string> out;
    // A single string is taken as one address and is not split at commas or semicolons.
    if (value.is_string()) {
        std::string one = trim(value.get_ref<const std::string&>());
        if (!one.empty()) out.push_back(std::move(one));
        return out;
    }
    // Null, numbers and objects give an empty list, which makes routed_message leave the field
    // out.
    if (!value.is_array()) return out;
    std::unordered_set<std::string> seen;
    for (const auto& item : value) {
        if (!item.is_string()) continue;
        std::string address = trim(item.get_ref<const std::string&>());
        if (address.empty()) continue;
        if (!seen.insert(to_lower(address)).second) continue;
        out.push_back(std::move(address));
    }
    return out;
}

ojson get_inbox_messages(const std::string& access_token, const std::string& mailbox, int top)
{
    // Only this one page is requested and no link to a further page is followed, so the result is
    // not the whole inbox when it holds more than `top` messages.
    std::string url = mailbox_root(mailbox) + "/mailFolders/inbox/messages?$top=" +
                      net::url_encode_component(std::to_string(top)) +
                      "&$select=" + net::url_encode_component(INBOX_SELECT);
    auto res = send("GET", std::move(url), access_token, nullptr);
    if (res.status != 200) fail("Graph error: ", res);
    auto answer = parse_object(res.body);
    // Thrown without a status, so status() is 0 and a caller can tell a malformed answer from a
    // request Graph refused.
    if (!answer) throw GraphError("Graph error: unreadable answer (not a JSON object)");
    auto messages = value_list(*answer);
    if (!messages) throw GraphError("Graph error: unreadable answer (\"value\" is not a list)");
    return *messages;
}

void forward_message(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                     const std::string& to_email, const std::string& comment)
{
    ojson body = ojson::object();
    body["comment"] = comment;
    body["toRecipients"] = ojson::array({recipient(to_email)});
    auto res = send("POST", message_url(mailbox, message_id) + "/forward", access_token, &body);
    // 202 means that Graph accepted the request, not that the mail was delivered.
    if (res.status != 202) fail("Graph forward error: ", res);
}

namespace {

// The message resource of a routed copy, as sendMail and a draft both take it.
ojson routed_message(const std::string& target, const std::string& subject, const std::string& body_content,
                     const SendOptions& options)
{
    // Subject, body and recipient are always present. Attachments, replyTo and ccRecipients are
    // added only when they have content, so no null or empty list is sent for them.
    ojson message = ojson::object();
    message["subject"] = subject;
    message["body"] = ojson{{"contentType", to_lower(options.body_content_type) == "html" ? "HTML" : "Text"},
                            {"content", body_content}};
    message["toRecipients"] = ojson::array({recipient(target)});
    if (options.attachments.is_array() && !options.attachments.empty()) message["attachments"] = options.attachments;
    auto reply_to = normalise_recipients(options.reply_to);
    if (!reply_to.empty()) {
        ojson list = ojson::array();
        for (const auto& a : reply_to) list.push_back(recipient(a));
        message["replyTo"] = std::move(list);
    }
    auto cc = normalise_recipients(options.cc);
    if (!cc.empty()) {
        ojson list = ojson::array();
        for (const auto& a : cc) list.push_back(recipient(a));
        message["ccRecipients"] = std::move(list);
    }
    return message;
}

// Chooses the time limit for the send. It must stay the same test as the one in routed_message, so
// that a body carrying attachments gets 300 seconds instead of 60.
bool has_attachments(const SendOptions& options)
{
    return options.attachments.is_array() && !options.attachments.empty();
}

// PATCH of one message with the change-key conflict retry (412 "ErrorIrresolvableConflict").
void patch_with_retry(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                      const ojson& body, std::string_view error_prefix)
{
    // The loop has no condition of its own: it ends by returning on 200 or by the throw in fail.
    // Repeating the request is harmless because the body sets fixed values and adds nothing to
    // what is there.
    for (int attempt = 1;; ++attempt) {
        auto res = send("PATCH", message_url(mailbox, message_id), access_token, &body);
        if (res.status == 200) return;
        // Both the status and the error text must match; a 412 for another reason fails at once.
        bool conflict = res.status == 412 && res.body.find("ErrorIrresolvableConflict") != std::string::npos;
        // With conflicts throughout, try 1 waits 0.6 s, try 2 waits 1.2 s, and try 3 fails without
        // a further wait.
        if (!conflict || attempt >= PATCH_ATTEMPTS) fail(error_prefix, res);

        // 0.6 s, then 1.2 s; written by hand so no locale can turn the point into a comma.
        int tenths = 6 * attempt;
        // Names the try about to start, so the first conflict prints "0.6s (attempt 2/3)".
        std::cout << "SUBJECT PATCH CONFLICT \u2192 retrying in " << tenths / 10 << '.' << tenths % 10
                  << "s (attempt " << attempt + 1 << '/' << PATCH_ATTEMPTS << ')' << std::endl;
        retry_sleep()(tenths / 10.0);
    }
}

}  // namespace

void send_routed_message(const std::string& access_token, const std::string& mailbox, const std::string& to_email,
                         const std::string& subject, const std::string& body_content, const SendOptions& options)
{
    std::string target = trim(to_email);
    if (target.empty()) throw GraphError("Graph sendMail error: missing target email");

    ojson body = ojson::object();
    body["message"] = routed_message(target, subject, body_content, options);
    // This flag belongs beside the message in the sendMail request, not inside it.
    body["saveToSentItems"] = options.save_to_sent_items;

    auto res = send("POST", mailbox_root(mailbox) + "/sendMail", access_token, &body, true,
                    has_attachments(options) ? SEND_WITH_ATTACHMENTS_TIMEOUT : REQUEST_TIMEOUT);
    if (res.status != 202) fail("Graph sendMail error: ", res);
}

std::string create_draft(const std::string& access_token, const std::string& mailbox, const std::string& to_email,
                         const std::string& subject, const std::string& body_content, const SendOptions& options,
                         const std::string& send_key)
{
    std::string target = trim(to_email);
    if (target.empty()) throw GraphError("Graph sendMail error: missing target email");
    // Here the message itself is the request body, without the wrapper sendMail takes.
    // save_to_sent_items plays no part in a draft.
    ojson message = routed_message(target, subject, body_content, options);
    // find_draft looks for this same property id and value, so the two must change together.
    // Without a key the draft cannot be found that way.
    if (!send_key.empty())
        message["singleValueExtendedProperties"] =
            ojson::array({ojson{{"id", std::string(SEND_KEY_PROPERTY)}, {"value", send_key}}});
    auto res = send("POST", mailbox_root(mailbox) + "/messages", access_token, &message, true,
                    has_attachments(options) ? SEND_WITH_ATTACHMENTS_TIMEOUT : REQUEST_TIMEOUT);
    if (res.status != 201 && res.status != 200) fail("Graph sendMail error: ", res);
    // The answer repeats the whole message; only its id is wanted.
    std::string id = detail::top_level_text(res.body, "id").value_or("");
    // The draft may already exist when this is thrown, and find_draft can still reach it if it
    // carries a send key. The error holds the 200 or 201 of the answer, so a nonzero status() does
    // not by itself mean a refusal.
    if (id.empty()) throw GraphError("Graph sendMail error: no draft id in the answer", res.status);
    return id;
}

void send_draft(const std::string& access_token, const std::string& mailbox, const std::string& draft_id)
{
    // When no answer arrives, net::HttpError leaves open whether the send began. draft_state can
    // settle that before the draft is sent again.
    auto res = send("POST", message_url(mailbox, draft_id) + "/send", access_token, nullptr, true);
    if (res.status != 202) fail("Graph sendMail error: ", res);
}

std::optional<std::string> find_draft(const std::string& access_token, const std::string& mailbox,
                                      const std::string& send_key)
{
    // Keys are made by the engine (hex digits), so quoting them needs no escaping; doubling
    // quotes keeps any other text a literal all the same.
    std::string quoted;
    // For example, a'b becomes a''b, which the filter reads as the text a'b.
    for (char c : send_key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    const std::string filter = "singleValueExtendedProperties/any(ep:ep/id eq '" + std::string(SEND_KEY_PROPERTY) +
                               "' and ep/value eq '" + quoted + "')";
    auto res = send("GET",
                    mailbox_root(mailbox) + "/mailFolders/drafts/messages?$filter=" + net::url_encode_component(filter) +
                        "&$select=id&$top=1",
                    access_token, nullptr);
    if (res.status != 200) fail("Graph error: ", res);
    auto answer = parse_object(res.body);
    auto list = answer ? value_list(*answer) : std::nullopt;
    // An answer that is not a JSON object ends here too, with the same message as one that lacks
    // the list.
    if (!list) throw GraphError("Graph error: unreadable answer (\"value\" is not a list)");
    for (const auto& m : *list) {
        std::string id = str_member(m, "id");
        if (!id.empty()) return id;
    }
    // Reached only after a readable answer without a usable id. Failures throw above, so nullopt
    // never stands for a search that went wrong.
    return std::nullopt;
}

DraftState draft_state(const std::string& access_token, const std::string& mailbox, const std::string& draft_id)
{
    auto res = send("GET", message_url(mailbox, draft_id) + "?$select=id,isDraft", access_token, nullptr);
    // Has to come before the general check, which would turn this expected answer into an error.
    if (res.status == 404) return DraftState::Gone;
    if (res.status != 200) fail("Graph error: ", res);
    auto answer = parse_object(res.body);
    if (!answer) throw GraphError("Graph error: unreadable answer (not a JSON object)");
    // Without the flag nothing says the send began: still a draft.
    const ojson* flag = member(*answer, "isDraft");
    // Only an explicit false counts as submitted; null or the text "false" still means Draft.
    return flag && flag->is_boolean() && !flag->get<bool>() ? DraftState::Submitted : DraftState::Draft;
}

bool message_exists(const std::string& access_token, const std::string& mailbox, const std::string& message_id)
{
    auto res = send("GET", message_url(mailbox, message_id) + "?$select=id", access_token, nullptr);
    if (res.status == 200) return true;
    if (res.status == 404) return false;
    // Statuses such as 401 or 503 throw, so a passing failure is not mistaken for a deleted
    // message.
    fail("Graph error: ", res);
}

void patch_message(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                   const std::string* new_subject, bool mark_read)
{
    ojson body = ojson::object();
    // A null pointer leaves the subject alone, while a pointer to an empty string sets it to
    // empty. In the same way, a false mark_read leaves the read mark as it is and does not make
    // the message unread.
    if (new_subject) body["subject"] = *new_subject;
    if (mark_read) body["isRead"] = true;
    patch_with_retry(access_token, mailbox, message_id, body, "Graph patch error: ");
}

void patch_subject(const std::string& access_token, const std::string& mailbox, const std::string& message_id,
                   const std::string& new_subject)
{
    ojson body = ojson::object();
    body["subject"] = new_subject;
    patch_with_retry(access_token, mailbox, message_id, body, "Graph patch subject error: ");
}

void mark_as_read(const std::string& access_token, const std::string& mailbox, const std::string& message_id)
{
    ojson body = ojson::object();
    body["isRead"] = true;
    // Sent once, without the conflict retry of patch_message, so a 412 throws straight away.
    auto res = send("PATCH", message_url(mailbox, message_id), access_token, &body);
    if (res.status != 200) fail("Graph mark-as-read error: ", res);
}

void move_to_folder_by_id(const std::string& access_token, const std::string& mailbox,
                          const std::string& message_id, const std::string& folder_id)
{
    ojson body = ojson::object();
    body["destinationId"] = folder_id;
    // The answer is not read. A move can give the message a new id, so do not count on message_id
    // finding it afterwards.
    auto res = send("POST", message_url(mailbox, message_id) + "/move", access_token, &body);
    if (res.status != 200 && res.status != 201) fail("Graph move error: ", res);
}

ojson get_message_attachments(const std::string& access_token, const std::string& mailbox,
                              const std::string& message_id)
{
    auto res = send("GET", message_url(mailbox, message_id) + "/attachments", access_token, nullptr);
    if (res.status != 200) fail("Graph attachments error: ", res);
    auto answer = parse_object(res.body);
    if (!answer) throw GraphError("Graph attachments error: unreadable answer (not a JSON object)");
    auto items = value_list(*answer);
    if (!items) throw GraphError("Graph attachments error: unreadable answer (\"value\" is not a list)");

    ojson out = ojson::array();
    for (const auto& item : *items) {
        const ojson* type = member(item, "@odata.type");
        // The type must match exactly. Attached items, links to cloud files and entries without a
        // type are skipped without an error.
        if (!type || !type->is_string() || type->get_ref<const std::string&>() != FILE_ATTACHMENT_TYPE) continue;
        // Copying just these four fields leaves out what Graph adds on reading, such as id and
        // size, so the list can serve as SendOptions::attachments. If no file is attached, the
        // list is empty and routed_message omits it.
        ojson record = ojson::object();
        record["@odata.type"] = FILE_ATTACHMENT_TYPE;
        record["name"] = string_or_null(item, "name");
        record["contentBytes"] = string_or_null(item, "contentBytes");
        record["contentType"] = string_or_null(item, "contentType");
        out.push_back(std::move(record));
    }
    return out;
}

std::string get_allocated_folder_id(const std::string& access_token, const std::string& mailbox)
{
    const std::string root = mailbox_root(mailbox);
    auto inbox = send("GET", root + "/mailFolders/inbox", access_token, nullptr, true, FOLDER_LOOKUP_TIMEOUT);
    if (inbox.status != 200)
        throw GraphError("Could not get Inbox for " + mailbox + ": " + std::to_string(inbox.status) + " " +
                         inbox.body);
    auto inbox_doc = parse_object(inbox.body);
    std::string inbox_id = inbox_doc ? str_member(*inbox_doc, "id") : std::string();
    if (inbox_id.empty()) throw GraphError("Could not find Inbox ID for " + mailbox);

    // A busy shared inbox easily has more child folders than one page holds.
    const ojson folders = detail::list_child_folders(
        access_token, mailbox, inbox_id, FOLDER_LOOKUP_TIMEOUT, true, [&](const net::HttpResponse& res) {
            // The callback handles both ways the listing can fail, a status other than 200 or a
            // 200 that cannot be read. It throws in either case, so control never returns from it
            // to list_child_folders.
            if (res.status != 200)
                throw GraphError("Could not list child folders for " + mailbox + ": " + std::to_string(res.status) +
                                 " " + res.body);
            throw GraphError("Could not list child folders for " + mailbox + ": unreadable answer");
        });

    for (const auto& folder : folders) {
        std::string name = trim_lower(str_member(folder, "displayName"));
        // " Allocated" and "Allocated 2" match, but "Allocated-old" does not, because the prefix
        // includes the space.
        if (name != "allocated" && !name.starts_with("allocated ")) continue;
        std::string id = str_member(folder, "id");
        // The first match in listing order wins; a matching folder without an id is passed over
        // and the search goes on.
        if (!id.empty()) return id;
    }
    throw GraphError("Allocated folder not found for " + mailbox);
}

}  // namespace sortwell::graph
