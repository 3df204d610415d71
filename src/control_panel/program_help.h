#pragma once
// The program's own two arguments, --help and --version. Everything else on the command line
// goes to the control panel (Qt's own options) as before.

#include <string>

namespace sortwell {

enum class ProgramRequest { Run, Help, Version };

// Help when an argument is "--help" or "-h", Version when one is "--version" (the first one
// given wins); otherwise Run.
ProgramRequest program_request(int argc, const char* const* argv);

// "Sortwell {version}" and a line break.
std::string version_text();

// What the program is, its options, and the environment variables it reads with their defaults.
std::string help_text();

}  // namespace sortwell
