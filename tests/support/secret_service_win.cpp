#include "support/secret_service.h"

namespace sortwell::testing {

// Windows seals the token cache with the user's data protection (CryptProtectData), which needs
// no service: there is nothing to start.
std::string start_secret_service() { return ""; }

}  // namespace sortwell::testing
