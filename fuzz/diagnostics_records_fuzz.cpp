// The strict support archive's routing log records: written straight from the text, each line
// must give exactly what redacting the parsed document gives, and the same lines are refused.

#include <optional>

#include "control_panel/diagnostics_strict.h"
#include "control_panel/diagnostics_strict_record.h"
#include "control_panel/diagnostics_text.h"
#include "fuzz_support.h"

using namespace sortwell;
using namespace sortwell::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static strict::RecordWriter writer;  // kept between lines, as in the archive
    std::string_view rest = fuzz::text_of(data, size);
    while (true) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        std::string written;
        const bool accepted = writer.write(line, 4, written);
        ojson doc;
        if (parse_bounded(line, doc) == ParseOutcome::Parsed) {
            FUZZ_CHECK(accepted);
            std::string expected;
            for (char c : indented_json(strict::redact_json(doc))) {
                expected.push_back(c);
                if (c == '\n') expected.append("    ");
            }
            FUZZ_CHECK(written == expected);
        } else {
            FUZZ_CHECK(!accepted);
            FUZZ_CHECK(written.empty());
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}
