#pragma once
// The application version: shown in the window title and the account page, and sent to the
// router-lock service.

#include <string_view>

namespace sortwell {

inline constexpr std::string_view APP_VERSION = "1.0.2";

}  // namespace sortwell
