#pragma once
// What every Graph call of this layer shares: the mailbox's address under the service root,
// one authorised request, reading an answer and listing a folder's children across pages.
// Internal to src/graph.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/json_util.h"
#include "net/http_client.h"

namespace sortwell::graph::detail {

// "{graph_base}/users/{mailbox}", the address escaped as one path segment.
std::string mailbox_root(const std::string& mailbox);

// One request with "Authorization: Bearer {token}"; "Content-Type: application/json" when a
// body is sent or `json_header` asks for it. Throws net::HttpError when no answer arrived.
net::HttpResponse send(std::string method, std::string url, const std::string& access_token, const ojson* body,
                       bool json_header, std::chrono::milliseconds total_timeout);

// The answer as a JSON object, or nullopt when it is not one.
std::optional<ojson> parse_object(const std::string& body);

// The text member `key` of an answer that is a JSON object, read only as far as that member:
// for a large answer of which one member is wanted. nullopt when the answer does not begin
// as an object or has no such text member before it goes wrong.
std::optional<std::string> top_level_text(const std::string& body, std::string_view key);

// The "value" list of a listing answer: missing or null means empty; any other non-list is
// an answer this code cannot read (nullopt).
std::optional<ojson> value_list(const ojson& answer);

// Every child folder of the mailbox's folder `folder_id`, following "@odata.nextLink" through
// all pages. A next page is only fetched from the same service root, so the token never goes
// elsewhere. `on_failure` is called with an answer other than 200, or a 200 that cannot be
// read, and is expected to throw; GraphError follows when it returns.
using ListingFailure = std::function<void(const net::HttpResponse&)>;
ojson list_child_folders(const std::string& access_token, const std::string& mailbox, const std::string& folder_id,
                         std::chrono::milliseconds timeout, bool json_header, const ListingFailure& on_failure);

}  // namespace sortwell::graph::detail
