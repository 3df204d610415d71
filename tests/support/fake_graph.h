#pragma once
// A small stand-in for Microsoft Graph's mail endpoints on a FakeHttpServer. It holds one
// shared mailbox with a canned inbox, attachments and inbox child folders, carries out the
// changes the engine and the setup make (subject, read flag, move, new folder), answers "/me",
// records sent and forwarded mail, and
// lets a test override the answer of any route. While it lives, SORTWELL_GRAPH_BASE points at it.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace sortwell::testing {

class FakeGraph {
public:
    using ojson = nlohmann::ordered_json;

    explicit FakeGraph(std::string mailbox = "shared@contoso.com");
    ~FakeGraph();
    FakeGraph(const FakeGraph&) = delete;
    FakeGraph& operator=(const FakeGraph&) = delete;

    static constexpr const char* INBOX_ID = "inbox-id";

    const std::string& mailbox() const { return mailbox_; }
    // The service root the client is pointed at: "{server}/v1.0".
    std::string base() const;
    FakeHttpServer& server() { return server_; }

    // Inbox content, as Graph message resources, oldest first.
    void set_inbox(ojson messages);
    ojson inbox() const;
    void set_attachments(const std::string& message_id, ojson attachments);
    // The inbox's child folders (objects with "id" and "displayName"), listed in pages of
    // "$top" (10 by default, as Graph does) linked by "@odata.nextLink".
    void set_child_folders(ojson folders);
    ojson child_folders() const;
    // What GET /me answers (by default the mailbox itself as the signed-in user).
    void set_me(ojson me);
    // Sending as the mailbox (sendMail) is refused with 403, as for a user without "Send As".
    void set_send_refused(bool refused);

    // The folders at the top of the mailbox that callers created (the router lease), each
    // {"id", "displayName", "isHidden", "singleValueExtendedProperties": [{"id", "value"}]}.
    // Hidden ones are listed only with includeHiddenFolders=true; a taken name answers 409; a
    // folder deleted for good (permanentDelete) answers 404 by its id.
    ojson top_folders() const;
    void set_top_folders(ojson folders);

    // Answers a route with `response` from now on, instead of the simulation. `route` is the
    // decoded path after "/users/{mailbox}", e.g. "/messages/{id}/move" or "/sendMail".
    void always(const std::string& method, const std::string& route, FakeResponse response);
    // Answers the next request of a route with `response` (queued answers come first, in order).
    void queue(const std::string& method, const std::string& route, FakeResponse response);

    // Requests whose decoded route (after "/users/{mailbox}") is `route`, in order.
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& route) const;

    // What the simulation did.
    std::vector<ojson> sent_mail() const;        // sendMail bodies; a sent draft as {"message", "saveToSentItems"}
    std::map<std::string, ojson> drafts() const; // drafts not sent, by id
    // Puts a draft in Drafts as if it had been made (by a run that died, say): a resource with
    // "singleValueExtendedProperties" as sent, and "isDraft".
    void set_draft(const std::string& id, ojson draft);
    std::vector<ojson> forwards() const;         // {"message_id", "body"}
    std::map<std::string, std::string> moved() const;  // message id -> destination folder id

private:
    FakeResponse answer(const RecordedRequest& request);
    // The top-level folder calls; nullopt for other routes.
    std::optional<FakeResponse> simulate_top_folders(const std::string& method, const std::vector<std::string>& segments,
                                                     const RecordedRequest& request);
    FakeResponse simulate(const std::string& method, const std::vector<std::string>& segments,
                          const RecordedRequest& request);

    std::string mailbox_;
    FakeHttpServer server_;
    std::optional<std::string> previous_base_;

    mutable std::mutex mu_;
    ojson inbox_ = ojson::array();
    std::map<std::string, ojson> attachments_;
    ojson child_folders_ = ojson::array();
    ojson me_;
    ojson top_folders_ = ojson::array();
    int top_folders_created_ = 0;
    bool send_refused_ = false;
    std::map<std::pair<std::string, std::string>, FakeResponse> always_;
    std::map<std::pair<std::string, std::string>, std::deque<FakeResponse>> queued_;
    std::vector<ojson> sent_;
    std::vector<ojson> forwards_;
    std::map<std::string, std::string> moved_;
    std::map<std::string, ojson> elsewhere_;  // moved messages, by id
    int folders_created_ = 0;
    std::map<std::string, ojson> drafts_;
    int drafts_created_ = 0;
};

// The decoded route after "/users/{mailbox}" of a recorded request, or "" for other paths.
std::string graph_route(const RecordedRequest& request, const std::string& mailbox);

}  // namespace sortwell::testing
