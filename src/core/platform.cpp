/*
 * Sorts the build's identifier into a platform, and passes a file lock's handle from one object to
 * another.
 */
#include "core/platform.h"

namespace sortwell {

Platform platform_from_identifier(std::string_view identifier)
{
    // "darwin" contains "win" too, so just the beginning is compared.
    if (identifier.substr(0, 3) == "win") return Platform::Windows;
    if (identifier == "darwin") return Platform::MacOS;
    return Platform::Other;
}

Platform current_platform()
{
    return platform_from_identifier(platform_identifier());
}

}  // namespace sortwell

namespace sortwell {

FileLock::~FileLock()
{
    release();
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_)
{
    // With -1 the source's destructor releases nothing.
    other.handle_ = -1;
}

}  // namespace sortwell
