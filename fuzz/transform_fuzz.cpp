// A Graph message into the routed record and the engine's message, with and without a
// configuration that extracts customer addresses.

#include "core/json_util.h"
#include "fuzz_support.h"
#include "graph/transform.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ojson message = parse_json_or_discarded<ojson>(fuzz::text_of(data, size));
    if (message.is_discarded()) return 0;
    static const ojson config = ojson::parse(R"({
        "extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@"],
                           "only_if_subject_contains": [], "ignore_domains": ["team.example"]}
    })");
    try {
        ojson routed = graph::graph_to_sortwell(message, "team@team.example");
        FUZZ_CHECK(routed.is_object());
        ojson plain = graph::build_engine_message(routed, nullptr);
        ojson extracted = graph::build_engine_message(routed, &config);
        FUZZ_CHECK(plain.is_object() && extracted.is_object());
        (void)graph::extract_customer_address_from_routed(routed, config);
    } catch (const std::runtime_error&) {
        // A message that is not an object is refused.
    }
    return 0;
}
