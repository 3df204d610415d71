/*
 * Creates, finds, reads, rewrites and deletes one specially named mailbox folder that carries a
 * text record. Each operation is a single request through detail::send, followed by a check of the
 * status. An outcome the caller must act on, such as a name already taken or a folder that is
 * gone, comes back as nullopt or false, while other unexpected answers go to fail() and become
 * GraphError. The id returned by create_lease_folder or find_lease_folder is what the read, write
 * and delete calls need. Nothing is remembered between calls.
 */
#include "graph/mailbox_lease.h"

#include "core/json_util.h"
#include "core/text.h"
#include "graph/graph_client.h"
#include "graph/graph_request.h"
#include "net/http_client.h"

namespace sortwell::graph::lease {
namespace {

std::string folders_url(const std::string& mailbox) { return detail::mailbox_root(mailbox) + "/mailFolders"; }

std::string folder_url(const std::string& mailbox, const std::string& folder_id)
{
    return folders_url(mailbox) + "/" + net::url_encode_component(folder_id);
}

// Builds the one-element list that both creation and renewal send. The explicit ojson::array keeps
// the list around the single object, and using one builder keeps the property id the same in both
// requests.
ojson record_property(const std::string& record)
{
    return ojson::array({ojson{{"id", std::string(LEASE_PROPERTY_ID)}, {"value", record}}});
}

// Being [[noreturn]], it lets callers use a parsed answer right after their check without another
// branch.
[[noreturn]] void fail(std::string_view what, const net::HttpResponse& res)
{
    throw GraphError("Graph lease " + std::string(what) + " error: " + std::to_string(res.status) + " " + res.body);
}

}  // namespace

std::optional<std::string> create_lease_folder(const std::string& access_token, const std::string& mailbox,
                                               const std::string& record, std::chrono::milliseconds timeout)
{
    ojson body = ojson::object();
    body["displayName"] = std::string(LEASE_FOLDER_NAME);
    // Out of sight in Outlook; the engine never lists the top level either.
    body["isHidden"] = true;
    // The record travels in the creating request, so no second call is needed to attach it to the
    // new folder.
    body["singleValueExtendedProperties"] = record_property(record);
    auto res = detail::send("POST", folders_url(mailbox), access_token, &body, true, timeout);
    // A taken name is an ordinary outcome here, not an error; the caller can tell it from a
    // failure without reading a message.
    if (res.status == 409) return std::nullopt;
    if (res.status != 201) fail("create", res);
    auto doc = detail::parse_object(res.body);
    std::string id = doc ? str_member(*doc, "id") : std::string();
    // A 201 without a readable id also throws, since the other calls address the folder by id. The
    // message then shows status 201.
    if (id.empty()) fail("create", res);
    return id;
}

std::optional<std::string> find_lease_folder(const std::string& access_token, const std::string& mailbox,
                                             std::chrono::milliseconds timeout)
{
    // The quotes belong to the filter's string literal; the whole expression is escaped below
    // because it contains spaces and quotes.
    const std::string filter = "displayName eq '" + std::string(LEASE_FOLDER_NAME) + "'";
    const std::string url =
        folders_url(mailbox) + "?includeHiddenFolders=true&%24filter=" + net::url_encode_component(filter);
    auto res = detail::send("GET", url, access_token, nullptr, true, timeout);
    auto doc = res.status == 200 ? detail::parse_object(res.body) : std::nullopt;
    auto items = doc ? detail::value_list(*doc) : std::nullopt;
    // Reached for a status other than 200 as well as for a 200 whose body is no readable listing.
    // A readable but empty list passes and ends in nullopt.
    if (!items) fail("lookup", res);
    // The name is compared here too: a filter the service ignored must not make another folder
    // the lease.
    for (const auto& folder : *items) {
        if (trim_lower(str_member(folder, "displayName")) != to_lower(LEASE_FOLDER_NAME)) continue;
        std::string id = str_member(folder, "id");
        // A match without an id cannot be addressed later, so the search goes on to the next
        // entry.
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

std::optional<std::string> read_lease_record(const std::string& access_token, const std::string& mailbox,
                                             const std::string& folder_id, std::chrono::milliseconds timeout)
{
    // Graph leaves extended properties out of a folder's answer unless they are expanded by id, so
    // a plain GET would not show the record.
    const std::string expand =
        "singleValueExtendedProperties($filter=id eq '" + std::string(LEASE_PROPERTY_ID) + "')";
    auto res = detail::send("GET", folder_url(mailbox, folder_id) + "?%24expand=" + net::url_encode_component(expand),
                            access_token, nullptr, true, timeout);
    // Tested before the body is parsed, so that a folder that is gone (nullopt) stays distinct
    // from a folder without a record ("").
    if (res.status == 404) return std::nullopt;
    auto doc = res.status == 200 ? detail::parse_object(res.body) : std::nullopt;
    if (!doc) fail("read", res);
    const ojson* props = member(*doc, "singleValueExtendedProperties");
    if (!props || !props->is_array()) return std::string();
    for (const auto& prop : *props) {
        // Graph may answer with the id's letters in another case.
        if (to_lower(str_member(prop, "id")) != to_lower(LEASE_PROPERTY_ID)) continue;
        return str_member(prop, "value");
    }
    return std::string();
}

bool write_lease_record(const std::string& access_token, const std::string& mailbox, const std::string& folder_id,
                        const std::string& record, std::chrono::milliseconds timeout)
{
    // Only the property is sent; the folder's name and hidden flag are not part of this update.
    ojson body = ojson{{"singleValueExtendedProperties", record_property(record)}};
    auto res = detail::send("PATCH", folder_url(mailbox, folder_id), access_token, &body, true, timeout);
    if (res.status == 404) return false;
    if (res.status != 200 && res.status != 204) fail("renew", res);
    return true;
}

bool delete_lease_folder(const std::string& access_token, const std::string& mailbox, const std::string& folder_id,
                         std::chrono::milliseconds timeout)
{
    // The action takes no body, so nullptr is passed; the JSON content type is still sent because
    // json_header is true.
    auto res = detail::send("POST", folder_url(mailbox, folder_id) + "/permanentDelete", access_token, nullptr, true,
                            timeout);
    if (res.status == 404) return false;
    if (res.status != 204 && res.status != 200) fail("delete", res);
    return true;
}

}  // namespace sortwell::graph::lease
