/*
 * Plays the Microsoft Graph mail API over HTTP from a mailbox held in memory. The constructor
 * points SORTWELL_GRAPH_BASE at its own server, whose requests all go to answer(). That checks
 * path, mailbox and bearer header, then takes a queued answer, else a fixed one, else calls
 * simulate(), which first offers the request to simulate_top_folders(). Simulated requests change
 * the same folders, messages and drafts that a test sets up and reads back through the accessors.
 * answer() holds mu_ during all this, so the simulate functions take no lock and must not call the
 * accessors.
 */
#include "support/fake_graph.h"

#include "core/platform.h"

#include <cctype>
#include <cstdlib>

namespace sortwell::testing {
namespace {

using ojson = FakeGraph::ojson;

// Gives 0 to 15 for a digit in either case, and -1 for other characters, which percent_decode()
// uses to recognise a broken escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%40" to 4 * 16 + 0 = 64, which is "@". A percent sign without two hex digits after it
// is kept as plain text, so "100%" comes back unchanged, and "+" is not turned into a blank.
std::string percent_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The length test comes first so that both digits exist before they are read.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Together with the loop's own step this passes the whole three-character escape.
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
    // Index 0 is the leading slash. An empty path gives no segments at all.
    size_t start = 1;
    // With <= a trailing slash still yields an empty last segment: "/a/" gives "a" and "", so it
    // doesn't match the same route as "/a".
    while (start <= raw_path.size()) {
        size_t slash = raw_path.find('/', start);
        if (slash == std::string::npos) slash = raw_path.size();
        // Decoding happens after the split, otherwise an encoded slash inside an id would cut it
        // in two.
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
    // With exceptions switched off, bad JSON comes back as a discarded value. Arrays and plain
    // values are refused as well, so callers can look up members without checking the type again.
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
    me_ = {{"id", "me-id"}, {"displayName", "Office"}, {"mail", mailbox_}, {"userPrincipalName", mailbox_}};
    // Has to be read before the next line overwrites it; the destructor restores it, or removes
    // the variable if there was none.
    if (const char* old = std::getenv("SORTWELL_GRAPH_BASE")) previous_base_ = old;
    set_env_value("SORTWELL_GRAPH_BASE", base());
    server_.otherwise([this](const RecordedRequest& r) { return answer(r); });
}

FakeGraph::~FakeGraph()
{
    // The server's handler calls answer() on this object, so it is stopped before anything else is
    // taken down.
    server_.stop();
    if (previous_base_)
        set_env_value("SORTWELL_GRAPH_BASE", *previous_base_);
    else
        set_env_value("SORTWELL_GRAPH_BASE", std::nullopt);
}

std::string FakeGraph::base() const
{
    return server_.base_url() + "/v1.0";
}

// Replaces the whole inbox. The lock keeps the change apart from a request being answered at the
// same time.
void FakeGraph::set_inbox(ojson messages)
{
    std::lock_guard<std::mutex> lock(mu_);
    inbox_ = std::move(messages);
}

// The returned copy is made while the lock is still held, so a later request doesn't alter it. The
// other getters that lock work the same way.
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

FakeGraph::ojson FakeGraph::child_folders() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return child_folders_;
}

void FakeGraph::set_me(ojson me)
{
    std::lock_guard<std::mutex> lock(mu_);
    me_ = std::move(me);
}

void FakeGraph::set_send_refused(bool refused)
{
    std::lock_guard<std::mutex> lock(mu_);
    send_refused_ = refused;
}

FakeGraph::ojson FakeGraph::top_folders() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return top_folders_;
}

void FakeGraph::set_top_folders(ojson folders)
{
    std::lock_guard<std::mutex> lock(mu_);
    top_folders_ = std::move(folders);
}

// Stays in force for every matching request, and a second call for the same method and route
// replaces the first. The route is the decoded form that graph_route() gives, or "/me" with GET
// for the profile.
void FakeGraph::always(const std::string& method, const std::string& route, FakeResponse response)
{
    std::lock_guard<std::mutex> lock(mu_);
    always_[{method, route}] = std::move(response);
}

// Each queued answer serves one request, in the order added, and goes before an always() answer
// for the same route. With one 503 queued for POST /sendMail, the first send gets the 503 and the
// second is simulated.
void FakeGraph::queue(const std::string& method, const std::string& route, FakeResponse response)
{
    std::lock_guard<std::mutex> lock(mu_);
    queued_[{method, route}].push_back(std::move(response));
}

// Counts requests however they were answered, including refused ones and those served from queue()
// or always(), since it filters the server's own record.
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

void FakeGraph::set_draft(const std::string& id, ojson draft)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The id in the object must equal its key: requests find a draft by the key, while a GET
    // returns the object.
    draft["id"] = id;
    drafts_[id] = std::move(draft);
}

std::map<std::string, std::string> FakeGraph::moved() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return moved_;
}

FakeResponse FakeGraph::answer(const RecordedRequest& request)
{
    // /me has no mailbox in its path, so it is handled before the mailbox checks. Here an always()
    // answer goes before the stored profile.
    auto segments = segments_of(request.raw_path);
    if (segments.size() == 2 && segments[0] == "v1.0" && segments[1] == "me") {
        if (request.header("Authorization").rfind("Bearer ", 0) != 0)
            return graph_error(401, "InvalidAuthenticationToken", "Access token is empty.");
        if (request.method != "GET") return graph_error(405, "ErrorInvalidRequest", "Unsupported method");
        std::lock_guard<std::mutex> lock(mu_);
        if (auto a = always_.find({"GET", "/me"}); a != always_.end()) return a->second;
        return FakeResponse(200, me_.dump());
    }
    if (segments.size() < 3 || segments[0] != "v1.0" || segments[1] != "users")
        return graph_error(400, "BadRequest", "Unsupported path");
    // Checked before the token, so a wrong mailbox gives 404 even without one.
    if (segments[2] != mailbox_) return graph_error(404, "ErrorInvalidUser", "The requested user is invalid.");
    // Only the scheme at the start of the header is tested; whatever token follows is accepted.
    if (request.header("Authorization").rfind("Bearer ", 0) != 0)
        return graph_error(401, "InvalidAuthenticationToken", "Access token is empty.");

    std::vector<std::string> rest(segments.begin() + 3, segments.end());
    std::string route;
    for (const auto& s : rest) route += "/" + s;

    // Held until the answer is complete, so each request sees and changes the mailbox as one step.
    // A std::mutex can't be taken twice by one thread, so nothing called from here may lock mu_
    // again.
    std::lock_guard<std::mutex> lock(mu_);
    // A used-up queue stays in the map, hence the test for empty. A queued or fixed answer returns
    // before simulate(), so it leaves the mailbox unchanged: a queued 202 for /sendMail adds
    // nothing to sent_.
    if (auto q = queued_.find({request.method, route}); q != queued_.end() && !q->second.empty()) {
        FakeResponse r = q->second.front();
        q->second.pop_front();
        return r;
    }
    if (auto a = always_.find({request.method, route}); a != always_.end()) return a->second;
    return simulate(request.method, rest, request);
}

// Handles folders at the top level of the mailbox. nullopt means that the request is not one of
// its own, and simulate() then goes on with its other routes; this is how
// mailFolders/drafts/messages gets through.
std::optional<FakeResponse> FakeGraph::simulate_top_folders(const std::string& method,
                                                            const std::vector<std::string>& s,
                                                            const RecordedRequest& request)
{
    if (s.empty() || s[0] != "mailFolders" || s.size() > 3) return std::nullopt;
    // The inbox is not kept in top_folders_, so both of its names are left to simulate().
    if (s.size() >= 2 && (s[1] == "inbox" || s[1] == INBOX_ID)) return std::nullopt;
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // The pointer leads into top_folders_ and is good only until a folder is added or removed.
    auto find = [&](const std::string& id) -> ojson* {
        for (auto& f : top_folders_)
            if (f.value("id", "") == id) return &f;
        return nullptr;
    };
    // Refuses an option outside the given list instead of ignoring it, so a client relying on
    // something not simulated gets a 400 rather than a misleading result.
    auto unsupported_query = [&](std::initializer_list<const char*> allowed) -> std::optional<FakeResponse> {
        for (const auto& [key, value] : request.query) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || key == a;
            if (!ok) return graph_error(400, "BadRequest", "Unsupported query option " + key);
        }
        return std::nullopt;
    };
    // Each entry must have exactly two strings, id and value, and the id must begin with "String
    // {", the form of a named string property.
    auto properties_ok = [](const ojson& list) {
        if (!list.is_array()) return false;
        for (const auto& p : list)
            if (!p.is_object() || p.size() != 2 || !p.contains("id") || !p["id"].is_string() || !p.contains("value") ||
                !p["value"].is_string() || p["id"].get<std::string>().rfind("String {", 0) != 0)
                return false;
        return true;
    };

    if (s.size() == 1 && method == "GET") {
        if (auto bad = unsupported_query({"includeHiddenFolders", "$filter"})) return bad;
        const bool hidden = request.query_value("includeHiddenFolders") == "true";
        std::optional<std::string> name;
        if (std::string f = request.query_value("$filter"); !f.empty()) {
            const std::string head = "displayName eq '";
            // The length test refuses the head alone, whose last quote would otherwise pass for
            // the closing one.
            if (f.rfind(head, 0) != 0 || f.size() <= head.size() || f.back() != '\'')
                return graph_error(400, "BadRequest", "Unsupported filter " + f);
            // For "displayName eq 'Work'" the head takes 16 of 21 characters, so 21 - 16 - 1 = 4
            // are kept: "Work".
            name = f.substr(head.size(), f.size() - head.size() - 1);
        }
        ojson value = ojson::array();
        for (const auto& f : top_folders_) {
            // Hidden folders are listed only when includeHiddenFolders is exactly "true", even if
            // the filter names one.
            if (f.value("isHidden", false) && !hidden) continue;
            if (name && lower(f.value("displayName", "")) != lower(*name)) continue;
            ojson shown = f;
            // Extended properties show up only in a GET of a single folder with $expand; here they
            // are dropped from the copy, not from the stored folder.
            shown.erase("singleValueExtendedProperties");
            value.push_back(shown);
        }
        return FakeResponse(200, ojson{{"value", value}}.dump());
    }
    if (s.size() == 1 && method == "POST") {
        auto body = json_body(request);
        if (!body || !body->contains("displayName") || !(*body)["displayName"].is_string())
            return graph_error(400, "ErrorInvalidRequest", "The folder needs a displayName.");
        for (const auto& [key, value] : body->items())
            if (key != "displayName" && key != "isHidden" && key != "singleValueExtendedProperties")
                return graph_error(400, "BadRequest", "Unsupported folder property " + key);
        if (body->contains("isHidden") && !(*body)["isHidden"].is_boolean())
            return graph_error(400, "BadRequest", "isHidden must be a boolean");
        if (body->contains("singleValueExtendedProperties") && !properties_ok((*body)["singleValueExtendedProperties"]))
            return graph_error(400, "ErrorInvalidProperty", "Bad extended property");
        const std::string name = (*body)["displayName"].get<std::string>();
        // Names differing only in case count as the same, and hidden folders count too, so a
        // create can fail with 409 for a folder that a plain list doesn't show.
        for (const auto& f : top_folders_)
            if (lower(f.value("displayName", "")) == lower(name))
                return graph_error(409, "ErrorFolderExists", "A folder with the specified name already exists.");
        // The counter only goes up, so the id of a deleted folder is not given out again.
        ojson folder = {{"id", "top-folder-" + std::to_string(++top_folders_created_)},
                        {"displayName", name},
                        {"isHidden", body->value("isHidden", false)},
                        {"singleValueExtendedProperties", body->value("singleValueExtendedProperties", ojson::array())}};
        top_folders_.push_back(folder);
        // The stored copy was added just before and keeps its properties; only the reply loses
        // them.
        folder.erase("singleValueExtendedProperties");
        return FakeResponse(201, folder.dump());
    }
    if (s.size() < 2) return std::nullopt;
    ojson* folder = find(s[1]);
    if (s.size() == 2 && method == "GET") {
        if (auto bad = unsupported_query({"$expand"})) return bad;
        if (!folder) return not_found();
        ojson shown = *folder;
        // A folder set up without this member gets a null here, which the loop below passes over
        // without a step.
        const ojson props = shown["singleValueExtendedProperties"];
        shown.erase("singleValueExtendedProperties");
        if (std::string e = request.query_value("$expand"); !e.empty()) {
            const std::string head = "singleValueExtendedProperties($filter=id eq '";
            // The expression must end in a quote and a bracket that are not part of the head. The
            // length test refuses the head followed by a lone bracket, for which the length in the
            // next step would drop below zero.
            if (e.rfind(head, 0) != 0 || e.size() < head.size() + 2 || e.substr(e.size() - 2) != "')")
                return graph_error(400, "BadRequest", "Unsupported expansion " + e);
            const std::string wanted = lower(e.substr(head.size(), e.size() - head.size() - 2));
            // Ids are compared without regard to case. Only the wanted property is returned, and
            // with no match the member is left out.
            for (const auto& p : props)
                if (lower(p["id"].get<std::string>()) == wanted) shown["singleValueExtendedProperties"] = ojson::array({p});
        }
        return FakeResponse(200, shown.dump());
    }
    if (s.size() == 2 && method == "PATCH") {
        if (!folder) return not_found();
        auto body = json_body(request);
        // The extended properties are the one thing that can be changed here; a body with another
        // member is refused as a whole.
        if (!body || body->size() != 1 || !body->contains("singleValueExtendedProperties") ||
            !properties_ok((*body)["singleValueExtendedProperties"]))
            return graph_error(400, "BadRequest", "Unsupported folder change");
        // Merges by id: a known id gets the new value and keeps its old spelling, a new id is
        // appended, and properties not named in the body stay. If the folder had none, this is
        // null and push_back turns it into an array.
        ojson& kept = (*folder)["singleValueExtendedProperties"];
        for (const auto& p : (*body)["singleValueExtendedProperties"]) {
            bool replaced = false;
            for (auto& k : kept)
                if (lower(k["id"].get<std::string>()) == lower(p["id"].get<std::string>())) {
                    k["value"] = p["value"];
                    replaced = true;
                }
            if (!replaced) kept.push_back(p);
        }
        ojson shown = *folder;
        shown.erase("singleValueExtendedProperties");
        return FakeResponse(200, shown.dump());
    }
    if (s.size() == 3 && s[2] == "permanentDelete" && method == "POST") {
        if (!folder) return not_found();
        // Finds the index by address, since erase needs a position. The pointer is of no use
        // afterwards, so the loop ends at once.
        for (size_t i = 0; i < top_folders_.size(); ++i)
            if (&top_folders_[i] == folder) {
                top_folders_.erase(i);
                break;
            }
        return FakeResponse(204);
    }
    return std::nullopt;
}

// Works through the routes in order and changes the mailbox as it goes. A request that no branch
// answers falls through to the 400 at the end.
FakeResponse FakeGraph::simulate(const std::string& method, const std::vector<std::string>& s,
                                 const RecordedRequest& request)
{
    if (auto top = simulate_top_folders(method, s, request)) return *top;

    // Entries that are not objects are skipped, because value() throws on them; a test may thus
    // put malformed messages into the inbox.
    auto find_in_inbox = [this](const std::string& id) -> ojson* {
        for (auto& m : inbox_)
            if (m.is_object() && m.value("id", "") == id) return &m;
        return nullptr;
    };
    // A moved message is no longer in the inbox but stays reachable under its id through
    // elsewhere_.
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
        // Without $top at most 10 messages are returned, in the order of inbox_. Text that is not
        // a number reads as 0 and gives an empty page.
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
        if (method == "GET") {
            long top = 10;
            long skip = 0;
            if (auto t = request.query_value("$top"); !t.empty()) top = std::strtol(t.c_str(), nullptr, 10);
            if (auto k = request.query_value("$skip"); !k.empty()) skip = std::strtol(k.c_str(), nullptr, 10);
            // A $top that is not a number reads as 0 and is refused here, while such a $skip
            // counts as 0.
            if (top < 1 || skip < 0) return graph_error(400, "BadRequest", "Invalid paging");
            ojson page = ojson::array();
            const long total = static_cast<long>(child_folders_.size());
            for (long i = skip; i < total && i < skip + top; ++i) page.push_back(child_folders_[static_cast<size_t>(i)]);
            ojson answer = {{"value", page}};
            // A link is given only while folders remain. With 25 folders and $top=10, skip 10
            // returns 10 to 19 and links to skip 20; skip 20 returns 20 to 24, and as 30 is not
            // below 25 there is no link. The path is reused in its raw form, so its escapes
            // survive the round trip.
            if (skip + top < total)
                answer["@odata.nextLink"] = server_.base_url() + request.raw_path + "?$top=" + std::to_string(top) +
                                            "&$skip=" + std::to_string(skip + top);
            return FakeResponse(200, answer.dump());
        }
        if (method == "POST") {
            auto body = json_body(request);
            if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
            const std::string name = body->value("displayName", "");
            // Blanks at both ends and case don't count when names are compared, so " Invoices"
            // collides with "invoices". The new folder still keeps its name as sent.
            auto folded = [](std::string t) {
                while (!t.empty() && t.back() == ' ') t.pop_back();
                while (!t.empty() && t.front() == ' ') t.erase(t.begin());
                for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return t;
            };
            for (const auto& f : child_folders_)
                if (folded(f.value("displayName", "")) == folded(name))
                    return graph_error(409, "ErrorFolderExists", "A folder with the specified name already exists.");
            ojson folder = {{"id", "folder-" + std::to_string(++folders_created_)},
                            {"displayName", body->value("displayName", "")}};
            child_folders_.push_back(folder);
            return FakeResponse(201, folder.dump());
        }
    }
    if (s.size() == 1 && s[0] == "sendMail" && method == "POST") {
        auto body = json_body(request);
        if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
        // Returns before the message is recorded, so sent_mail() holds accepted messages only.
        if (send_refused_)
            return graph_error(403, "ErrorSendAsDenied",
                               "The user account which was used to submit this request does not have the right to "
                               "send mail on behalf of the specified sending account.");
        sent_.push_back(*body);
        return FakeResponse(202);
    }
    // Drafts looked up by extended property, in the one filter form Graph documents for it.
    if (s.size() == 3 && s[0] == "mailFolders" && s[1] == "drafts" && s[2] == "messages" && method == "GET") {
        const std::string filter = request.query_value("$filter");
        const std::string head = "singleValueExtendedProperties/any(ep:ep/id eq '";
        const std::string middle = "' and ep/value eq '";
        const std::size_t mid = filter.find(middle);
        // The head, the middle part and the closing quote and bracket must all be there; another
        // filter is refused, not treated as matching nothing.
        if (!filter.starts_with(head) || mid == std::string::npos || !filter.ends_with("')"))
            return graph_error(400, "BadRequest", "Unsupported filter " + filter);
        const std::string id = filter.substr(head.size(), mid - head.size());
        // The value runs from the end of the middle part to the last two characters. With value
        // 'B' one character remains after taking away mid, the middle part and those 2.
        const std::string value = filter.substr(mid + middle.size(), filter.size() - 2 - mid - middle.size());
        ojson page = ojson::array();
        for (const auto& [draft_id, draft] : drafts_) {
            // The draft is const here, and reading a missing member of a const object is not
            // allowed, so its presence is tested first.
            const ojson& props = draft.contains("singleValueExtendedProperties") ? draft["singleValueExtendedProperties"]
                                                                                  : ojson::array();
            // Both id and value must match exactly, including case. The reply carries just the
            // draft's id, and a client needs a second GET for the rest.
            for (const auto& p : props)
                if (p.value("id", "") == id && p.value("value", "") == value) page.push_back(ojson{{"id", draft_id}});
        }
        return FakeResponse(200, ojson{{"value", page}}.dump());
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
            // Attachments have to be file attachments with their content as a string; one bad
            // entry refuses the whole draft, before an id is used up.
            for (const auto& a : atts)
                if (!a.is_object() || a.value("@odata.type", "") != "#microsoft.graph.fileAttachment" ||
                    !a.contains("contentBytes") || !a["contentBytes"].is_string())
                    return graph_error(400, "ErrorInvalidRequest", "Invalid attachment");
        }
        const std::string id = "draft-" + std::to_string(++drafts_created_);
        ojson draft = *body;
        // Set after copying the body, so they win over members of the same name sent by the
        // client.
        draft["id"] = id;
        draft["isDraft"] = true;
        drafts_[id] = draft;
        return FakeResponse(201, draft.dump());
    }
    // Goes before the general messages branch, so a draft's id wins over an equal one in the
    // inbox. Once sent, the id is no longer in drafts_ and the request ends in the 404 below,
    // unless a message has that id.
    if (s.size() >= 2 && s[0] == "messages" && drafts_.count(s[1])) {
        const std::string id = s[1];
        if (s.size() == 3 && s[2] == "send" && method == "POST") {
            // Copied before the erase, which destroys the stored draft. The two draft members are
            // removed so that the record looks like a message passed to sendMail.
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
            // Replaces top-level members whole: a nested object in the body takes the place of the
            // old one and is not merged into it. The pointer leads to the stored message, so the
            // change lasts.
            for (auto& [key, value] : body->items()) (*message)[key] = value;
            return FakeResponse(200, message->dump());
        }
        if (s.size() == 3 && s[2] == "forward" && method == "POST") {
            auto body = json_body(request);
            if (!body) return graph_error(400, "RequestBodyRead", "Invalid body");
            // Records the request only; the message itself stays where it is.
            forwards_.push_back(ojson{{"message_id", id}, {"body", *body}});
            return FakeResponse(202);
        }
        if (s.size() == 3 && s[2] == "move" && method == "POST") {
            auto body = json_body(request);
            // Looking up a missing member adds a null, which is not a string, so a body without
            // destinationId gets the 400 as well.
            if (!body || !(*body)["destinationId"].is_string())
                return graph_error(400, "ErrorInvalidIdMalformed", "Id is malformed.");
            // Taken before the erase, after which the pointer into the inbox no longer leads to
            // this message.
            ojson copy = *message;
            // A message that was moved before is not in the inbox, so nothing is removed and only
            // its destination changes.
            for (size_t i = 0; i < inbox_.size(); ++i) {
                if (inbox_[i].is_object() && inbox_[i].value("id", "") == id) {
                    inbox_.erase(i);
                    break;
                }
            }
            // Keeps the last destination only, and doesn't check that such a folder exists. The
            // message keeps its id after the move.
            moved_[id] = (*body)["destinationId"].get<std::string>();
            elsewhere_[id] = copy;
            return FakeResponse(201, copy.dump());
        }
        if (s.size() == 3 && s[2] == "attachments" && method == "GET") {
            // A message without attachments set up gives an empty list; an unknown message has
            // already had its 404.
            auto it = attachments_.find(id);
            return FakeResponse(200, ojson{{"value", it == attachments_.end() ? ojson::array() : it->second}}.dump());
        }
    }
    return graph_error(400, "BadRequest", "Unsupported request " + method + " " + request.raw_path);
}

}  // namespace sortwell::testing
