/*
 * Runs the Graph requests behind setting up a mailbox and words their failures for the user.
 * get_mailboxes builds the choices from get_me and address_of, and falls back to an empty list
 * instead of raising an error when the account cannot be read. ensure_allocated_folder hands the
 * folder work to check_folders, and validate_send_permission tries a real send. Both of these
 * catch transport failures and rethrow them as GraphError with an explanation. No state is kept,
 * so each call needs the access token again.
 */
#include "graph/mailbox_setup.h"

#include "core/text.h"
#include "graph/graph_client.h"
#include "graph/graph_request.h"

namespace sortwell::graph::setup {
namespace {

using detail::mailbox_root;
using detail::parse_object;

// The name given to a new folder. check_folders looks for it in lower case as a separate literal,
// so the two must change together.
constexpr std::string_view ALLOCATED = "Allocated";

// Joins a sentence for the user with the raw status and body, so the message also shows what the
// service answered.
std::string status_text(const std::string& what, const net::HttpResponse& res)
{
    return what + "\n\nStatus: " + std::to_string(res.status) + "\nResponse: " + res.body;
}

// Graph answers a second folder of the same name with 409 ("ErrorFolderExists").
bool folder_already_exists(const net::HttpResponse& res)
{
    // Other statuses can count too: the body is searched for the error code as written and for
    // "already exists" in any letter case.
    if (res.status == 409) return true;
    return res.body.find("ErrorFolderExists") != std::string::npos ||
           to_lower(res.body).find("already exists") != std::string::npos;
}

std::string send_as_advice(const std::string& mailbox)
{
    return "Sortwell can read " + mailbox +
           ", but Microsoft has not allowed this account to send from it yet.\n"
           "\n"
           "To continue:\n"
           "\u2022 Open Microsoft 365 Admin Center\n"
           "\u2022 Open the shared mailbox\n"
           "\u2022 Grant 'Send As' permission to the signed-in user\n"
           "\n"
           "Microsoft permission changes can sometimes take 5\u201330 minutes to fully apply.\n"
           "\n"
           "Once complete, sign in again and retry setup.";
}

// Works in three steps: resolve the inbox to its id, look through its child folders, and create
// the folder only if no name matched. The id from the first step is used in both later ones.
void check_folders(const std::string& access_token, const std::string& mailbox)
{
    const std::string root = mailbox_root(mailbox);
    auto inbox = detail::send("GET", root + "/mailFolders/inbox", access_token, nullptr, true, SETUP_REQUEST_TIMEOUT);
    if (inbox.status != 200) throw GraphError(status_text("Could not access Inbox for " + mailbox + ".", inbox));
    auto inbox_doc = parse_object(inbox.body);
    // An unreadable body and a missing id both end up as an empty string, so one check below
    // covers them.
    const std::string inbox_id = inbox_doc ? str_member(*inbox_doc, "id") : std::string();
    if (inbox_id.empty()) throw GraphError("Could not find Inbox ID for " + mailbox + ".");

    const ojson folders = detail::list_child_folders(
        access_token, mailbox, inbox_id, SETUP_REQUEST_TIMEOUT, true, [&](const net::HttpResponse& res) {
            // Throwing from the callback puts this message, with the response text, in place of
            // the shorter one list_child_folders would raise itself.
            throw GraphError(status_text("Could not read Inbox folders for " + mailbox + ".", res));
        });
    // A folder called " ALLOCATED " matches as well, because the name is trimmed and lowered
    // before the comparison.
    for (const auto& folder : folders)
        if (trim_lower(str_member(folder, "displayName")) == "allocated") return;

    const ojson body{{"displayName", ALLOCATED}};
    auto created = detail::send("POST",
                                root + "/mailFolders/" + net::url_encode_component(inbox_id) + "/childFolders",
                                access_token, &body, true, SETUP_REQUEST_TIMEOUT);
    // The folder may have appeared between the listing and this request, so a refusal for a
    // duplicate name still means the goal is reached.
    if (created.status == 200 || created.status == 201 || folder_already_exists(created)) return;
    throw GraphError(status_text("Could not create Inbox/Allocated for " + mailbox + ".", created));
}

}  // namespace

std::optional<ojson> get_me(const std::string& access_token)
{
    auto res = detail::send("GET", graph_base() + "/me", access_token, nullptr, false, SETUP_REQUEST_TIMEOUT);
    if (res.status != 200) return std::nullopt;
    return parse_object(res.body);
}

std::string address_of(const ojson& me)
{
    // An empty "mail" counts as missing and leads to the sign-in name.
    std::string mail = str_member(me, "mail");
    return mail.empty() ? str_member(me, "userPrincipalName") : mail;
}

std::vector<MailboxChoice> get_mailboxes(const std::string& access_token, const std::vector<std::string>& known_shared)
{
    std::vector<MailboxChoice> out;
    // Without a token no request is made at all.
    if (access_token.empty()) return out;
    std::optional<ojson> me;
    try {
        me = get_me(access_token);
    } catch (const net::HttpError&) {
        // Unreachable counts as unreadable: the user types the inbox instead.
    }
    // The known shared addresses are left out here too, so the caller sees either the full list or
    // none.
    if (!me) return out;
    out.push_back({"Your inbox", address_of(*me), "Your main mailbox"});
    // Shared addresses are listed as given; this function does not ask Graph whether they exist or
    // can be opened.
    for (const auto& address : known_shared) out.push_back({"Shared inbox", address, "Shared team mailbox"});
    return out;
}

void ensure_allocated_folder(const std::string& access_token, const std::string& mailbox_email)
{
    // From here on the trimmed address is used, both in the URLs and in the messages.
    const std::string mailbox = trim(mailbox_email);
    if (mailbox.empty()) throw GraphError("No inbox was selected.");
    try {
        check_folders(access_token, mailbox);
    } catch (const net::HttpError& e) {
        // Only the failure to get an answer is reworded here; check_folders writes its own
        // messages for answers it cannot use.
        throw GraphError("Sortwell could not reach Microsoft to check the folders of " + mailbox + ".\n\n" +
                         e.what());
    }
}

void validate_send_permission(const std::string& access_token, const std::string& mailbox_email)
{
    const std::string mailbox = trim(mailbox_email);
    ojson message = ojson::object();
    message["subject"] = "Sortwell permission check";
    message["body"] = ojson{{"contentType", "Text"}, {"content", "Sortwell permission validation."}};
    // The mailbox is its own recipient, so the test message reaches nobody else by this request.
    message["toRecipients"] = ojson::array({ojson{{"emailAddress", ojson{{"address", mailbox}}}}});
    ojson body = ojson::object();
    body["message"] = std::move(message);
    body["saveToSentItems"] = false;

    // Declared outside the try block so that the status can be judged after transport failures
    // have been dealt with.
    net::HttpResponse res;
    try {
        res = detail::send("POST", mailbox_root(mailbox) + "/sendMail", access_token, &body, true,
                           SETUP_REQUEST_TIMEOUT);
    } catch (const net::HttpError& e) {
        throw GraphError("Sortwell could not reach Microsoft to check sending from " + mailbox + ".\n\n" + e.what());
    }
    // Graph answers an accepted sendMail with 202. Any other status gives the same advice, without
    // the status or response text.
    if (res.status != 202) throw GraphError(send_as_advice(mailbox));
}

}  // namespace sortwell::graph::setup
