#pragma once
// The account page's update check: where the feed is, fetching and judging it, and how long
// ago the last check was in the page's words. Blocking; the page runs it off the GUI thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "control_panel/build_identity.h"
#include "control_panel/update_feed.h"

namespace sortwell::update {

// Every feed request gives up after this long.
inline constexpr std::chrono::milliseconds FEED_TIMEOUT{5000};

// SORTWELL_UPDATE_FEED_URL, trimmed, whenever it is set (an empty value stays empty and makes
// every check fail); otherwise the vendor's feed.
std::string feed_url();

// GET `url` (TLS verified, FEED_TIMEOUT) and parse_feed() the answer. Throws std::runtime_error
// (net::HttpError included) when no feed document came back.
json fetch_feed(const std::string& url);

// fetch_feed then evaluate_feed.
UpdateInfo check_for_update(const std::string& url, std::string_view app_version, const BuildIdentity& build);

// "Last checked: Never" without a check; otherwise "Last checked: " and "Just now", "1 minute
// ago", "{n} minutes ago", "1 hour ago" or "{n} hours ago" for the whole seconds since it.
std::string last_checked_text(std::optional<double> seconds_since_check);

}  // namespace sortwell::update
