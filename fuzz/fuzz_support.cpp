#include "fuzz_support.h"

#include <string>
#include <system_error>

#include <unistd.h>

namespace sortwell::fuzz {

namespace {

struct Scratch {
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sortwell-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~Scratch()
    {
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
