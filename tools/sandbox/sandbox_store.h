#pragma once
// The sandbox's mailboxes, held in memory: folders with their messages in Graph's resource
// shape, attachments, and an outbox of mail addressed to nobody hosted here. The operations
// mirror the Graph requests the engine and the setup wizard make and fail with ApiError, which
// the routes turn into Graph's error body. Not thread-safe: the routes serialise access.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace sortwell::sandbox {

// A Graph-shaped failure: {"error": {"code": code, "message": what()}} with this status.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status(status), code(std::move(code))
    {
    }
    int status;
    std::string code;
};

// A seed document that cannot be used.
class SeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StoredMessage {
    ojson resource;                    // Graph message resource, without attachments
    ojson attachments = ojson::array();
    std::int64_t received = 0;         // Unix seconds of receivedDateTime, for ordering
    std::uint64_t seq = 0;             // arrival order, breaks ties
    // Single-value extended properties set when it was made (drafts), id and value.
    std::vector<std::pair<std::string, std::string>> properties;
};

struct Folder {
    std::string id;
    std::string display_name;
    std::string parent_id;
    std::string well_known;            // "inbox", "sentitems", ...; empty for user folders
    std::vector<StoredMessage> messages;
    bool hidden = false;               // "isHidden": left out of listings unless asked for
    // Single-value extended properties, id and value, in the order they were first set.
    std::vector<std::pair<std::string, std::string>> properties;
};

// How a folder listing is narrowed.
struct FolderQuery {
    bool include_hidden = false;       // includeHiddenFolders=true
    std::optional<std::string> display_name;  // $filter=displayName eq '...'
};

struct Mailbox {
    std::string id;
    std::string address;
    std::string display_name;
    std::string root_id;               // the invisible folder that holds the top-level ones
    std::deque<Folder> folders;        // a deque keeps references valid as folders are added
    bool send_refused = false;         // the signed-in user has no "Send As" right on it
};

struct ListOptions {
    int top = 10;
    int skip = 0;
    std::vector<std::string> select;   // empty: every property
    // Only messages carrying this extended property (id, value); none: every message.
    std::optional<std::pair<std::string, std::string>> with_property;
};

struct MessagePage {
    ojson value = ojson::array();
    bool more = false;                 // messages beyond skip + top exist
};

class Store {
public:
    // Seed format: see main.cpp. Throws SeedError naming the offending member.
    explicit Store(const ojson& seed);

    // {"id", "displayName", "mail", "userPrincipalName"}; "mail" is null for a user without one.
    ojson signed_in_user() const;
    // How device-code sign-ins end: after this many "authorization_pending" polls, approved or
    // declined (seed "sign_in").
    int sign_in_pending_polls() const { return sign_in_pending_polls_; }
    bool sign_in_declined() const { return sign_in_declined_; }
    const std::string& signed_in_address() const { return me_address_; }
    std::string tenant_id() const { return tenant_id_; }
    bool hosts(const std::string& address) const;

    ojson user(const std::string& mailbox) const;
    // Top-level folders when `parent` is empty, else the children of that folder; hidden ones
    // only when the query asks for them.
    ojson list_folders(const std::string& mailbox, const std::string& parent, const FolderQuery& query = {}) const;
    // With `expand_property` (an extended property id) the folder carries
    // "singleValueExtendedProperties" holding that property when it is set.
    ojson get_folder(const std::string& mailbox, const std::string& folder, const std::string& expand_property = "") const;
    // Body: "displayName", and optionally "isHidden" and "singleValueExtendedProperties". A name
    // already taken among the siblings answers 409.
    ojson create_folder(const std::string& mailbox, const std::string& parent, const ojson& body);
    // Body: "displayName" and/or "singleValueExtendedProperties". Returns the changed folder.
    ojson patch_folder(const std::string& mailbox, const std::string& folder, const ojson& body);
    // Removes the folder, what it holds and its children for good: their ids answer 404 from
    // then on. Well-known folders are refused.
    void permanently_delete_folder(const std::string& mailbox, const std::string& folder);
    MessagePage list_messages(const std::string& mailbox, const std::string& folder, const ListOptions& options) const;
    ojson get_message(const std::string& mailbox, const std::string& id, const std::vector<std::string>& select) const;
    // Body {"message": {...}, "saveToSentItems": bool}.
    void send_mail(const std::string& mailbox, const ojson& body);
    // Body {"comment", "toRecipients"}.
    void forward(const std::string& mailbox, const std::string& id, const ojson& body);
    // Body with "subject", "isRead", "categories" or "importance"; `if_match` is the request's
    // If-Match header ("" when absent). Returns the changed message.
    ojson patch_message(const std::string& mailbox, const std::string& id, const ojson& body, const std::string& if_match);
    // Body {"destinationId"}: a folder id or a well-known name. Returns the moved message, which
    // has a new id, as in Graph.
    ojson move_message(const std::string& mailbox, const std::string& id, const ojson& body);
    ojson list_attachments(const std::string& mailbox, const std::string& id) const;

    // Drafts. Body: a message resource (attachments included), filed in Drafts; returns it with
    // its id. Sending delivers it exactly as sendMail with saveToSentItems would, then removes
    // it from Drafts, so its id is unknown from then on; only a draft made here can be sent.
    ojson create_draft(const std::string& mailbox, const ojson& message);
    void send_draft(const std::string& mailbox, const std::string& id);

    // Control API: {"mailbox", "folder"?, "message"} drops a message in (the inbox by default).
    ojson inject(const ojson& body);
    // Every mailbox with its folders and messages (attachments included), and the outbox.
    ojson snapshot() const;
    // One mailbox in the snapshot's form; nullopt when it is not hosted.
    std::optional<ojson> snapshot_mailbox(const std::string& address) const;
    const ojson& outbox() const { return outbox_; }

    // Graph's property names of a message, for $select checks.
    static bool is_message_property(const std::string& name);

private:
    Mailbox& mailbox(const std::string& address);
    const Mailbox& mailbox(const std::string& address) const;
    Mailbox* find_mailbox(const std::string& address);
    const Mailbox* find_mailbox(const std::string& address) const;
    Mailbox& add_mailbox(const std::string& address, const std::string& display_name);
    // Folder by id or well-known name; nullptr when unknown.
    Folder* find_folder(Mailbox& mb, const std::string& ref);
    const Folder* find_folder(const Mailbox& mb, const std::string& ref) const;
    Folder& folder_or_throw(Mailbox& mb, const std::string& ref);
    const Folder& folder_or_throw(const Mailbox& mb, const std::string& ref) const;
    Folder& add_folder(Mailbox& mb, const std::string& parent_id, const std::string& name, const std::string& well_known);
    struct Located {
        Folder* folder;
        std::size_t index;
    };
    Located locate(Mailbox& mb, const std::string& id);
    const StoredMessage& message_or_throw(const Mailbox& mb, const std::string& id) const;
    ojson folder_resource(const Mailbox& mb, const Folder& f) const;
    // Checks a body's "singleValueExtendedProperties" and stores them in `properties`.
    static void set_properties(std::vector<std::pair<std::string, std::string>>& properties, const ojson& list);

    // A recipient in Graph's form from "a@b", {"address", "name"} or {"emailAddress": {...}};
    // the name of a hosted mailbox fills in a missing name.
    std::optional<ojson> recipient(const ojson& value) const;
    ojson recipient_list(const ojson& value, const std::string& where, bool strict_request) const;
    ojson mailbox_recipient(const Mailbox& mb) const;
    // A message resource and its attachments from seed or control-API input.
    StoredMessage message_from_input(const ojson& input, const std::string& where, std::int64_t default_received);
    ojson attachments_from_input(const ojson& list, const std::string& where, bool request) const;
    void file_message(Mailbox& mb, Folder& folder, StoredMessage msg);
    // Delivers a sent message to every hosted recipient and records the rest in the outbox.
    void deliver(const Mailbox& sender, const StoredMessage& sent, const std::string& kind);
    void save_sent_copy(Mailbox& sender, const StoredMessage& sent);
    // Throws 403 "ErrorSendAsDenied" for a mailbox seeded with "send_refused".
    void refuse_unless_may_send(const Mailbox& sender) const;

    std::int64_t now() const;
    static void touch(StoredMessage& msg, std::int64_t now);

    std::deque<Mailbox> mailboxes_;
    ojson outbox_ = ojson::array();
    std::string me_id_;
    std::string me_name_;
    std::string me_address_;
    std::string me_upn_;
    bool me_has_mail_ = true;
    int sign_in_pending_polls_ = 0;
    bool sign_in_declined_ = false;
    std::string tenant_id_;
    std::uint64_t next_seq_ = 1;
    // Each unsent draft's creating request, by draft id: what its send passes on to sendMail.
    std::map<std::string, ojson> draft_requests_;
};

// The selected properties of a message resource ("@odata.etag" and "id" always), in the
// resource's own order; a selected property the message lacks comes back as null.
ojson select_properties(const ojson& resource, const std::vector<std::string>& select);

}  // namespace sortwell::sandbox
