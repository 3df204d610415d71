/*
 * Always answers false, for builds that are not Windows programs.
 */
#include "support/wine.h"

namespace sortwell::testing {

bool running_under_wine() { return false; }

}  // namespace sortwell::testing
