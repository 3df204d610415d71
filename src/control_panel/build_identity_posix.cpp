// The running machine's name on POSIX systems.
#ifndef _WIN32

#include <sys/utsname.h>

#include "control_panel/build_identity.h"

namespace sortwell::update {

std::string running_machine_name()
{
    struct utsname info {};
    if (::uname(&info) != 0) return {};
    return info.machine;
}

}  // namespace sortwell::update

#endif  // !_WIN32
