// Rotation markers in a routed copy's body: after removal no marker is left, including one
// formed by removing another, and nothing but markers is removed.

#include "engine/return_registry.h"
#include "engine/routed_email.h"
#include "fuzz_support.h"

using namespace sortwell;
using namespace sortwell::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = fuzz::text_of(data, size);
    const std::string out = remove_rotate_markers(text);
    FUZZ_CHECK(find_rotate_markers(out).empty());
    FUZZ_CHECK((text.size() - out.size()) % ROTATE_MARKER_LENGTH == 0);
    if (find_rotate_markers(text).empty()) FUZZ_CHECK(out == text);
    return 0;
}
