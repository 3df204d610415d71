// The decision engine over a configuration, a message and a state taken from one JSON input:
// {"config": ..., "message": ..., "state": ..., "now": "YYYY-MM-DDTHH:MM"}. Configurations the
// engine's validator refuses never reach the engine, as in the engine process.

#include <memory>
#include <stdexcept>

#include "core/clock.h"
#include "core/config.h"
#include "core/decision_json.h"
#include "core/json_util.h"
#include "core/matching.h"
#include "core/message_json.h"
#include "core/routing_engine.h"
#include "core/state_store.h"
#include "fuzz_support.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ojson doc = parse_json_or_discarded<ojson>(fuzz::text_of(data, size));
    if (!doc.is_object()) return 0;
    auto config = doc.find("config");
    if (config == doc.end() || !router_config::engine_validation_messages(*config).empty()) return 0;

    LocalDateTime local;
    local.year = 2024;  // Monday 2024-01-01 10:00
    local.hour = 10;
    local.weekday = 0;
    if (auto now = doc.find("now"); now != doc.end() && now->is_string()) {
        if (!parse_local_datetime(now->get<std::string>(), local)) return 0;
    }
    ScopedClock clock(std::make_shared<FixedClock>(FixedClock::at_local(local)));

    json state = doc.contains("state") ? json(doc["state"]) : default_state();
    ojson message = doc.contains("message") ? doc["message"] : ojson::object();
    try {
        RoutingEngine engine(*config);
        (void)engine.get_active_people();
        (void)engine.get_available_people();
        (void)engine.get_inactive_people();
        // The message as the decision tool reads it.
        InboxMessage m = engine_message_from_json(message);
        m.customer = customer_address(m, engine.config().extraction);
        const std::optional<ReturnRotation> returned = return_rotation_from_json(message);
        const ojson decision = decision_json(engine.process(m, state, returned ? &*returned : nullptr));
        FUZZ_CHECK(decision.is_object());
        // Written and read back, as a send record holds it, the record says the same.
        FUZZ_CHECK(decision_json(decision_from_json(decision)) == decision);
        // The same message again against the updated state: the state stays usable.
        (void)engine.process(m, state, returned ? &*returned : nullptr);
    } catch (const std::runtime_error&) {
        // A message, state, person record or schedule of the wrong kind: refused, as documented.
    }
    return 0;
}
