#pragma once
// A small stand-in for Microsoft Graph's mail endpoints on a FakeHttpServer. It holds one
// shared mailbox with a canned inbox, attachments and inbox child folders, carries out the
// changes the engine makes (subject, read flag, move), records sent and forwarded mail, and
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
    // The inbox's child folders (objects with "id" and "displayName").
    void set_child_folders(ojson folders);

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
    std::vector<ojson> forwards() const;         // {"message_id", "body"}
    std::map<std::string, std::string> moved() const;  // message id -> destination folder id

private:
    FakeResponse answer(const RecordedRequest& request);
    FakeResponse simulate(const std::string& method, const std::vector<std::string>& segments,
                          const RecordedRequest& request);

    std::string mailbox_;
    FakeHttpServer server_;
    std::optional<std::string> previous_base_;

    mutable std::mutex mu_;
    ojson inbox_ = ojson::array();
    std::map<std::string, ojson> attachments_;
    ojson child_folders_ = ojson::array();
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
