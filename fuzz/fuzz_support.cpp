/*
 * Gives the process one scratch folder: the first call of scratch_dir creates it under the
 * system's temporary folder, later calls return the same path, and a normal exit removes it with
 * its contents.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>

namespace sortwell::fuzz {

namespace {

struct Scratch {
    Scratch()
    {
        // A new folder of this process's own: created, never found.
        std::random_device random;
        const std::filesystem::path temp = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = temp / ("sortwell-fuzz-" + std::to_string(random()));
            std::error_code ec;
            // For a name already taken this returns false, so the loop tries another random
            // number.
            if (std::filesystem::create_directory(candidate, ec)) {
                path = candidate;
                return;
            }
        }
        std::fputs("cannot make a scratch folder\n", stderr);
        std::abort();
    }
    ~Scratch()
    {
        // With an error code remove_all reports a failed removal here instead of throwing from a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& scratch_dir()
{
    static Scratch scratch;
    return scratch.path;
}

}  // namespace sortwell::fuzz
