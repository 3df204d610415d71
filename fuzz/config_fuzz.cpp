// config.json: both validators never throw, whatever the document; the standalone loader reads
// any file without crashing; normalising special rules is idempotent.

#include <fstream>

#include "core/config.h"
#include "core/json_util.h"
#include "fuzz_support.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = fuzz::text_of(data, size);
    ojson doc = parse_json_or_discarded<ojson>(text);
    if (!doc.is_discarded()) {
        (void)router_config::engine_validation_messages(doc);
        (void)config_validation::panel_validation_messages(doc);
        // Normalising changes its argument in place, so each pass works on a copy and the first
        // result is kept for the comparison.
        ojson once = doc;
        router_config::normalise_special_rules(once);
        ojson twice = once;
        router_config::normalise_special_rules(twice);
        FUZZ_CHECK(once == twice);
    }

    // Written even when the text is not JSON, so the loader also meets what the parser above
    // refused.
    const auto path = fuzz::scratch_dir() / "config.json";
    {
        // The inner block closes the stream, so all bytes are in the file before check_config
        // opens it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    // Either a document comes back that the engine's validator accepts, or at least one line says
    // why not.
    router_config::StandaloneLoad load = router_config::check_config(path);
    if (load.document) {
        FUZZ_CHECK(router_config::engine_validation_messages(*load.document).empty());
    } else {
        FUZZ_CHECK(!load.lines.empty());
    }
    return 0;
}
