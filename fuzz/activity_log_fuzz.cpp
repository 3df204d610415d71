// The routing log reader, line by line: every line is an entry or skipped, never an error.

#include "control_panel/activity_log_reader.h"
#include "fuzz_support.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view rest = fuzz::text_of(data, size);
    while (true) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (auto entry = activity::parse_log_line(line)) {
            FUZZ_CHECK(entry->is_object());
            FUZZ_CHECK(!entry->value("ui_action", false));
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
