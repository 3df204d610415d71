#include "core/platform.h"

#include <cstdlib>

namespace sortwell {

Platform platform_from_identifier(std::string_view identifier)
{
    if (identifier.substr(0, 3) == "win") return Platform::Windows;
    if (identifier == "darwin") return Platform::MacOS;
    return Platform::Other;
}

Platform current_platform()
{
    return platform_from_identifier(platform_identifier());
}

std::optional<std::string> env_value(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace sortwell

namespace sortwell {

FileLock::~FileLock()
{
    release();
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_)
{
    other.handle_ = -1;
}

}  // namespace sortwell
