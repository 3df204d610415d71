// The running build's machine on Windows: the target it was compiled for, which is what the
// downloads must match (an x64 build under emulation still wants the x64 installer).
#ifdef _WIN32

#include "control_panel/build_identity.h"

namespace sortwell::update {

std::string running_machine_name()
{
#if defined(_M_ARM64) || defined(__aarch64__)
    return "ARM64";
#elif defined(_M_X64) || defined(_M_AMD64) || defined(__x86_64__)
    return "AMD64";
#elif defined(_M_IX86) || defined(__i386__)
    return "x86";
#else
    return {};
#endif
}

}  // namespace sortwell::update

#endif  // _WIN32
