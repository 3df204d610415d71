#pragma once
// Text operations on an incoming message: addresses, the texts rules match against, keyword
// matching, subject roots, customer-address extraction, sticky keys and exclusions.
// Pure functions: none reads the clock or the state.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/inbox_message.h"
#include "core/json_util.h"

namespace sortwell {

class ConfigView;
struct ExtractionView;

// The sender address of a message, trimmed and lower-cased ("" when none).
std::string sender_address(const InboxMessage& message);

// The To and CC addresses, trimmed and lower-cased, blanks dropped.
std::unordered_set<std::string> recipient_addresses(const InboxMessage& message);

// Keyword normalisation: lower-case, "&", "+", "/" to " and ", punctuation runs to one space,
// white space collapsed and trimmed.
std::string normalise_for_matching(std::string_view text);
// The normalised text with every whole word "and" removed.
std::string without_joiners(std::string_view normalised);

// Full text (filters: subject, preview and body) and special text (special rules: the body only
// when it is not HTML), already normalised.
std::string full_text(const InboxMessage& message);
std::string special_text(const InboxMessage& message);

// A text prepared once for matching many keyword lists against it.
struct PreparedText {
    std::string normalised;
    std::string no_joiners;
    static PreparedText from_normalised(std::string normalised);
};

// The first keyword (trimmed, as written) that matches the prepared text, or "" when none.
std::string matched_keyword(const PreparedText& text, const ojson& keywords);
// Convenience form that normalises `text` first.
std::string matched_keyword(std::string_view text, const ojson& keywords);

// The subject without one leading [tag], reply/forward prefixes and one more [tag], lower-cased.
std::string subject_root(std::string_view subject);

// The customer address hidden in a web-form message, following `extract_sticky`: it is looked
// for when the sender contains a sender rule, or the subject (trimmed, lower-cased) equals a
// subject rule. `sender` is the sender address, `subject` the raw subject, `texts` the texts to
// search in order (blank ones are skipped).
std::optional<std::string> extract_customer_address(const ExtractionView& extraction, std::string_view sender,
                                                    std::string_view subject,
                                                    const std::vector<std::string_view>& texts);

// The same over a message: its body, then its preview. Run once, where the message is made, into
// InboxMessage::customer; "" when none.
std::string customer_address(const InboxMessage& message, const ExtractionView& extraction);

// The address pattern used when `extract_sticky` has no `regex` of its own.
inline constexpr std::string_view DEFAULT_ADDRESS_PATTERN = "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}";

// Every match of `pattern` in `text`, left to right, exactly as written in the text; the search
// ignores case. An empty pattern means DEFAULT_ADDRESS_PATTERN. An invalid pattern gives none;
// a search that reaches the backtracking limits ends the list there.
std::vector<std::string> address_matches(std::string_view text, std::string_view pattern = {});

struct MessageIdentity {
    std::string sender;            // sender address
    std::optional<std::string> customer;  // extracted customer address
    std::string effective_sender;
    std::string thread_key;        // "" when stickiness must not use it
    std::string sender_key;
};

// Sender, customer address (the message's own, found when it was made), effective sender and
// both sticky keys, with the sticky exclusions of `sticky_ignore` applied.
MessageIdentity message_identity(const InboxMessage& message, const ConfigView& config);

// Whether `sender` matches one of the `sticky_ignore` patterns (as stored).
bool sticky_exclusion_matches(std::string_view sender, const std::vector<std::string>& patterns);

}  // namespace sortwell
