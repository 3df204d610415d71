/*
 * Carries a Graph call from its address to usable JSON. mailbox_root supplies the start of the
 * URL, send performs the request and hands back whatever status came, and parse_object and
 * value_list turn the body into a list or nullopt. list_child_folders runs that chain in a loop,
 * one request per page, and throws when a step of it fails. top_level_text is a separate route
 * that picks one string out of a body without building a document. The functions keep no state
 * between calls.
 */
#include "graph/graph_request.h"

#include <set>

#include "core/json_text.h"
#include "graph/graph_client.h"

namespace sortwell::graph::detail {
namespace {

// The default page of a folder listing is 10; ask for more so that one page is the usual case.
constexpr std::string_view CHILD_FOLDERS_TOP = "100";
// A service that keeps handing out next links must not keep the caller forever.
constexpr int MAX_LISTING_PAGES = 1000;

std::string dump(const ojson& body)
{
    // Mail text may hold invalid UTF-8; replace it rather than fail the action.
    return compact_json(body);
}

}  // namespace

std::string mailbox_root(const std::string& mailbox)
{
    return graph_base() + "/users/" + net::url_encode_component(mailbox);
}

// The HTTP status is not judged here, so a caller must check it before relying on the body.
net::HttpResponse send(std::string method, std::string url, const std::string& access_token, const ojson* body,
                       bool json_header, std::chrono::milliseconds total_timeout)
{
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.emplace_back("Authorization", "Bearer " + access_token);
    if (body || json_header) req.headers.emplace_back("Content-Type", "application/json");
    if (body) req.body = dump(*body);
    req.total_timeout = total_timeout;
    return net::perform(req);
}

std::optional<ojson> parse_object(const std::string& body)
{
    ojson doc = parse_json_or_discarded<ojson>(body);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

namespace {

// Walks the answer until the wanted member's value and stops there. Parsing is iterative, so
// nesting costs no stack.
struct MemberFinder : nlohmann::json_sax<ojson> {
    std::string_view wanted;
    std::optional<std::string> found;
    // Objects and arrays open at this point; 1 means directly inside the outermost object.
    int depth = 0;
    bool started = false;
    // Set by key() and cleared by whatever value follows unless that is the text itself. With
    // {"id":["y"]} and "id" wanted, start_array clears it, so "y" is not taken for the id.
    bool wanted_next = false;

    // A value at the current depth; false stops the walk.
    bool value()
    {
        if (!started) return false;  // the answer is not an object
        wanted_next = false;
        return true;
    }
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override
    {
        if (wanted_next) {
            found = text;
            // Stopping here makes the first text value win and leaves the rest of the body
            // unparsed.
            return false;
        }
        return value();
    }
    bool start_object(std::size_t) override
    {
        if (!started && depth == 0) started = true;
        else if (!started) return false;
        wanted_next = false;
        ++depth;
        return true;
    }
    bool end_object() override
    {
        --depth;
        // Closing the outermost object brings depth to 0 and ends the walk.
        return depth > 0;
    }
    bool start_array(std::size_t) override
    {
        if (!started) return false;
        wanted_next = false;
        ++depth;
        return true;
    }
    bool end_array() override
    {
        --depth;
        return true;
    }
    bool key(string_t& name) override
    {
        // For {"a":{"id":"x"},"id":"y"} with "id" wanted, the inner key arrives at depth 2 and is
        // passed over; the outer one arrives at depth 1 and yields "y".
        wanted_next = depth == 1 && name == wanted;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::optional<std::string> top_level_text(const std::string& body, std::string_view key)
{
    MemberFinder finder;
    finder.wanted = key;
    // The result is ignored because a deliberate stop also returns false; only `found` tells
    // whether the member was met.
    ojson::sax_parse(body, &finder, nlohmann::detail::input_format_t::json, false);
    return finder.found;
}

std::optional<ojson> value_list(const ojson& answer)
{
    const ojson* value = member(answer, "value");
    if (!value || value->is_null()) return ojson::array();
    if (!value->is_array()) return std::nullopt;
    return *value;
}

// The timeout applies to each page's request, not to the whole listing.
ojson list_child_folders(const std::string& access_token, const std::string& mailbox, const std::string& folder_id,
                         std::chrono::milliseconds timeout, bool json_header, const ListingFailure& on_failure)
{
    // The closing slash matters for the prefix test below: without it, a longer host or path that
    // merely begins with the same text would pass.
    const std::string root = graph_base() + "/";
    std::string url = mailbox_root(mailbox) + "/mailFolders/" + net::url_encode_component(folder_id) +
                      "/childFolders?$top=" + std::string(CHILD_FOLDERS_TOP);
    // Next links already followed; meeting one again means the pages run in a circle.
    std::set<std::string> seen;
    ojson folders = ojson::array();
    for (int page = 0;; ++page) {
        auto res = send("GET", url, access_token, nullptr, json_header, timeout);
        auto doc = res.status == 200 ? parse_object(res.body) : std::nullopt;
        auto items = doc ? value_list(*doc) : std::nullopt;
        if (!items) {
            on_failure(res);
            throw GraphError("Could not list child folders for " + mailbox + ": " + std::to_string(res.status));
        }
        // value_list returned a copy, so moving its items out leaves doc whole for the next link.
        for (auto& item : *items) folders.push_back(std::move(item));

        const std::string next = str_member(*doc, "@odata.nextLink");
        if (next.empty()) return folders;
        // With page counted from 0, the limit is hit at page 999, the 1000th request, and only if
        // yet another page is announced. Throwing keeps a partial list from passing as complete.
        if (!next.starts_with(root) || !seen.insert(next).second || page + 1 >= MAX_LISTING_PAGES)
            throw GraphError("Could not list child folders for " + mailbox + ": unusable next page link");
        url = next;
    }
}

}  // namespace sortwell::graph::detail
