// The routing state reader: the fast parser must build what json::parse builds and write what
// json::dump(2) writes, and loading a state file of any content gives a repaired state.

#include <cstdlib>
#include <fstream>

#include "core/json_util.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/state_json.h"
#include "core/state_store.h"
#include "fuzz_support.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        sortwell::set_env_value("SORTWELL_DATA_DIR", fuzz::scratch_dir().string());
        return true;
    }();
    (void)ready;
    const std::string_view text = fuzz::text_of(data, size);

    std::optional<json> fast = parse_state_json(text);
    json reference = parse_json_or_discarded<json>(text);
    FUZZ_CHECK(fast.has_value() == !reference.is_discarded());
    if (fast) {
        FUZZ_CHECK(*fast == reference);
        std::string written;
        dump_state_json(written, *fast);
        try {
            FUZZ_CHECK(written == reference.dump(2));
        } catch (const json::type_error&) {
            // Not UTF-8: json::dump refuses, the state writer replaces; nothing to compare.
        }
    }

    {
        std::ofstream out(paths::state_file(false), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    json loaded = load_runtime_state(false);
    FUZZ_CHECK(loaded.is_object());
    return 0;
}
