// Keyword and address matching. The input is "PATTERN\nTEXT": the first line is a keyword list
// (comma-separated) and an address pattern, the rest the text searched.

#include <string>

#include "core/config_view.h"
#include "core/json_util.h"
#include "core/matching.h"
#include "core/message_json.h"
#include "fuzz_support.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input = fuzz::text_of(data, size);
    const size_t nl = input.find('\n');
    const std::string_view pattern = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? input : input.substr(nl + 1);

    ojson keywords = ojson::array();
    for (size_t start = 0; start <= pattern.size();) {
        size_t comma = pattern.find(',', start);
        if (comma == std::string_view::npos) comma = pattern.size();
        keywords.push_back(std::string(pattern.substr(start, comma - start)));
        start = comma + 1;
    }
    // Bytes that are not UTF-8 reach the matcher from mail bodies; the JSON values must be
    // text, so a keyword list that is not is left out.
    bool keywords_utf8 = true;
    try {
        (void)keywords.dump();
    } catch (const ojson::type_error&) {
        keywords_utf8 = false;
    }

    const std::string normalised = normalise_for_matching(text);
    FUZZ_CHECK(normalise_for_matching(normalised) == normalised);
    (void)without_joiners(normalised);
    (void)subject_root(text);
    (void)address_matches(text);
    for (const std::string& found : address_matches(text, pattern)) FUZZ_CHECK(text.find(found) != std::string_view::npos);
    if (keywords_utf8) {
        const std::string hit = matched_keyword(text, keywords);
        (void)matched_keyword(PreparedText::from_normalised(normalised), keywords);
        if (!hit.empty()) FUZZ_CHECK(hit.size() <= pattern.size());
        std::vector<std::string> patterns;
        for (const auto& k : keywords) patterns.push_back(k.get<std::string>());
        (void)sticky_exclusion_matches(text, patterns);
    }

    ojson message = ojson::object();
    message["subject"] = std::string(pattern);
    message["body"] = std::string(text);
    message["from"] = std::string(pattern);
    ojson config = ojson::object();
    config["extract_sticky"] = {{"enabled", true}, {"only_if_sender_contains", ojson::array()}, {"regex", std::string(pattern)}};
    config["sticky_ignore"] = keywords_utf8 ? keywords : ojson::array();
    if (keywords_utf8) {
        const ConfigView view(config);
        InboxMessage m = engine_message_from_json(message);
        m.customer = customer_address(m, view.extraction);
        (void)message_identity(m, view);
        (void)full_text(m);
        (void)special_text(m);
        (void)sender_address(m);
        (void)recipient_addresses(m);
    }
    return 0;
}
