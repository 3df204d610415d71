/*
 * Lowers the process's RLIMIT_FSIZE on construction and puts the old limit back on destruction.
 */
#include "support/file_size_limit.h"

#include <sys/resource.h>

#include <csignal>

namespace sortwell::testing {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    previous_ = static_cast<std::uint64_t>(limit.rlim_cur);
    // The write fails with EFBIG instead of the signal ending the process.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; the hard one stays, so the destructor may raise the soft limit
    // again without special rights.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (active_) {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(previous_);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::signal(SIGXFSZ, previous_handler_ ? previous_handler_ : SIG_DFL);
}

}  // namespace sortwell::testing
