#pragma once
// The maker's addresses, kept together: the services Sortwell talks to by default and the
// places the panel sends people for downloads and help. Each service address has an
// environment override where it is used.

#include <string_view>

namespace sortwell::vendor {

inline constexpr std::string_view ROUTER_LOCK_URL = "https://lock.sortwell.app";
inline constexpr std::string_view UPDATE_FEED_URL = "https://updates.sortwell.app/feed.json";
inline constexpr std::string_view DOWNLOAD_PAGE_URL = "https://sortwell.app/download";
inline constexpr std::string_view HELP_CENTRE_URL = "https://help.sortwell.app";
inline constexpr std::string_view SUPPORT_EMAIL = "support@sortwell.app";

}  // namespace sortwell::vendor
