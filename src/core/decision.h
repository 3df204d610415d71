#pragma once
// What the decision engine decides for one message (Decision), and the hand-back it may be told
// about (ReturnRotation). Both are values inside the program; they become JSON only where they
// are stored or sent (core/decision_json.h, core/routing_log.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/reason_code.h"

namespace sortwell {

// Where the engine process sends a message: nowhere, one person's address as stored, or a list
// (a filter's addresses; empty when the person already has the message).
struct ForwardTo {
    enum class Form : std::uint8_t { nowhere, address, list };
    Form form = Form::nowhere;
    std::vector<std::string> addresses;  // one for `address`

    static ForwardTo to_address(std::string address) { return {Form::address, {std::move(address)}}; }
    static ForwardTo to_list(std::vector<std::string> addresses) { return {Form::list, std::move(addresses)}; }

    // The addresses to send to: the non-blank ones, trimmed.
    std::vector<std::string> targets() const;
    // Whether there is somewhere at all: a non-empty address, or a non-empty list.
    bool given() const;

    bool operator==(const ForwardTo&) const = default;
};

// A team member's hand-back of a message they were given, recognised by the engine process by
// the rotation marker or the direct-copy registry. Texts as carried from the registry.
struct ReturnRotation {
    std::string token;                     // the routed copy's rotation token; "" for a direct copy
    std::string return_source = "marker";  // "marker" or "direct_copy"
    std::string returned_by;               // person id of the team member who handed it back
    std::string returned_by_email;         // their address as it appeared on the hand-back
    std::string original_assignee;
    std::optional<std::string> original_forward_to;  // carried, not used; none for a direct copy
    std::string original_reason;
    std::string special_rule;
    std::string special_keyword;
    std::string original_sender;
    std::string original_conversation_id;
    std::string original_subject;
    std::string original_reply_target;
    std::vector<std::string> original_cc;

    bool operator==(const ReturnRotation&) const = default;
};

// The fields a return-to-rotation decision carries, about the hand-back and the first customer
// message it points at.
struct ReturnOutcome {
    // The reason that found the new owner ("RR", "SPECIAL:{rule}", "SPECIAL_RR:{rule}"); none
    // when nobody could take the message.
    std::optional<ReasonCode> reallocation_reason;
    std::string returned_by;
    std::string returned_by_email;
    std::string original_assignee;
    std::string original_reason;
    // With a new owner only: the first message's sender (trimmed, lower-cased), conversation and
    // subject.
    std::string original_sender;
    std::string original_conversation_id;
    std::string original_subject;
    std::string rotate_token;
    std::string original_reply_target;
    std::vector<std::string> original_cc;
};

struct Decision {
    // The display name of the person who gets the message; names joined by " & " when copied
    // members share it; none for holds and filters.
    std::optional<std::string> assignee;
    ReasonCode reason;
    ForwardTo forward_to;
    std::string prefix;  // for the original's subject; "" for holds
    bool move_to_allocated = false;
    // The special rule and keyword that matched ("" when none); on returns, see ReturnOutcome.
    std::string special_rule;
    std::string special_keyword;
    // Set when a live sticky entry named somebody who is not active now and another route was
    // taken (and, true or false, on "NO_GENERAL_RR_USERS").
    std::optional<bool> sticky_skipped_inactive;
    std::optional<ReturnOutcome> returned;  // return-to-rotation decisions only
    // Mailbox actions that failed, added by the engine process.
    std::vector<std::string> action_warnings;
};

}  // namespace sortwell
