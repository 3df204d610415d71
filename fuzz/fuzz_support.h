#pragma once
// What the fuzz targets share: the entry point libFuzzer calls, a check that stops the run on a
// broken property (abort, so libFuzzer and the replay test both report it), and a scratch
// folder for the readers that take a file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace sortwell::fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

// A folder of its own for this process, removed at exit.
const std::filesystem::path& scratch_dir();

}  // namespace sortwell::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::sortwell::fuzz::property_failed(#cond, __FILE__, __LINE__))
