// The token cache reader: any text is read or refused with TokenCacheError (the old content
// kept), and what is read is written back and read again unchanged.

#include "fuzz_support.h"
#include "graph/token_cache.h"

using namespace sortwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    graph::TokenCache cache;
    try {
        cache.deserialize(fuzz::text_of(data, size));
    } catch (const graph::TokenCacheError&) {
        FUZZ_CHECK(cache.state() == graph::TokenCache().state());
        return 0;
    }
    const ojson first = cache.state();
    (void)cache.accounts();
    const std::string text = cache.serialize();
    graph::TokenCache again;
    again.deserialize(text);
    FUZZ_CHECK(again.state() == first);
    FUZZ_CHECK(again.serialize() == text);
    return 0;
}
