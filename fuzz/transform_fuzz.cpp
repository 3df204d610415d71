// A Graph message into an inbox message, with and without a configuration that extracts
// customer addresses, and the forms it is stored in.

#include "core/config_view.h"
#include "core/json_util.h"
#include "core/message_json.h"
#include "fuzz_support.h"
#include "graph/transform.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ojson message = parse_json_or_discarded<ojson>(fuzz::text_of(data, size));
    if (message.is_discarded()) return 0;
    static const ExtractionView extraction = extraction_view(ojson::parse(R"({
        "extract_sticky": {"enabled": true, "only_if_sender_contains": ["forms@"],
                           "only_if_subject_contains": [], "ignore_domains": ["team.example"]}
    })"));
    (void)graph::is_read_message(message);
    const InboxMessage plain = graph::read_graph_message(message, ExtractionView{});
    FUZZ_CHECK(plain.customer.empty());
    const InboxMessage extracted = graph::read_graph_message(message, extraction);
    // Stored and read back, the engine form keeps what the log and the registries need.
    const ojson stored = engine_message_json(extracted);
    const InboxMessage back = engine_message_from_json(stored);
    FUZZ_CHECK(back.id == extracted.id && back.sender == extracted.sender && back.customer == extracted.customer &&
               back.to == extracted.to && back.cc == extracted.cc && back.subject == extracted.subject);
    FUZZ_CHECK(routed_message_json(extracted, "team@team.example").is_object());
    return 0;
}
