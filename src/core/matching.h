#pragma once
// Text operations on an incoming message: addresses, the texts rules match against, keyword
// matching, subject roots, customer-address extraction, sticky keys and exclusions.
// Pure functions: none reads the clock or the state.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json_util.h"

namespace sortwell {

// The sender address of an engine message, trimmed and lower-cased ("" when none).
std::string sender_address(const ojson& message);

// The To and CC addresses, trimmed and lower-cased, blanks dropped.
std::unordered_set<std::string> recipient_addresses(const ojson& message);

// Keyword normalisation: lower-case, "&", "+", "/" to " and ", punctuation runs to one space,
// white space collapsed and trimmed.
std::string normalise_for_matching(std::string_view text);
// The normalised text with every whole word "and" removed.
std::string without_joiners(std::string_view normalised);

// Full text (filters) and special text (special rules: the body only when it is not HTML),
// already normalised.
std::string full_text(const ojson& message);
std::string special_text(const ojson& message);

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

// Which subject test the extraction uses: the decision engine requires equality, the engine
// process's own extraction accepts a substring.
enum class SubjectTest { Equals, Contains };

// The customer address hidden in a web-form message, following `extract_sticky`.
// `sender` is the sender address (trimmed, lower-cased), `subject` the raw subject, `texts` the
// texts to search in order (non-strings and blanks are skipped by the caller or here).
std::optional<std::string> extract_customer_address(const ojson& extract_sticky, std::string_view sender,
                                                    std::string_view subject,
                                                    const std::vector<std::string_view>& texts,
                                                    SubjectTest subject_test);

// The decision engine's form over an engine message and the configuration document.
std::optional<std::string> extract_customer_address(const ojson& message, const ojson& config);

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

// Sender, customer address, effective sender and both sticky keys, with the sticky
// exclusions of `sticky_ignore` applied.
MessageIdentity message_identity(const ojson& message, const ojson& config);

// Whether `sender` matches one of the `sticky_ignore` patterns.
bool sticky_exclusion_matches(std::string_view sender, const ojson& patterns);

}  // namespace sortwell
