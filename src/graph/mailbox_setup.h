#pragma once
// The Graph calls of first-time setup: who signed in, which inboxes to offer, and the two
// checks before routing starts (an "Allocated" folder under the inbox, and leave to send as
// the mailbox). Each call is blocking, waits at most SETUP_REQUEST_TIMEOUT for every answer and
// throws GraphError whose message is the text shown to the user.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace sortwell::graph::setup {

inline constexpr std::chrono::milliseconds SETUP_REQUEST_TIMEOUT{20'000};

// The "/me" answer (Authorization only); nullopt when the status is not 200 or the answer is
// not an object. Transport failures arrive as net::HttpError.
std::optional<ojson> get_me(const std::string& access_token);

// The account's address in a "/me" answer: "mail", else "userPrincipalName", else "".
std::string address_of(const ojson& me);

struct MailboxChoice {
    std::string title;
    std::string email;
    std::string subtitle;
};

// The signed-in user's own inbox, then each of `known_shared`; empty without a token or when
// "/me" cannot be read (the user then types the address).
std::vector<MailboxChoice> get_mailboxes(const std::string& access_token,
                                         const std::vector<std::string>& known_shared = {});

// Makes sure the mailbox's inbox has a child folder named "allocated" (trimmed, any case),
// creating "Allocated" when none of the child folders (all pages) has that name. A creation
// that finds the folder already there counts as done.
void ensure_allocated_folder(const std::string& access_token, const std::string& mailbox_email);

// Sends a test message from the mailbox to itself, not kept in Sent Items. A refusal explains
// how to grant "Send As"; no answer at all says Microsoft could not be reached.
void validate_send_permission(const std::string& access_token, const std::string& mailbox_email);

}  // namespace sortwell::graph::setup
