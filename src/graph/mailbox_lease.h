#pragma once
// The Graph operations behind the router lease kept in the shared mailbox: a hidden folder
// under the mailbox's top level whose existence is the lease, whose id names one generation of
// it, and which carries the holder's record in an extended property. Only the operations live
// here; the protocol that uses them is the control panel's (control_panel/mailbox_router_lock).
// Every call throws GraphError on an answer it does not expect and net::HttpError when no
// answer arrived.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sortwell::graph::lease {

// The folder's name: the one name the mailbox can hold once, so a create that finds it taken
// answers 409.
inline constexpr std::string_view LEASE_FOLDER_NAME = "Sortwell router lease";
// The extended property holding the record (a MAPI named string property of our own set).
inline constexpr std::string_view LEASE_PROPERTY_ID =
    "String {8c3f5a21-6d4e-4b7a-9f10-2e6c7d8b9a43} Name SortwellRouterLease";

// Creates the hidden lease folder with `record` on it. The new folder's id, or nullopt when a
// folder of that name already exists (409).
std::optional<std::string> create_lease_folder(const std::string& access_token, const std::string& mailbox,
                                               const std::string& record, std::chrono::milliseconds timeout);

// The lease folder's id, or nullopt when there is none. Hidden folders are asked for by name.
std::optional<std::string> find_lease_folder(const std::string& access_token, const std::string& mailbox,
                                             std::chrono::milliseconds timeout);

// The record stored on the folder `folder_id`: nullopt when that folder no longer exists (404),
// "" when it carries none.
std::optional<std::string> read_lease_record(const std::string& access_token, const std::string& mailbox,
                                             const std::string& folder_id, std::chrono::milliseconds timeout);

// Replaces the record on the folder `folder_id`; false when that folder no longer exists (404).
bool write_lease_record(const std::string& access_token, const std::string& mailbox, const std::string& folder_id,
                        const std::string& record, std::chrono::milliseconds timeout);

// Deletes the folder `folder_id` for good (not into Deleted Items, where its id would live on);
// false when it no longer exists (404).
bool delete_lease_folder(const std::string& access_token, const std::string& mailbox, const std::string& folder_id,
                         std::chrono::milliseconds timeout);

}  // namespace sortwell::graph::lease
