#include "support/fake_graph.h"

#include <cstdlib>

namespace sortwell::testing {
namespace {

using ojson = FakeGraph::ojson;

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Decoded segments of a raw path; "/a%2Fb/c" gives {"a/b", "c"}.
std::vector<std::string> segments_of(const std::string& raw_path)
{
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= raw_path.size()) {
        size_t slash = raw_path.find('/', start);
        if (slash == std::string::npos) slash = raw_path.size();
        out.push_back(percent_decode(raw_path.substr(start, slash - start)));
        start = slash + 1;
    }
    return out;
}

FakeResponse graph_error(int status, const std::string& code, const std::string& message)
{
    ojson body = {{"error", {{"code", code}, {"message", message}}}};
    return FakeResponse(status, body.dump());
}

FakeResponse not_found()
{
    return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
}

std::optional<ojson> json_body(const RecordedRequest& request)
{
    ojson doc = ojson::parse(request.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

}  // namespace

std::string graph_route(const RecordedRequest& request, const std::string& mailbox)
{
    auto segments = segments_of(request.raw_path);
    if (segments.size() < 3 || segments[0] != "v1.0" || segments[1] != "users" || segments[2] != mailbox) return {};
    std::string route;
    for (size_t i = 3; i < segments.size(); ++i) route += "/" + segments[i];
    return route;
}

FakeGraph::FakeGraph(std::string mailbox) : mailbox_(std::move(mailbox))
{
    if (const char* old = std::getenv("SORTWELL_GRAPH_BASE")) previous_base_ = old;
    ::setenv("SORTWELL_GRAPH_BASE", base().c_str(), 1);
    server_.otherwise([this](const RecordedRequest& r) { return answer(r); });
}

FakeGraph::~FakeGraph()
{
    server_.stop();
    if (previous_base_)
        ::setenv("SORTWELL_GRAPH_BASE", previous_base_->c_str(), 1);
    else
        ::unsetenv("SORTWELL_GRAPH_BASE");
}

std::string FakeGraph::base() const
{
    return server_.base_url() + "/v1.0";
}

void FakeGraph::set_inbox(ojson messages)
{
    std::lock_guard<std::mutex> lock(mu_);
    inbox_ = std::move(messages);
}

FakeGraph::ojson FakeGraph::inbox() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return inbox_;
}

void FakeGraph::set_attachments(const std::string& message_id, ojson attachments)
{
    std::lock_guard<std::mutex> lock(mu_);
    attachments_[message_id] = std::move(attachments);
}

void FakeGraph::set_child_folders(ojson folders)
{
    std::lock_guard<std::mutex> lock(mu_);
    child_folders_ = std::move(folders);
}

void FakeGraph::always(const std::string& method, const std::string& route, FakeResponse response)
{
    std::lock_guard<std::mutex> lock(mu_);
    always_[{method, route}] = std::move(response);
}

void FakeGraph::queue(const std::string& method, const std::string& route, FakeResponse response)
{
    std::lock_guard<std::mutex> lock(mu_);
    queued_[{method, route}].push_back(std::move(response));
}

std::vector<RecordedRequest> FakeGraph::requests_to(const std::string& method, const std::string& route) const
{
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (r.method == method && graph_route(r, mailbox_) == route) out.push_back(r);
    return out;
}

std::vector<FakeGraph::ojson> FakeGraph::sent_mail() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

std::vector<FakeGraph::ojson> FakeGraph::forwards() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return forwards_;
}

std::map<std::string, FakeGraph::ojson> FakeGraph::drafts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return drafts_;
}

std::map<std::string, std::string> FakeGraph::moved() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return moved_;
}

FakeResponse FakeGraph::answer(const RecordedRequest& request)
{
    auto segments = segments_of(request.raw_path);
    if (segments.size() < 3 || segments[0] != "v1.0" || segments[1] != "users")
        return graph_error(400, "BadRequest", "Unsupported path");
    if (segments[2] != mailbox_) return graph_error(404, "ErrorInvalidUser", "The requested user is invalid.");
    if (request.header("Authorization").rfind("Bearer ", 0) != 0)
        return graph_error(401, "InvalidAuthenticationToken", "Access token is empty.");

    std::vector<std::string> rest(segments.begin() + 3, segments.end());
    std::string route;
    for (const auto& s : rest) route += "/" + s;

    std::lock_guard<std::mutex> lock(mu_);
    if (auto q = queued_.find({request.method, route}); q != queued_.end() && !q->second.empty()) {
        FakeResponse r = q->second.front();
        q->second.pop_front();
        return r;
    }
    if (auto a = always_.find({request.method, route}); a != always_.end()) return a->second;
    return simulate(request.method, rest, request);
}

FakeResponse FakeGraph::simulate(const std::string& method, const std::vector<std::string>& s,
                                 const RecordedRequest& request)
{
    auto find_in_inbox = [this](const std::string& id) -> ojson* {
        for (auto& m : inbox_)
            if (m.is_object() && m.value("id", "") == id) return &m;
        return nullptr;
    };
    auto find_message = [&](const std::string& id) -> ojson* {
        if (ojson* m = find_in_inbox(id)) return m;
        auto it = elsewhere_.find(id);
        return it == elsewhere_.end() ? nullptr : &it->second;
    };
    auto is_inbox = [](const std::string& folder) { return folder == "inbox" || folder == INBOX_ID; };

    // mailFolders/...
    if (s.size() == 2 && s[0] == "mailFolders" && is_inbox(s[1]) && method == "GET")
        return FakeResponse(200, ojson{{"id", INBOX_ID}, {"displayName", "Inbox"}}.dump());
    if (s.size() == 3 && s[0] == "mailFolders" && is_inbox(s[1]) && s[2] == "messages" && method == "GET") {
        long top = 10;
        if (auto t = request.query_value("$top"); !t.empty()) top = std::strtol(t.c_str(), nullptr, 10);
        ojson page = ojson::array();
        for (const auto& m : inbox_) {
            if (static_cast<long>(page.size()) >= top) break;
            page.push_back(m);
        }
        return FakeResponse(200, ojson{{"value", page}}.dump());
    }
    if (s.size() == 3 && s[0] == "mailFolders" && is_inbox(s[1]) && s[2] == "childFolders") {
        if (method == "GET") return FakeResponse(200, ojson{{"value", child_folders_}}.dump());
        if (method == "POST") {
            auto body = json_body(request);
            if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
            ojson folder = {{"id", "folder-" + std::to_string(++folders_created_)},
                            {"displayName", body->value("displayName", "")}};
            child_folders_.push_back(folder);
            return FakeResponse(201, folder.dump());
        }
    }
    if (s.size() == 1 && s[0] == "sendMail" && method == "POST") {
        auto body = json_body(request);
        if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
        sent_.push_back(*body);
        return FakeResponse(202);
    }
    // Drafts: created with their attachments, sent once (then gone from Drafts and found no more
    // under their id), recorded among the sent mail in sendMail's form.
    if (s.size() == 1 && s[0] == "messages" && method == "POST") {
        auto body = json_body(request);
        if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
        const ojson* to = body->contains("toRecipients") ? &(*body)["toRecipients"] : nullptr;
        if (!to || !to->is_array() || to->empty())
            return graph_error(400, "ErrorInvalidRecipients", "At least one recipient is not valid.");
        if (body->contains("attachments")) {
            const ojson& atts = (*body)["attachments"];
            if (!atts.is_array()) return graph_error(400, "RequestBodyRead", "attachments must be a list");
            for (const auto& a : atts)
                if (!a.is_object() || a.value("@odata.type", "") != "#microsoft.graph.fileAttachment" ||
                    !a.contains("contentBytes") || !a["contentBytes"].is_string())
                    return graph_error(400, "ErrorInvalidRequest", "Invalid attachment");
        }
        const std::string id = "draft-" + std::to_string(++drafts_created_);
        ojson draft = *body;
        draft["id"] = id;
        draft["isDraft"] = true;
        drafts_[id] = draft;
        return FakeResponse(201, draft.dump());
    }
    if (s.size() >= 2 && s[0] == "messages" && drafts_.count(s[1])) {
        const std::string id = s[1];
        if (s.size() == 3 && s[2] == "send" && method == "POST") {
            ojson message = drafts_[id];
            drafts_.erase(id);
            message.erase("id");
            message.erase("isDraft");
            sent_.push_back(ojson{{"message", message}, {"saveToSentItems", true}});
            return FakeResponse(202);
        }
        if (s.size() == 2 && method == "GET") return FakeResponse(200, drafts_[id].dump());
        return graph_error(400, "BadRequest", "Unsupported draft request " + method + " " + request.raw_path);
    }
    if (s.size() >= 2 && s[0] == "messages") {
        const std::string& id = s[1];
        ojson* message = find_message(id);
        if (!message) return not_found();
        if (s.size() == 2 && method == "GET") return FakeResponse(200, message->dump());
        if (s.size() == 2 && method == "PATCH") {
            auto body = json_body(request);
            if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
            for (auto& [key, value] : body->items()) (*message)[key] = value;
            return FakeResponse(200, message->dump());
        }
        if (s.size() == 3 && s[2] == "forward" && method == "POST") {
            auto body = json_body(request);
            if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
            forwards_.push_back(ojson{{"message_id", id}, {"body", *body}});
            return FakeResponse(202);
        }
        if (s.size() == 3 && s[2] == "move" && method == "POST") {
            auto body = json_body(request);
            if (!body || !(*body)["destinationId"].is_string())
                return graph_error(400, "ErrorInvalidIdMalformed", "Id is malformed.");
            ojson copy = *message;
            for (size_t i = 0; i < inbox_.size(); ++i) {
                if (inbox_[i].is_object() && inbox_[i].value("id", "") == id) {
                    inbox_.erase(i);
                    break;
                }
            }
            moved_[id] = (*body)["destinationId"].get<std::string>();
            elsewhere_[id] = copy;
            return FakeResponse(201, copy.dump());
        }
        if (s.size() == 3 && s[2] == "attachments" && method == "GET") {
            auto it = attachments_.find(id);
            return FakeResponse(200, ojson{{"value", it == attachments_.end() ? ojson::array() : it->second}}.dump());
        }
    }
    return graph_error(400, "BadRequest", "Unsupported request " + method + " " + request.raw_path);
}

}  // namespace sortwell::testing
