/*
 * Serves the sandbox over HTTP: a catch-all handler splits the raw path and sends it either to the
 * control routes or through a parsed Route. Sandbox::handle() counts the request, lets a matching
 * fault delay or answer it, and otherwise calls serve(), which checks the bearer token for Graph
 * routes and turns store and identity results into answers. Refusals travel as ApiError and become
 * error bodies in handle() or control(). One mutex guards the store, identity, counters and
 * faults. SandboxServer adds the listening socket and an optional serving thread; bind() must
 * succeed before run().
 */
#include "sandbox_routes.h"

#include <chrono>
#include <memory>

#include <httplib.h>

#include "core/clock.h"
#include "core/text.h"
#include "net/http_client.h"
#include "sandbox_util.h"

namespace sortwell::sandbox {

// What a request addresses, parsed from its raw path so that escaped "/" inside ids survive.
struct Route {
    // The order matters: graph() treats everything up to send_mail as a Graph route, and serve()
    // asks for a bearer token on that basis. A new Graph kind has to go before send_mail, or it
    // would be served without a token check.
    enum Kind {
        me,
        user,
        list_folders,
        create_folder,
        get_folder,
        patch_folder,
        delete_folder,
        list_children,
        create_child,
        list_messages,
        get_message,
        patch_message,
        forward,
        move,
        attachments,
        create_draft,
        send_draft,
        send_mail,
        device_code,
        token,
        device_login,
        graph_unknown,
        graph_bad_method,
        not_found,
    };
    Kind kind = not_found;
    std::string name;  // "{METHOD} {path template}", the request counter's key
    std::string mailbox;
    std::string folder;
    std::string id;
    std::string tenant;
    std::string unknown_segment;

    bool graph() const { return kind <= send_mail || kind == graph_unknown || kind == graph_bad_method; }
};

namespace {

// 64 MiB. The server refuses a larger body with 413, which the error handler in install() then
// words.
constexpr std::size_t MAX_PAYLOAD_BYTES = 64 * 1024 * 1024;
constexpr std::size_t RECENT_REQUESTS = 1000;
constexpr int MAX_TOP = 1000;
// Ten minutes, 600,000 ms; control() refuses a fault with a longer delay.
constexpr int MAX_DELAY_MS = 10 * 60 * 1000;
// A poll makes a few hundred requests back to back; all of them ride one connection.
constexpr std::size_t KEEP_ALIVE_REQUESTS = 10000;
// Long enough for the gaps inside a poll (milliseconds of the client's own work), short because
// an idle kept-alive connection holds a worker thread, and a stop, up for this long.
constexpr time_t KEEP_ALIVE_SECONDS = 1;

// Raw path segments, each percent-decoded; empty segments (doubled or trailing "/") dropped.
std::vector<std::string> split_path(std::string_view raw)
{
    // "/v1.0//me/" gives "v1.0" and "me". The text is cut first and decoded afterwards, so "a%2Fb"
    // stays one segment, "a/b". The loop ends because the last piece takes slash as raw.size(),
    // which moves pos one past it.
    std::vector<std::string> segs;
    std::size_t pos = 0;
    while (pos <= raw.size()) {
        std::size_t slash = raw.find('/', pos);
        if (slash == std::string_view::npos) slash = raw.size();
        if (slash > pos) segs.push_back(percent_decode(raw.substr(pos, slash - pos), false));
        pos = slash + 1;
    }
    return segs;
}

// Links are built from the Host header so that they lead back by the address the client used.
// Without one, the fallback names the loopback address and no port.
std::string base_url(const httplib::Request& req)
{
    std::string host = req.get_header_value("Host");
    return "http://" + (host.empty() ? std::string("127.0.0.1") : host);
}

// Every answer goes out uncompressed: cpp-httplib compresses a plain body of a textual type for
// any client that accepts gzip or br, and on the loopback that costs both ends far more CPU than
// it saves. It sends a fixed-length content provider's bytes as they are.
void set_body(httplib::Response& res, std::string text, const std::string& type)
{
    if (text.empty()) {
        res.set_content(text, type);
        return;
    }
    // The provider runs after the handler has returned, so the text has to outlive this call. The
    // lambda shares ownership of it, which also keeps the lambda copyable, as std::function
    // requires.
    auto data = std::make_shared<const std::string>(std::move(text));
    res.set_content_provider(data->size(), type, [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= data->size()) return false;
        return sink.write(data->data() + offset, std::min(length, data->size() - offset));
    });
}

void send_json(httplib::Response& res, int status, const ojson& body)
{
    res.status = status;
    set_body(res, body.dump(), "application/json");
}

// Graph's error body.
void graph_error(httplib::Response& res, int status, const std::string& code, const std::string& message)
{
    ojson inner = ojson{{"date", iso_utc(static_cast<std::int64_t>(current_clock().unix_seconds()))},
                        {"request-id", new_guid()},
                        {"client-request-id", new_guid()}};
    send_json(res, status, ojson{{"error", ojson{{"code", code}, {"message", message}, {"innerError", inner}}}});
}

// Control routes answer a flat {"error": text}, unlike the nested object that Graph routes give.
void control_error(httplib::Response& res, int status, const std::string& why)
{
    send_json(res, status, ojson{{"error", why}});
}

// The Graph error code a bare injected status stands for.
std::string code_for_status(int status)
{
    // Statuses not listed fall back by class: 502 gives ErrorInternalServerError and 418 gives
    // BadRequest. The server's error handler uses this table too.
    switch (status) {
    case 400: return "BadRequest";
    case 401: return "InvalidAuthenticationToken";
    case 403: return "ErrorAccessDenied";
    case 404: return "ErrorItemNotFound";
    case 409: return "ErrorFolderExists";
    case 412: return "ErrorIrresolvableConflict";
    case 429: return "ApplicationThrottled";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    default: return status >= 500 ? "ErrorInternalServerError" : "BadRequest";
    }
}

// The JSON body of a Graph request; null when empty.
ojson json_body(const httplib::Request& req)
{
    // A body of nothing but white space counts as empty. The store functions are handed the null
    // and decide whether they can do without a body.
    if (trim_view(req.body).empty()) return nullptr;
    ojson body = parse_json_or_discarded<ojson>(req.body);
    if (body.is_discarded())
        throw ApiError(400, "BadRequest",
                       "Unable to read JSON request payload. Please ensure Content-Type header is set and payload is of "
                       "valid JSON format.");
    return body;
}

// The defaults apply when the request leaves an option out: the first ten items. select_text keeps
// $select as it was sent, so that add_next_link() can repeat it.
struct Query {
    int top = 10;
    int skip = 0;
    std::vector<std::string> select;
    std::string select_text;
    std::string filter;           // folder listings: $filter as given
    bool include_hidden = false;  // folder listings: includeHiddenFolders=true
};

// `messages` tells a message read from a folder listing: $select is accepted only for the former,
// includeHiddenFolders is read only for the latter. Other names without a leading "$" are ignored,
// while an unsupported "$" option is refused with 400.
Query read_query(const httplib::Request& req, bool messages)
{
    Query q;
    for (const auto& [key, value] : req.params) {
        if (key == "includeHiddenFolders" && !messages) {
            if (value != "true" && value != "false")
                throw ApiError(400, "BadRequest", "Invalid value '" + value + "' for includeHiddenFolders.");
            q.include_hidden = value == "true";
            continue;
        }
        if (key.empty() || key[0] != '$') continue;
        // Parses the current value as a whole number within [lo, hi], both ends allowed. For $top
        // that accepts 1 and 1000 and refuses 0, 1001 and text.
        auto whole = [&](int lo, int hi) {
            auto n = parse_int_text(value);
            if (!n || *n < lo || *n > hi)
                throw ApiError(400, "BadRequest", "Invalid value '" + value + "' for the query option '" + key + "'.");
            return static_cast<int>(*n);
        };
        if (key == "$top") {
            q.top = whole(1, MAX_TOP);
        } else if (key == "$skip") {
            // The upper limit keeps q.skip + q.top inside an int: at most 1,000,001,000, which
            // later sums rely on.
            q.skip = whole(0, 1'000'000'000);
        } else if (key == "$filter") {
            q.filter = value;
        } else if (key == "$select" && messages) {
            q.select_text = value;
            std::size_t pos = 0;
            // Blank names are skipped, so "subject,,id" selects two properties. A single unknown
            // name refuses the whole request.
            while (pos <= value.size()) {
                std::size_t comma = value.find(',', pos);
                if (comma == std::string::npos) comma = value.size();
                std::string name = trim(value.substr(pos, comma - pos));
                if (!name.empty()) {
                    if (!Store::is_message_property(name))
                        throw ApiError(400, "RequestBroker--ParseUri",
                                       "Could not find a property named '" + name + "' on type 'microsoft.graph.message'.");
                    q.select.push_back(name);
                }
                pos = comma + 1;
            }
        } else {
            // Answering as if the option were applied would mislead the client.
            throw ApiError(400, "BadRequest", "The sandbox does not support the query option '" + key + "'.");
        }
    }
    return q;
}

// Points at the page after this one: $top=10 and $skip=20 give $skip=30. The path is copied
// undecoded from the request, so escaped ids stay escaped. Options that shape the listing are
// repeated, or the next page would come from a different list.
void add_next_link(ojson& answer, const httplib::Request& req, const Query& q)
{
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string link = base_url(req) + path + "?$top=" + std::to_string(q.top) + "&$skip=" + std::to_string(q.skip + q.top);
    if (!q.select_text.empty()) link += "&$select=" + q.select_text;
    if (q.include_hidden) link += "&includeHiddenFolders=true";
    // The filter was decoded on the way in and contains spaces and quotes, so it is encoded again
    // here.
    if (!q.filter.empty()) link += "&$filter=" + net::url_encode_component(q.filter);
    answer["@odata.nextLink"] = link;
}

// The one folder filter the sandbox understands: displayName eq 'text' ('' stands for ').
FolderQuery folder_query(const Query& q)
{
    FolderQuery fq;
    fq.include_hidden = q.include_hidden;
    if (q.filter.empty()) return fq;
    constexpr std::string_view head = "displayName eq '";
    const std::string& f = q.filter;
    // The length test asks for one character beyond the head, so that the closing quote cannot be
    // the head's own opening quote. A filter that stops right after "displayName eq '" is refused.
    if (f.size() < head.size() + 1 || f.compare(0, head.size(), head) != 0 || f.back() != '\'')
        throw ApiError(400, "BadRequest", "The sandbox does not support the filter '" + f + "'.");
    std::string name;
    const std::string_view quoted = std::string_view(f).substr(head.size(), f.size() - head.size() - 1);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        // A quote inside the text must be doubled: 'O''Brien' gives O'Brien, and a single one is
        // refused. The ++i skips the first of the pair and the line below appends the second.
        if (quoted[i] == '\'') {
            if (i + 1 >= quoted.size() || quoted[i + 1] != '\'')
                throw ApiError(400, "BadRequest", "Invalid filter clause: unterminated text in '" + f + "'.");
            ++i;
        }
        name += quoted[i];
    }
    fq.display_name = name;
    return fq;
}

// The one message filter the sandbox understands, a look-up by extended property:
// singleValueExtendedProperties/any(ep:ep/id eq '{id}' and ep/value eq '{value}').
std::optional<std::pair<std::string, std::string>> message_filter(const Query& q)
{
    if (q.filter.empty()) return std::nullopt;
    const std::string& f = q.filter;
    auto unsupported = [&] { return ApiError(400, "BadRequest", "The sandbox does not support the filter '" + f + "'."); };
    std::string_view rest = f;
    // Skips leading spaces, then consumes `word` from the front of `rest` if it is there, ignoring
    // case. On a mismatch the word is not consumed and the caller gives up.
    auto take = [&](std::string_view word) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.size() < word.size() || !iequals(std::string(rest.substr(0, word.size())), std::string(word))) return false;
        rest.remove_prefix(word.size());
        return true;
    };
    // A quoted literal; '' stands for '.
    auto literal = [&](std::string& out) {
        // Appends to `out` up to the closing quote and leaves `rest` just behind it: from 'it''s'
        // and, `out` becomes it's and " and" remains. A literal that never closes gives false,
        // which ends as the unsupported-filter error.
        if (!take("'")) return false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '\'') {
                out += rest[i];
                continue;
            }
            if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                out += '\'';
                ++i;
                continue;
            }
            rest.remove_prefix(i + 1);
            return true;
        }
        return false;
    };
    std::string id, value;
    // The parts are taken strictly in this order. Extra spaces are allowed before a part, but a
    // part with a space of its own, such as "ep/id eq", must have exactly that one.
    if (!take("singleValueExtendedProperties/any(ep:") || !take("ep/id eq") || !literal(id) || !take("and") ||
        !take("ep/value eq") || !literal(value) || !take(")"))
        throw unsupported();
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Text after the closing bracket means a longer filter; applying just its first half would
    // return the wrong messages.
    if (!rest.empty()) throw unsupported();
    return std::make_pair(id, value);
}

// The extended property a folder read asks for:
// $expand=singleValueExtendedProperties($filter=id eq '{id}'); "" without $expand.
std::string expanded_property(const httplib::Request& req)
{
    std::string expand;
    for (const auto& [key, value] : req.params) {
        if (key == "$expand") expand = value;
        else if (!key.empty() && key[0] == '$')
            throw ApiError(400, "BadRequest", "The sandbox does not support the query option '" + key + "'.");
    }
    if (expand.empty()) return {};
    constexpr std::string_view head = "singleValueExtendedProperties($filter=id eq '";
    constexpr std::string_view tail = "')";
    // "<=" also refuses an empty id, and makes sure that head and tail do not overlap before the
    // text between them is cut out.
    if (expand.size() <= head.size() + tail.size() || expand.compare(0, head.size(), head) != 0
        || expand.compare(expand.size() - tail.size(), tail.size(), tail) != 0)
        throw ApiError(400, "BadRequest", "The sandbox does not support the expansion '" + expand + "'.");
    return expand.substr(head.size(), expand.size() - head.size() - tail.size());
}

// Never fails: a path that fits nothing still gets a kind and a name, so handle() can count it
// before serve() refuses it. `me` is the signed-in user's address, which stands in for the mailbox
// under /v1.0/me.
Route parse_route(const std::string& method, const std::vector<std::string>& segs, const std::string& me)
{
    using R = Route;
    R r;
    // False when there is no segment i, so the tests below need no length check of their own. It
    // ignores case, whereas "v1.0" and "devicelogin" are compared exactly.
    auto is = [&](std::size_t i, std::string_view word) { return i < segs.size() && iequals(segs[i], word); };
    if (segs.size() == 1 && segs[0] == "devicelogin" && method == "GET") {
        r.kind = R::device_login;
        r.name = "GET /devicelogin";
        return r;
    }
    if (segs.size() == 4 && is(1, "oauth2") && is(2, "v2.0") && (is(3, "devicecode") || is(3, "token"))) {
        r.tenant = segs[0];
        bool dc = is(3, "devicecode");
        r.name = method + " /{tenant}/oauth2/v2.0/" + (dc ? "devicecode" : "token");
        // A wrong method here becomes not_found and a 404; the 405 answer is kept for Graph paths.
        r.kind = method != "POST" ? R::not_found : dc ? R::device_code : R::token;
        return r;
    }
    if (segs.empty() || segs[0] != "v1.0") {
        r.name = method + " (unknown)";
        return r;
    }

    // Graph: "/me/..." is the signed-in user's own mailbox.
    std::string prefix;
    // t is the index of the first segment after the mailbox, and n is how many follow from there.
    // For /v1.0/users/a@b/messages/X/move, t is 3 and n is 3: segs[3] is "messages", segs[4] the
    // id and segs[5] the action.
    std::size_t t = 0;
    if (is(1, "me")) {
        r.mailbox = me;
        prefix = "/v1.0/me";
        t = 2;
    } else if (is(1, "users") && segs.size() >= 3) {
        r.mailbox = segs[2];
        prefix = "/v1.0/users/{mailbox}";
        t = 3;
    } else {
        r.kind = R::graph_unknown;
        r.unknown_segment = segs.size() > 1 ? segs[1] : "v1.0";
        r.name = method + " (unknown)";
        return r;
    }
    std::size_t n = segs.size() - t;
    // One known path and the kind it has for each method. `none` in a slot means that the path
    // exists but not for that method.
    struct Shape {
        R::Kind get, post, patch;
        std::string tmpl;
    };
    std::optional<Shape> shape;
    const R::Kind none = R::graph_bad_method;
    if (n == 0) {
        shape = Shape{is(1, "me") ? R::me : R::user, none, none, ""};
    } else if (is(t, "mailFolders")) {
        if (n >= 2) r.folder = segs[t + 1];
        if (n == 1) shape = Shape{R::list_folders, R::create_folder, none, "/mailFolders"};
        else if (n == 2) shape = Shape{R::get_folder, none, R::patch_folder, "/mailFolders/{folder}"};
        else if (n == 3 && is(t + 2, "permanentDelete"))
            shape = Shape{none, R::delete_folder, none, "/mailFolders/{folder}/permanentDelete"};
        else if (n == 3 && is(t + 2, "childFolders"))
            shape = Shape{R::list_children, R::create_child, none, "/mailFolders/{folder}/childFolders"};
        else if (n == 3 && is(t + 2, "messages")) shape = Shape{R::list_messages, none, none, "/mailFolders/{folder}/messages"};
    } else if (is(t, "messages") && n >= 2) {
        r.id = segs[t + 1];
        if (n == 2) shape = Shape{R::get_message, none, R::patch_message, "/messages/{id}"};
        else if (n == 3 && is(t + 2, "forward")) shape = Shape{none, R::forward, none, "/messages/{id}/forward"};
        else if (n == 3 && is(t + 2, "move")) shape = Shape{none, R::move, none, "/messages/{id}/move"};
        else if (n == 3 && is(t + 2, "attachments")) shape = Shape{R::attachments, none, none, "/messages/{id}/attachments"};
        else if (n == 3 && is(t + 2, "send")) shape = Shape{none, R::send_draft, none, "/messages/{id}/send"};
    } else if (is(t, "messages") && n == 1) {
        shape = Shape{none, R::create_draft, none, "/messages"};
    } else if (n == 1 && is(t, "sendMail")) {
        shape = Shape{none, R::send_mail, none, "/sendMail"};
    }
    // No shape means the path itself is unknown (400, naming the last segment), as opposed to a
    // known path with the wrong method (405).
    if (!shape) {
        r.kind = R::graph_unknown;
        r.unknown_segment = segs.back();
        r.name = method + " (unknown)";
        return r;
    }
    // Built from the template, not from the actual ids, so requests for different messages share
    // one counter.
    r.name = method + " " + prefix + shape->tmpl;
    // PUT and DELETE fall through to `none` for every shape; a folder is deleted by a POST to
    // permanentDelete.
    r.kind = method == "GET" ? shape->get : method == "POST" ? shape->post : method == "PATCH" ? shape->patch : none;
    // Without a signed-in address, GET /v1.0/me has nobody to describe and is answered as an
    // unknown resource.
    if (r.kind == R::me && me.empty()) r.kind = R::graph_unknown;
    return r;
}

}  // namespace

Sandbox::Sandbox(const ojson& seed, SandboxOptions options)
    : store_(seed), identity_([this] {
          // This reads store_ while identity_ is being built. Members are initialised in the order
          // of their declaration, so store_ has to stay declared before identity_. The tenant id
          // is added because Identity::issue() takes it from the user object.
          ojson user = store_.signed_in_user();
          user["tenant_id"] = store_.tenant_id();
          return user;
      }(), options.token_seconds, SignInBehaviour{store_.sign_in_pending_polls(), store_.sign_in_declined()})
{
}

void Sandbox::install(httplib::Server& server)
{
    // The handler keeps `this`, so the Sandbox must stay at its address and outlive the server's
    // use of it.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // Every path comes here; the raw target is parsed by hand (see Route).
    const std::string any = R"([\s\S]*)";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Patch(any, handler);
    server.Put(any, handler);
    server.Delete(any, handler);
    server.set_payload_max_length(MAX_PAYLOAD_BYTES);
    server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    // Headers and body go out in separate writes; without this each answer can wait for a
    // delayed acknowledgement, which would skew request timings.
    server.set_tcp_nodelay(true);
    // cpp-httplib calls this for its own refusals and also for error answers that handle() has
    // already filled in, hence the test before writing a body.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // A Content-Type means the answer was made on purpose (an error, an injected fault).
        if (res.has_header("Content-Type")) return;
        graph_error(res, res.status, code_for_status(res.status),
                    res.status == 413 ? "The request is too large." : "The request could not be served.");
    });
}

void Sandbox::shutdown()
{
    // Setting the flag under the lock means that a handler about to wait on an injected delay
    // cannot miss it. The flag is not reset, so later delays end at once.
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
}

// Takes mu_ itself. control() already holds it and therefore builds the same view in place instead
// of calling this.
ojson Sandbox::snapshot()
{
    std::lock_guard lock(mu_);
    ojson view = store_.snapshot();
    view["requests"] = requests_view();
    return view;
}

// The caller must hold mu_. "connections" is the size of clients_, which handle() feeds with each
// request's remote address and port.
ojson Sandbox::requests_view() const
{
    ojson by_route = ojson::object();
    for (const auto& [name, count] : by_route_) by_route[name] = count;
    ojson recent = ojson::array();
    for (const auto& r : recent_) recent.push_back(r);
    return ojson{{"total", total_}, {"connections", clients_.size()}, {"by_route", by_route}, {"recent", recent}};
}

void Sandbox::handle(const httplib::Request& req, httplib::Response& res)
{
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    const std::vector<std::string> segs = split_path(raw_path);
    // Control requests branch off before the lock and the counters: control() locks mu_ itself,
    // and a test's own calls do not show up in the figures or use up a fault.
    if (!segs.empty() && segs[0] == "sandbox") {
        control(segs, req, res);
        return;
    }
    std::string decoded_path;
    for (const auto& s : segs) decoded_path += "/" + s;

    // Held until the answer is built, so requests are served one at a time. It is a unique_lock
    // because the delay below has to release it.
    std::unique_lock lock(mu_);
    Route route = parse_route(req.method, segs, store_.signed_in_address());
    // Counting comes before the fault, so a request that is answered by a fault is counted like
    // any other.
    ++total_;
    ++by_route_[route.name];
    clients_.emplace(req.remote_addr, req.remote_port);
    // A copy, already charged to the fault's count before any waiting, so a request arriving
    // during the delay cannot take the same use again.
    std::optional<Fault> fault = take_fault(req.method, raw_path, decoded_path, req.body);
    // wait_for() releases mu_ while it waits, so other requests and the control routes carry on
    // during a delay. shutdown() cuts it short.
    if (fault && fault->delay_ms > 0)
        wake_.wait_for(lock, std::chrono::milliseconds(fault->delay_ms), [this] { return stopping_; });

    // A fault with only a delay has status 0 and falls to the normal branch: the request is served
    // after the wait.
    if (fault && fault->status) {
        res.status = fault->status;
        if (fault->body_given) {
            // The content type follows from whether the text parses as JSON. Without a body, a
            // status of 400 or more gets a Graph error and a lower one goes out empty.
            bool is_json = !parse_json_or_discarded<ojson>(fault->body).is_discarded();
            set_body(res, fault->body, is_json ? "application/json" : "text/plain");
        } else if (fault->status >= 400) {
            graph_error(res, fault->status, code_for_status(fault->status), "Fault injected by the sandbox.");
        }
        for (const auto& [k, v] : fault->headers) res.set_header(k, v);
    } else {
        try {
            serve(route, req, res);
        } catch (const ApiError& e) {
            graph_error(res, e.status, e.code, e.what());
        } catch (const std::exception& e) {
            graph_error(res, 500, "InternalServerError", e.what());
        }
    }
    // Recorded last, because only now is the final status known. The 1001st entry pushes out the
    // oldest.
    recent_.push_back(ojson{{"method", req.method}, {"route", route.name}, {"path", decoded_path}, {"status", res.status}});
    if (recent_.size() > RECENT_REQUESTS) recent_.pop_front();
}

// Runs with mu_ held by handle(). A refusal is thrown as ApiError; headers already set on `res`
// stay, because handle() writes the error into the same response.
void Sandbox::serve(const Route& route, const httplib::Request& req, httplib::Response& res)
{
    using R = Route;
    if (route.graph()) {
        // The token is judged before the route, so an unknown Graph path without a valid token
        // gets 401, not 400. The sign-in routes skip this, since a client has no token yet when it
        // calls them.
        switch (identity_.check(req.get_header_value("Authorization"))) {
        case Identity::Check::ok: break;
        case Identity::Check::missing:
            res.set_header("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
            throw ApiError(401, "InvalidAuthenticationToken", "Access token is empty.");
        case Identity::Check::expired:
            res.set_header("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
            throw ApiError(401, "InvalidAuthenticationToken", "Lifetime validation failed, the token is expired.");
        case Identity::Check::invalid:
            res.set_header("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
            throw ApiError(401, "InvalidAuthenticationToken", "Access token validation failure. Invalid audience.");
        }
    }
    switch (route.kind) {
    case R::me: send_json(res, 200, store_.signed_in_user()); return;
    case R::user: send_json(res, 200, store_.user(route.mailbox)); return;
    case R::list_folders:
    case R::list_children: {
        Query q = read_query(req, false);
        ojson all = store_.list_folders(route.mailbox, route.kind == R::list_children ? route.folder : "",
                                        folder_query(q))["value"];
        ojson value = ojson::array();
        // Folders come from the store as a full list and are cut into pages here. With 25 folders,
        // $top=10 and $skip=20, items 20 to 24 are sent and there is no next link, as 25 > 30 is
        // false; with $skip=10, 25 > 20 adds one.
        for (std::size_t i = static_cast<std::size_t>(q.skip); i < all.size() && i < static_cast<std::size_t>(q.skip + q.top); ++i)
            value.push_back(all[i]);
        ojson answer = ojson{{"value", value}};
        if (all.size() > static_cast<std::size_t>(q.skip + q.top)) add_next_link(answer, req, q);
        send_json(res, 200, answer);
        return;
    }
    case R::create_folder:
    case R::create_child:
        send_json(res, 201, store_.create_folder(route.mailbox, route.kind == R::create_child ? route.folder : "", json_body(req)));
        return;
    case R::get_folder: send_json(res, 200, store_.get_folder(route.mailbox, route.folder, expanded_property(req))); return;
    case R::patch_folder: send_json(res, 200, store_.patch_folder(route.mailbox, route.folder, json_body(req))); return;
    case R::delete_folder:
        store_.permanently_delete_folder(route.mailbox, route.folder);
        res.status = 204;
        return;
    case R::list_messages: {
        Query q = read_query(req, true);
        // Unlike the folder listing, the store cuts the page itself and reports through `more`
        // whether anything follows.
        MessagePage page =
            store_.list_messages(route.mailbox, route.folder, ListOptions{q.top, q.skip, q.select, message_filter(q)});
        ojson answer = ojson{{"value", page.value}};
        if (page.more) add_next_link(answer, req, q);
        send_json(res, 200, answer);
        return;
    }
    case R::get_message: send_json(res, 200, store_.get_message(route.mailbox, route.id, read_query(req, true).select)); return;
    case R::patch_message:
        // The If-Match value is passed on as it came, "" when the header is absent.
        send_json(res, 200, store_.patch_message(route.mailbox, route.id, json_body(req), req.get_header_value("If-Match")));
        return;
    case R::move: send_json(res, 201, store_.move_message(route.mailbox, route.id, json_body(req))); return;
    case R::forward:
        store_.forward(route.mailbox, route.id, json_body(req));
        res.status = 202;
        return;
    case R::send_mail:
        store_.send_mail(route.mailbox, json_body(req));
        res.status = 202;
        return;
    case R::create_draft: send_json(res, 201, store_.create_draft(route.mailbox, json_body(req))); return;
    case R::send_draft:
        store_.send_draft(route.mailbox, route.id);
        res.status = 202;
        return;
    case R::attachments: send_json(res, 200, store_.list_attachments(route.mailbox, route.id)); return;
    case R::device_code:
    case R::token: {
        Identity::Form form = parse_form(req.body);
        Identity::Answer a = route.kind == R::device_code ? identity_.device_code(route.tenant, form, base_url(req))
                                                          : identity_.token(route.tenant, form, base_url(req));
        res.set_header("Cache-Control", "no-store, no-cache");
        send_json(res, a.status, a.body);
        return;
    }
    case R::device_login:
        res.status = 200;
        set_body(res, "<!doctype html><title>Sandbox sign-in</title><p>The sandbox approves every sign-in code at "
                        "once. There is nothing to enter here; go back to the program.</p>",
                        "text/html; charset=utf-8");
        return;
    case R::graph_unknown:
        throw ApiError(400, "BadRequest", "Resource not found for the segment '" + route.unknown_segment + "'.");
    case R::graph_bad_method:
        // Drops the method from the route name, leaving the template: "PUT /v1.0/me/messages/{id}"
        // contributes "/v1.0/me/messages/{id}".
        throw ApiError(405, "ErrorInvalidRequest", "The OData request is not supported: " + req.method + " " + route.name.substr(route.name.find(' ') + 1) + ".");
    case R::not_found:
        send_json(res, 404, ojson{{"error", "not_found"}, {"error_description", "No such endpoint in the sandbox."}});
        return;
    }
}

// Finds the first fault, in the order they were added, that fits the request, and uses it up by
// one; at most one fault applies to a request. The caller must hold mu_.
std::optional<Sandbox::Fault> Sandbox::take_fault(const std::string& method, const std::string& raw_path,
                                                  const std::string& decoded_path, const std::string& body)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault& f = *it;
        // An empty criterion matches everything. The path may be matched in its raw or its decoded
        // form, so both "a%2Fb" and "a/b" find an escaped id.
        if (!f.method.empty() && !iequals(f.method, method)) continue;
        if (!f.path_contains.empty() && raw_path.find(f.path_contains) == std::string::npos
            && decoded_path.find(f.path_contains) == std::string::npos)
            continue;
        if (!f.body_contains.empty() && body.find(f.body_contains) == std::string::npos) continue;
        ++f.hits;
        // Copied first because erase() below destroys the element that f refers to.
        Fault hit = f;
        // A fault with times 3 answers three requests and is erased on the third, when remaining
        // reaches 0. An unlimited one is never counted down.
        if (!f.unlimited && --f.remaining <= 0) faults_.erase(it);
        return hit;
    }
    return std::nullopt;
}

// Values left at their defaults are omitted. "times" is what remains, so a fault made with 3 reads
// 2 after one hit. A listed 0 can only mean unlimited, because used-up faults are gone from the
// list.
ojson Sandbox::fault_view(const Fault& f)
{
    ojson match = ojson::object();
    if (!f.method.empty()) match["method"] = f.method;
    if (!f.path_contains.empty()) match["path_contains"] = f.path_contains;
    if (!f.body_contains.empty()) match["body_contains"] = f.body_contains;
    ojson v = ojson{{"id", f.id}, {"match", match}};
    if (f.status) v["status"] = f.status;
    if (f.body_given) v["body"] = f.body;
    if (f.delay_ms) v["delay_ms"] = f.delay_ms;
    v["times"] = f.unlimited ? 0 : f.remaining;
    v["hits"] = f.hits;
    return v;
}

void Sandbox::control(const std::vector<std::string>& segs, const httplib::Request& req, httplib::Response& res)
{
    // Held for the whole call, so a view or a reset cannot fall in the middle of a request, except
    // while that request waits out a delay.
    std::lock_guard lock(mu_);
    const std::string& m = req.method;
    const std::string what = segs.size() > 1 ? segs[1] : "";
    try {
        if (what == "mailboxes" && m == "GET" && segs.size() == 2) {
            ojson view = store_.snapshot();
            view["requests"] = requests_view();
            send_json(res, 200, view);
        } else if (what == "mailboxes" && m == "GET" && segs.size() == 3) {
            auto one = store_.snapshot_mailbox(segs[2]);
            if (!one) return control_error(res, 404, "no mailbox " + segs[2]);
            send_json(res, 200, *one);
        } else if (what == "requests" && segs.size() == 2 && m == "GET") {
            send_json(res, 200, requests_view());
        } else if (what == "requests" && segs.size() == 2 && m == "DELETE") {
            // Resets the request figures only; mail and faults stay as they are.
            total_ = 0;
            by_route_.clear();
            clients_.clear();
            recent_.clear();
            send_json(res, 200, requests_view());
        } else if (what == "messages" && segs.size() == 2 && m == "POST") {
            ojson body = parse_json_or_discarded<ojson>(req.body);
            if (body.is_discarded()) return control_error(res, 400, "body is not JSON");
            send_json(res, 201, store_.inject(body));
        } else if (what == "faults" && segs.size() == 2 && m == "GET") {
            ojson list = ojson::array();
            for (const auto& f : faults_) list.push_back(fault_view(f));
            send_json(res, 200, ojson{{"faults", list}});
        } else if (what == "faults" && segs.size() == 2 && m == "DELETE") {
            std::size_t n = faults_.size();
            faults_.clear();
            send_json(res, 200, ojson{{"cleared", n}});
        } else if (what == "faults" && segs.size() == 2 && m == "POST") {
            ojson body = parse_json_or_discarded<ojson>(req.body);
            // This one test also catches text that did not parse, as a discarded value is not an
            // object.
            if (!body.is_object()) return control_error(res, 400, "body is not a JSON object");
            Fault f;
            if (const ojson* match = member(body, "match")) {
                if (!match->is_object()) return control_error(res, 400, "\"match\" must be an object");
                f.method = str_member(*match, "method");
                f.path_contains = str_member(*match, "path_contains");
                f.body_contains = str_member(*match, "body_contains");
            }
            // Three outcomes: the fallback when the key is absent, the number when it is an
            // integer in range, and nullopt otherwise. A "times" of 1.5 or "3" is therefore
            // refused, not rounded or converted.
            auto whole = [&](const char* key, int lo, int hi, int fallback) -> std::optional<int> {
                const ojson* v = member(body, key);
                if (!v) return fallback;
                if (!v->is_number_integer() || v->get<std::int64_t>() < lo || v->get<std::int64_t>() > hi) return std::nullopt;
                return static_cast<int>(v->get<std::int64_t>());
            };
            auto status = whole("status", 100, 599, 0);
            auto times = whole("times", 0, 1'000'000, 1);
            auto delay = whole("delay_ms", 0, MAX_DELAY_MS, 0);
            if (!status) return control_error(res, 400, "\"status\" must be an HTTP status code");
            if (!times) return control_error(res, 400, "\"times\" must be a whole number, 0 for every request");
            if (!delay) return control_error(res, 400, "\"delay_ms\" must be between 0 and " + std::to_string(MAX_DELAY_MS));
            // Zero stands for "not given" in both, and a fault with neither would have no effect.
            if (!*status && !*delay) return control_error(res, 400, "a fault needs a \"status\" or a \"delay_ms\"");
            f.status = *status;
            f.delay_ms = *delay;
            f.unlimited = *times == 0;
            f.remaining = *times;
            if (const ojson* b = member(body, "body")) {
                f.body_given = true;
                // Text is sent as written; any other JSON value is serialised, so a test can give
                // the error body as an object.
                f.body = b->is_string() ? b->get<std::string>() : b->dump();
            }
            if (const ojson* h = member(body, "headers")) {
                if (!h->is_object()) return control_error(res, 400, "\"headers\" must be an object of texts");
                for (auto it = h->begin(); it != h->end(); ++it) {
                    if (!it.value().is_string()) return control_error(res, 400, "\"headers\" must be an object of texts");
                    f.headers.emplace_back(it.key(), it.value().get<std::string>());
                }
            }
            // Reached only after all the checks, so a refused request adds no half-built fault and
            // uses up no id.
            f.id = next_fault_id_++;
            faults_.push_back(f);
            send_json(res, 201, fault_view(f));
        } else {
            control_error(res, 404, "no such control route");
        }
    } catch (const ApiError& e) {
        control_error(res, e.status, e.what());
    } catch (const std::exception& e) {
        control_error(res, 500, e.what());
    }
}

// ---- server -------------------------------------------------------------------------------

SandboxServer::SandboxServer(const ojson& seed, SandboxOptions options)
    : sandbox_(seed, options), server_(std::make_unique<httplib::Server>())
{
    sandbox_.install(*server_);
}

// Stopping here joins the serving thread before the members it uses are destroyed; destroying a
// std::thread that is still joinable would end the process.
SandboxServer::~SandboxServer() { stop(); }

// Returns the port in use, or -1 on failure. Port 0 lets the system choose, and the chosen number
// is what base_url() reports.
int SandboxServer::bind(const std::string& host, int port)
{
    host_ = host;
    if (port == 0) port_ = server_->bind_to_any_port(host);
    else port_ = server_->bind_to_port(host, port) ? port : -1;
    if (port_ < 0) port_ = -1;
    return port_;
}

// Blocks until the server is stopped. It gives false at once if no port was bound.
bool SandboxServer::run() { return port_ > 0 && server_->listen_after_bind(); }

bool SandboxServer::start()
{
    if (bind("127.0.0.1", 0) < 0) return false;
    // Must be cleared before the thread starts; done later, it could overwrite the thread's own
    // `true` and leave the wait below without an end.
    serving_done_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Also reached when the loop ends at once, which is how the waiting start() learns that
        // serving has failed.
        serving_done_ = true;
    });
    // A stop() before the loop has begun would be missed and the join would hang.
    while (!server_->is_running() && !serving_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !serving_done_;
}

// The order matters: shutdown() first wakes handlers held in an injected delay, which the join
// could otherwise wait on for minutes. A second call does no harm, since the thread is no longer
// joinable; the destructor relies on that. It must not be called from the serving thread, which
// cannot join itself.
void SandboxServer::stop()
{
    sandbox_.shutdown();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string SandboxServer::base_url() const
{
    bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

}  // namespace sortwell::sandbox
