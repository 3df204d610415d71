#include "support/temp_dir.h"

#include "core/platform.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace sortwell::testing {

TempDir::TempDir()
{
    // A new folder, the user's only, that no other test can have: created, never found.
    std::random_device random;
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::filesystem::path candidate = temp / ("sortwell-test-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
            path_ = candidate;
        }
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p)
{
    // As the program reads: on Windows a stream's open would stand in the way of a writer
    // replacing the file, and fail while the replacement's rename holds it.
    try {
        return read_whole_file(p);
    } catch (const std::system_error&) {
        throw std::runtime_error("cannot read " + p.string());
    }
}

std::vector<ojson> read_json_lines(const std::filesystem::path& p)
{
    std::vector<ojson> out;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return out;
    const std::string text = read_file(p);
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(ojson::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

void write_file(const std::filesystem::path& p, const std::string& content)
{
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << content;
}

}  // namespace sortwell::testing
