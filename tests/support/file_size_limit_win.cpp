#include "support/file_size_limit.h"

namespace sortwell::testing {

// Windows limits no process's file sizes.
FileSizeLimit::FileSizeLimit(std::uint64_t) {}
FileSizeLimit::~FileSizeLimit() = default;

}  // namespace sortwell::testing
