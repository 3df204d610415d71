#include "control_panel/update_check.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "control_panel/vendor.h"
#include "core/text.h"
#include "net/http_client.h"

namespace sortwell::update {

std::string feed_url()
{
    // Set but empty counts as set: it is used as it is, and the check then fails.
    if (const char* value = std::getenv("SORTWELL_UPDATE_FEED_URL")) return trim(value);
    return std::string(vendor::UPDATE_FEED_URL);
}

json fetch_feed(const std::string& url)
{
    if (url.empty()) throw std::runtime_error("No update feed address is set.");
    net::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout = FEED_TIMEOUT;
    request.total_timeout = FEED_TIMEOUT;
    const net::HttpResponse response = net::perform(request);
    // An error page, even one in JSON, is no update information.
    if (response.status < 200 || response.status > 299)
        throw std::runtime_error("Update feed answered HTTP " + std::to_string(response.status));
    return parse_feed(response.body);
}

UpdateInfo check_for_update(const std::string& url, std::string_view app_version, const BuildIdentity& build)
{
    return evaluate_feed(fetch_feed(url), app_version, build);
}

std::string last_checked_text(std::optional<double> seconds_since_check)
{
    if (!seconds_since_check) return "Last checked: Never";
    const double whole = std::floor(*seconds_since_check);
    // A clock set back shows "Just now" rather than a negative age.
    const std::int64_t s = whole > 0 ? static_cast<std::int64_t>(std::fmin(whole, 9.0e15)) : 0;
    std::string ago;
    if (s < 60) ago = "Just now";
    else if (s < 120) ago = "1 minute ago";
    else if (s < 3600) ago = std::to_string(s / 60) + " minutes ago";
    else if (s < 7200) ago = "1 hour ago";
    else ago = std::to_string(s / 3600) + " hours ago";
    return "Last checked: " + ago;
}

}  // namespace sortwell::update
