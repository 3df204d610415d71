/*
 * Signs a user in to the Microsoft identity service with the OAuth device code flow, renews tokens
 * with refresh tokens, and keeps the results in the token cache. A fresh sign-in runs
 * initiate_device_flow, whose returned object is then passed to acquire_token_by_device_flow for
 * polling. Later calls go through get_accounts and acquire_token_silent, which answers from the
 * cache or spends a refresh token. Both token paths post through post_form and end in
 * store_tokens, which updates the cache under its mutex. Refusals by the service come back as
 * objects with "error" and "error_description", while an answer that is not a JSON object throws
 * SignInError.
 */
#include "graph/sign_in_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/platform.h"
#include "core/text.h"
#include "net/http_client.h"

namespace sortwell::graph {
namespace {

constexpr std::string_view GRAPH_RESOURCE = "https://graph.microsoft.com";
constexpr const char* DEVICE_CODE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
// This and the two lifetimes below stand in when the service's answer holds no usable number; the
// slow-down step is added to the polling interval each time the service asks for it.
constexpr std::int64_t DEFAULT_INTERVAL_SECONDS = 5;
constexpr std::int64_t SLOW_DOWN_SECONDS = 5;
constexpr std::int64_t DEFAULT_FLOW_SECONDS = 900;
constexpr std::int64_t DEFAULT_EXPIRES_IN = 3600;

// Scopes that ask for the account itself; they belong to no resource.
constexpr std::string_view RESERVED_SCOPES[] = {"offline_access", "openid", "profile", "email"};
// Added to every request: a refresh token ("offline_access") and the account ("openid", "profile").
constexpr std::string_view ACCOUNT_SCOPES[] = {"offline_access", "openid", "profile"};

// Host names of the public cloud that the libraries treat as one.
constexpr std::string_view PUBLIC_CLOUD_ALIASES[] = {
    "login.microsoftonline.com", "login.windows.net", "login.microsoft.com", "sts.windows.net"};

// Guards g_sleep, which set_sign_in_sleep may replace while another thread is polling.
std::mutex g_sleep_mutex;
SleepFunction g_sleep;

// Waits `seconds`, or less once `stop` is requested.
void sleep_for(double seconds, const std::stop_token& stop)
{
    SleepFunction fn;
    {
        // The function is copied under the lock and called after it is released, so a long
        // replacement sleep does not block set_sign_in_sleep.
        std::lock_guard lock(g_sleep_mutex);
        fn = g_sleep;
    }
    // A replacement gets only the duration and not the stop token, so the caller has to check for
    // a stop itself after the wait.
    if (fn) {
        fn(seconds);
        return;
    }
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // Nobody notifies this local condition variable. The predicate stays false, so a spurious
    // wake-up goes back to waiting, and only the timeout or a stop request ends the wait.
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::floor(current_clock().unix_seconds())); }

// Changes only A to Z, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through untouched.
std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool same_ci(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Two hosts match when they are equal apart from case or when both are aliases of the public
// cloud, so an entry stored under "login.windows.net" is found for "login.microsoftonline.com".
// Any other host matches only itself.
bool same_environment(std::string_view a, std::string_view b)
{
    if (same_ci(a, b)) return true;
    auto in_cloud = [](std::string_view h) {
        std::string l = ascii_lower(h);
        return std::find(std::begin(PUBLIC_CLOUD_ALIASES), std::end(PUBLIC_CLOUD_ALIASES), l)
            != std::end(PUBLIC_CLOUD_ALIASES);
    };
    return in_cloud(a) && in_cloud(b);
}

bool is_reserved(std::string_view scope)
{
    std::string l = ascii_lower(scope);
    return std::find(std::begin(RESERVED_SCOPES), std::end(RESERVED_SCOPES), l) != std::end(RESERVED_SCOPES);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of blanks count as one separator, and leading or trailing ones add no empty scope; blank
// text gives an empty list.
std::vector<std::string> split_scopes(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_blank(text[j])) ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string join_scopes(const std::vector<std::string>& scopes)
{
    std::string out;
    for (const auto& s : scopes) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

// Short scope names ("Mail.Read") are Graph's; a full one names its resource before the last "/".
std::string resource_of(std::string_view scope)
{
    // An account scope gives an empty resource, which callers must not treat as a resource of its
    // own.
    if (scope.find("://") == std::string_view::npos) return is_reserved(scope) ? "" : std::string(GRAPH_RESOURCE);
    auto slash = scope.rfind('/');
    return ascii_lower(scope.substr(0, slash));
}

std::string normalized_scope(std::string_view scope)
{
    if (scope.find("://") == std::string_view::npos && !is_reserved(scope))
        return ascii_lower(std::string(GRAPH_RESOURCE) + "/" + std::string(scope));
    return ascii_lower(scope);
}

bool is_default_scope(std::string_view scope) { return ascii_lower(scope).ends_with("/.default"); }

// Whether an access token granted for `target` serves `requested`. The service answers a
// ".default" request with the granted short names, so ".default" matches by resource.
bool target_covers(std::string_view target, const std::vector<std::string>& requested)
{
    std::vector<std::string> granted = split_scopes(target);
    bool any = false;
    for (const auto& r : requested) {
        // Account scopes open no resource, so their absence from the granted target does not rule
        // a token out.
        if (is_reserved(r)) continue;
        any = true;
        bool found = false;
        for (const auto& g : granted) {
            if (is_default_scope(r) ? resource_of(g) == resource_of(r) : normalized_scope(g) == normalized_scope(r)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    // False when the request held nothing but account scopes, or nothing at all; otherwise every
    // cached token would seem to serve it.
    return any;
}

// True when at least one scope on each side names the same resource, even if the scopes themselves
// differ.
bool share_resource(std::string_view a, std::string_view b)
{
    for (const auto& x : split_scopes(a)) {
        std::string rx = resource_of(x);
        // Without this skip, two targets that both list "openid" would match on the empty resource
        // and look related.
        if (rx.empty()) continue;
        for (const auto& y : split_scopes(b))
            if (resource_of(y) == rx) return true;
    }
    return false;
}

// Builds the "scope" field: the caller's scopes first, then the account scopes not already there.
// Duplicates are dropped without regard to case and the first spelling stays, so {"Mail.Read",
// "openid"} gives "Mail.Read openid offline_access profile".
std::string request_scope(const std::vector<std::string>& scopes)
{
    std::vector<std::string> all;
    auto add = [&all](std::string_view s) {
        for (const auto& have : all)
            if (same_ci(have, s)) return;
        all.emplace_back(s);
    };
    for (const auto& s : scopes) add(s);
    for (std::string_view s : ACCOUNT_SCOPES) add(s);
    return join_scopes(all);
}

// Accepts the URL-safe and the standard alphabet, with or without padding. Decoding stops at the
// first "=", and a foreign character makes the whole result empty rather than partial.
std::string base64url_decode(std::string_view in)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-' || c == '+') return 62;
        if (c == '_' || c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=') break;
        int v = value(c);
        if (v < 0) return {};
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        // Each character adds six bits and a byte is taken once eight are waiting. For "TW" the
        // values 19 and 22 give 1238 with 12 bits; shifted right by 4 that is 77, "M", and 4 bits
        // stay for the next byte. Older bits run off the top of the unsigned word harmlessly, as
        // at most 12 are ever needed.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Yields an empty object for text that does not decode to a JSON object, so callers can look up
// members without checking first.
ojson decode_json_object(std::string_view base64url)
{
    ojson v = parse_json_or_discarded<ojson>(base64url_decode(base64url));
    return v.is_object() ? v : ojson::object();
}

// The claims of an ID token. The token comes straight from the token endpoint over a verified
// connection, so its signature is not checked again.
ojson id_token_claims(std::string_view id_token)
{
    // An ID token is three parts joined by dots, and the claims are the middle one. With fewer
    // than two dots there is nothing to read and the claims are empty.
    auto first = id_token.find('.');
    if (first == std::string_view::npos) return ojson::object();
    auto second = id_token.find('.', first + 1);
    if (second == std::string_view::npos) return ojson::object();
    return decode_json_object(id_token.substr(first + 1, second - first - 1));
}

// The parts of an authority address: host without port, lower-cased, and the tenant segment.
void split_authority(const std::string& authority, std::string& environment, std::string& realm)
{
    std::string_view rest(authority);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // A host with a closing bracket is an IPv6 literal, whose last colon may belong to the
    // address, so it is not cut.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, colon);
    environment = ascii_lower(host);
    realm.clear();
    if (slash != std::string_view::npos) {
        std::string_view path = rest.substr(slash + 1);
        realm = std::string(path.substr(0, path.find('/')));
    }
}

// A missing member and a null one both read as empty text, so callers test only for emptiness.
std::string text_member(const ojson& obj, std::string_view key)
{
    const ojson* m = member(obj, key);
    if (!m || m->is_null()) return {};
    return text_of(*m);
}

// An answer counts as a success only with a non-empty string token and no "error" member; an error
// outweighs a token that came with it.
bool has_access_token(const ojson& answer)
{
    const ojson* at = member(answer, "access_token");
    return at && at->is_string() && !at->get_ref<const std::string&>().empty() && !member(answer, "error");
}

// The failure record: only the service's "error" and "error_description", nothing else of the
// answer (which may echo request values).
ojson error_record(const ojson& answer, long status)
{
    // The HTTP status serves only the fallback text. When the service names an error, that name
    // and its description are passed on and the status is ignored.
    ojson r = ojson::object();
    std::string error = text_member(answer, "error");
    std::string description = text_member(answer, "error_description");
    if (error.empty()) {
        error = "invalid_response";
        if (description.empty())
            description = "The Microsoft sign-in service answered HTTP " + std::to_string(status) + " without a token.";
    }
    r["error"] = error;
    r["error_description"] = description;
    return r;
}

}  // namespace

// SORTWELL_AUTHORITY_HOST replaces the default host when set. Trailing slashes are dropped because
// authority_for_tenant adds its own before the tenant.
std::string authority_host()
{
    std::string host = env_value("SORTWELL_AUTHORITY_HOST").value_or(DEFAULT_AUTHORITY_HOST);
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host;
}

std::string authority_for_tenant(const std::string& tenant_id)
{
    // The tenant comes from the configuration: encoded, it can only ever be one path segment.
    return authority_host() + "/" + net::url_encode_component(tenant_id);
}

// Takes effect from the next wait, since one already begun works on its own copy. An empty
// function brings back the real wait.
void set_sign_in_sleep(SleepFunction sleep)
{
    std::lock_guard lock(g_sleep_mutex);
    g_sleep = std::move(sleep);
}

PublicClientApplication::PublicClientApplication(std::string client_id, std::string authority, TokenCache& cache)
    : client_id_(std::move(client_id)), authority_(std::move(authority)), cache_(cache)
{
    while (!authority_.empty() && authority_.back() == '/') authority_.pop_back();
    // Must follow the trimming above. The environment and realm derived here are what cache
    // entries are later matched against and stored under.
    split_authority(authority_, environment_, realm_);
}

// Posts one form below the authority and returns the service's JSON object. Error answers are
// returned and not thrown, because the device flow reads "authorization_pending" and "slow_down"
// from them to decide whether to go on.
ojson PublicClientApplication::post_form(const std::string& endpoint,
                                         const std::vector<std::pair<std::string, std::string>>& fields)
{
    net::HttpRequest req;
    req.method = "POST";
    req.url = authority_ + "/oauth2/v2.0/" + endpoint;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = net::form_encode(fields);
    net::HttpResponse resp = net::perform(req);
    ojson answer = parse_json_or_discarded<ojson>(resp.body);
    if (!answer.is_object())
        throw SignInError("The Microsoft sign-in service gave an answer that is not JSON (HTTP "
                          + std::to_string(resp.status) + ")");
    // A failed status without an "error" member is turned into an error record, so callers can
    // judge by the object alone. An answer that names its error is kept as it came.
    if (resp.status != 200 && !member(answer, "error")) answer = error_record(answer, resp.status);
    return answer;
}

// Lists the accounts of this environment, one for each home account id. The cache can hold the
// same account once per realm, as store_tokens matches on realm too; the first in cache order is
// returned.
std::vector<ojson> PublicClientApplication::get_accounts() const
{
    std::vector<ojson> out;
    for (const ojson& account : cache_.accounts()) {
        if (!same_environment(text_member(account, "environment"), environment_)) continue;
        std::string home = text_member(account, "home_account_id");
        bool seen = std::any_of(out.begin(), out.end(),
                                [&](const ojson& a) { return text_member(a, "home_account_id") == home; });
        if (!seen) out.push_back(account);
    }
    return out;
}

// Tries a cached access token first and then one refresh request. Returns nullopt when the account
// has no id or there is no refresh token to use, which leaves only a new sign-in; a refused
// refresh returns an error record instead.
std::optional<ojson> PublicClientApplication::acquire_token_silent(const std::vector<std::string>& scopes,
                                                                   const ojson& account)
{
    const std::string home = text_member(account, "home_account_id");
    if (home.empty()) return std::nullopt;
    auto mine = [&](const ojson& e) {
        return same_ci(text_member(e, "home_account_id"), home)
            && same_environment(text_member(e, "environment"), environment_)
            && same_ci(text_member(e, "client_id"), client_id_);
    };

    // Read once, so that the margin test and the reported remaining lifetime rest on the same
    // moment.
    const std::int64_t now = now_seconds();
    std::optional<ojson> best;
    std::int64_t best_expiry = 0;
    for (const auto& [key, at] : cache_.find(cache_kind::ACCESS_TOKEN, [&](const ojson& e) {
             return mine(e) && same_ci(text_member(e, "realm"), realm_)
                 && target_covers(text_member(e, "target"), scopes);
         })) {
        const ojson* exp = member(at, "expires_on");
        auto expires_on = exp ? to_int(*exp) : std::nullopt;
        // An entry whose expiry is missing or unreadable is passed over like one about to expire.
        // A token with exactly the margin left is still used.
        if (!expires_on || *expires_on - now < ACCESS_TOKEN_MARGIN_SECONDS) continue;
        if (text_member(at, "secret").empty()) continue;
        // Among the usable tokens the one that lasts longest wins; on equal expiry the first found
        // stays.
        if (!best || *expires_on > best_expiry) {
            best = at;
            best_expiry = *expires_on;
        }
    }
    if (best) {
        ojson r = ojson::object();
        r["access_token"] = text_member(*best, "secret");
        std::string type = text_member(*best, "token_type");
        r["token_type"] = type.empty() ? "Bearer" : type;
        // The lifetime still left, not the one granted: a token expiring at 5000 and read at 4000
        // reports 1000.
        r["expires_in"] = best_expiry - now;
        r["scope"] = text_member(*best, "target");
        r["home_account_id"] = home;
        return r;
    }

    // Neither realm nor target is compared here, unlike for access tokens: the wanted scopes go
    // into the request, and the service decides whether this refresh token may serve them.
    auto rts = cache_.find(cache_kind::REFRESH_TOKEN, [&](const ojson& e) {
        return mine(e) && !text_member(e, "secret").empty();
    });
    if (rts.empty()) return std::nullopt;
    // Peers leave one refresh token per scope set they signed in with; the one obtained last is
    // the one most likely still accepted. Ties keep cache order.
    auto modified = [](const ojson& e) {
        const ojson* t = member(e, "last_modification_time");
        // An entry without a readable time counts as 0 and so sorts behind the dated ones.
        return (t ? to_int(*t) : std::nullopt).value_or(0);
    };
    std::stable_sort(rts.begin(), rts.end(),
                     [&](const auto& a, const auto& b) { return modified(a.second) > modified(b.second); });
    // Only the newest token is tried. The whole entry is kept as read, because store_tokens finds
    // it in the cache again by comparing it in full.
    const ojson used = rts.front().second;
    ojson answer = post_form("token", {
                                          {"grant_type", "refresh_token"},
                                          {"client_id", client_id_},
                                          {"refresh_token", text_member(used, "secret")},
                                          {"scope", request_scope(scopes)},
                                          {"client_info", "1"},
                                      });
    // A refusal returns before store_tokens, so this call leaves the cache as it was.
    if (!has_access_token(answer)) return error_record(answer, 400);
    return store_tokens(answer, scopes, home, &used);
}

// Asks for a device code and returns the service's answer, including the "user_code" to show,
// extended with what the polling needs. Nothing is written to the cache yet.
ojson PublicClientApplication::initiate_device_flow(const std::vector<std::string>& scopes)
{
    ojson answer = post_form("devicecode", {{"client_id", client_id_}, {"scope", request_scope(scopes)}});
    if (member(answer, "error") || text_member(answer, "user_code").empty()) return error_record(answer, 400);
    ojson flow = answer;
    const ojson* expires_in = member(answer, "expires_in");
    auto lifetime = expires_in ? to_int(*expires_in) : std::nullopt;
    // Turned into a fixed point in time, so that time spent before polling starts counts as well:
    // 600 seconds granted at 1000 give 1600.
    flow["expires_at"] = now_seconds() + lifetime.value_or(DEFAULT_FLOW_SECONDS);
    // Replaces any "scope" in the answer with the requested list, which store_tokens falls back on
    // when the token answer names no scopes.
    flow["scope"] = scopes;
    return flow;
}

// Blocks the calling thread, polling until the user finishes, the service refuses, the code
// expires or a stop is requested. SignInError from post_form is not caught here, so it ends the
// polling too.
ojson PublicClientApplication::acquire_token_by_device_flow(const ojson& flow, std::stop_token stop)
{
    auto cancelled = [] {
        ojson r = ojson::object();
        r["error"] = "authorization_cancelled";
        r["error_description"] = "The sign-in was cancelled before it was completed.";
        return r;
    };
    const std::string device_code = text_member(flow, "device_code");
    if (device_code.empty()) {
        ojson r = ojson::object();
        r["error"] = "invalid_request";
        r["error_description"] = "The device flow holds no device code.";
        return r;
    }
    const ojson* iv = member(flow, "interval");
    // At least one second, so that an interval of zero or less cannot turn the loop into constant
    // requests.
    std::int64_t interval = std::max<std::int64_t>(1, (iv ? to_int(*iv) : std::nullopt).value_or(DEFAULT_INTERVAL_SECONDS));
    const ojson* ea = member(flow, "expires_at");
    std::int64_t expires_at = (ea ? to_int(*ea) : std::nullopt).value_or(now_seconds() + DEFAULT_FLOW_SECONDS);
    std::vector<std::string> scopes;
    if (const ojson* s = member(flow, "scope"); s && s->is_array())
        for (const auto& x : *s)
            if (x.is_string()) scopes.push_back(x.get<std::string>());

    for (;;) {
        // The wait comes before the first request as well, since the interval is the least time
        // the service wants between polls and the user needs time to enter the code.
        sleep_for(static_cast<double>(interval), stop);
        // Checked before the expiry, so a sign-in given up during the wait is reported as
        // cancelled even if its code has run out by then.
        if (stop.stop_requested()) return cancelled();
        if (now_seconds() >= expires_at) {
            ojson r = ojson::object();
            r["error"] = "expired_token";
            r["error_description"] = "The sign-in code expired before the sign-in was completed.";
            return r;
        }
        ojson answer = post_form("token", {
                                              {"grant_type", DEVICE_CODE_GRANT},
                                              {"client_id", client_id_},
                                              {"device_code", device_code},
                                              {"client_info", "1"},
                                          });
        // A sign-in given up while the last poll was under way stores nothing.
        if (stop.stop_requested()) return cancelled();
        // The empty home id and the null refresh token tell store_tokens that this is a new
        // sign-in and not a refresh.
        if (has_access_token(answer)) return store_tokens(answer, scopes, "", nullptr);
        std::string error = text_member(answer, "error");
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // The longer interval stays for the rest of the flow: starting from 5, one such answer
            // makes it 10 and a second 15.
            interval += SLOW_DOWN_SECONDS;
            continue;
        }
        // authorization_declined, expired_token, bad_verification_code and anything else end it.
        return error_record(answer, 400);
    }
}

// Writes a successful answer into the cache and returns the result for the caller. A non-null
// used_refresh_token marks a refresh, which updates that entry and leaves the account record
// alone; null marks a new sign-in, which replaces the client's refresh tokens and records the
// account if an ID token came.
ojson PublicClientApplication::store_tokens(const ojson& answer, const std::vector<std::string>& requested_scopes,
                                            const std::string& known_home_account_id, const ojson* used_refresh_token)
{
    const std::int64_t now = now_seconds();
    const std::string access_token = text_member(answer, "access_token");
    const std::string refresh_token = text_member(answer, "refresh_token");
    const std::string id_token = text_member(answer, "id_token");
    const ojson claims = id_token.empty() ? ojson::object() : id_token_claims(id_token);
    const ojson client_info = decode_json_object(text_member(answer, "client_info"));

    // The id is built from client_info when both parts are there, "u1" and "t1" giving "u1.t1".
    // Otherwise a refresh keeps the id it was called with, and a new sign-in falls back on the
    // "sub" claim.
    std::string home;
    std::string uid = text_member(client_info, "uid");
    std::string utid = text_member(client_info, "utid");
    if (!uid.empty() && !utid.empty()) home = uid + "." + utid;
    else if (!known_home_account_id.empty()) home = known_home_account_id;
    else home = text_member(claims, "sub");

    // Scopes joined by single blanks, as the peers write them (their keys end with them).
    std::string target = join_scopes(split_scopes(text_member(answer, "scope")));
    if (target.empty()) target = join_scopes(requested_scopes);
    const ojson* ei = member(answer, "expires_in");
    const std::int64_t expires_in = (ei ? to_int(*ei) : std::nullopt).value_or(DEFAULT_EXPIRES_IN);
    const ojson* xi = member(answer, "ext_expires_in");
    // Without a value of its own the extended lifetime equals the normal one.
    const std::int64_t ext_expires_in = (xi ? to_int(*xi) : std::nullopt).value_or(expires_in);
    std::string token_type = text_member(answer, "token_type");
    if (token_type.empty()) token_type = "Bearer";

    auto same_account = [&](const ojson& e) {
        return same_ci(text_member(e, "home_account_id"), home)
            && same_environment(text_member(e, "environment"), environment_);
    };
    auto same_client = [&](const ojson& e) { return same_account(e) && same_ci(text_member(e, "client_id"), client_id_); };

    // Taken only after the network request has finished and held to the end, so others who take
    // this mutex never see the old access tokens removed and the new one not yet there.
    std::lock_guard lock(cache_.mutex());

    // A new access token supersedes the ones held for the same resource.
    cache_.remove(cache_kind::ACCESS_TOKEN, [&](const ojson& e) {
        // Tokens for other resources stay. A new token for "Mail.Read Files.Read" replaces one for
        // "Mail.Read", as both belong to Graph, even where the old one held scopes the new one
        // lacks.
        return same_client(e) && same_ci(text_member(e, "realm"), realm_) && share_resource(text_member(e, "target"), target);
    });
    ojson at = ojson::object();
    at["credential_type"] = cache_kind::ACCESS_TOKEN;
    at["secret"] = access_token;
    at["home_account_id"] = home;
    at["environment"] = environment_;
    at["client_id"] = client_id_;
    at["target"] = target;
    at["realm"] = realm_;
    at["token_type"] = token_type;
    at["cached_at"] = time_text(now);
    // Stored as a point in time and not a duration: 3600 seconds granted at 1000 give 4600, which
    // acquire_token_silent later compares with the clock.
    at["expires_on"] = time_text(now + expires_in);
    at["extended_expires_on"] = time_text(now + ext_expires_in);
    if (const ojson* ri = member(answer, "refresh_in"); ri && to_int(*ri))
        at["refresh_on"] = time_text(now + *to_int(*ri));
    cache_.put(cache_kind::ACCESS_TOKEN, access_token_key(home, environment_, client_id_, realm_, target), at);

    // A refresh answer may bring no new refresh token; the one in the cache then stays as it is.
    if (!refresh_token.empty()) {
        if (used_refresh_token) {
            // The used entry carries the new secret and keeps everything else, its scopes too,
            // so a peer refreshing it after this finds it under the same key.
            ojson rt = *used_refresh_token;
            rt["secret"] = refresh_token;
            rt["last_modification_time"] = time_text(now);
            // Comparing the full entry singles out the one that was sent, so the account's other
            // refresh tokens are not overwritten.
            cache_.store(cache_kind::REFRESH_TOKEN, [&](const ojson& e) { return e == *used_refresh_token; }, rt);
        } else {
            // A new sign-in: its refresh token supersedes what the account held for this client.
            ojson rt = ojson::object();
            rt["credential_type"] = cache_kind::REFRESH_TOKEN;
            rt["secret"] = refresh_token;
            rt["home_account_id"] = home;
            rt["environment"] = environment_;
            rt["client_id"] = client_id_;
            rt["target"] = target;
            rt["last_modification_time"] = time_text(now);
            if (member(answer, "foci")) rt["family_id"] = text_member(answer, "foci");
            // Has to come before the put: the new entry matches same_client too and would
            // otherwise be removed again.
            cache_.remove(cache_kind::REFRESH_TOKEN, same_client);
            cache_.put(cache_kind::REFRESH_TOKEN, refresh_token_key(home, environment_, client_id_, target), rt);
        }
    }

    if (!id_token.empty()) {
        ojson idt = ojson::object();
        idt["credential_type"] = cache_kind::ID_TOKEN;
        idt["secret"] = id_token;
        idt["home_account_id"] = home;
        idt["environment"] = environment_;
        idt["realm"] = realm_;
        idt["client_id"] = client_id_;
        // One ID token is kept for each account, client and realm, so a later one takes the place
        // of the earlier.
        cache_.store(cache_kind::ID_TOKEN,
                     [&](const ojson& e) { return same_client(e) && same_ci(text_member(e, "realm"), realm_); }, idt);
    }

    // A refresh leaves the account alone, so it cannot bring back one that a peer just signed out.
    if (!id_token.empty() && !used_refresh_token) {
        // The local id is the "oid" claim or else "sub", and the name is "preferred_username" or
        // else "upn"; with neither claim the member is stored empty.
        std::string local_id = text_member(claims, "oid");
        if (local_id.empty()) local_id = text_member(claims, "sub");
        std::string username = text_member(claims, "preferred_username");
        if (username.empty()) username = text_member(claims, "upn");
        ojson acct = ojson::object();
        acct["home_account_id"] = home;
        acct["environment"] = environment_;
        acct["realm"] = realm_;
        acct["local_account_id"] = local_id;
        acct["username"] = username;
        acct["authority_type"] = "MSSTS";
        cache_.store(cache_kind::ACCOUNT,
                     [&](const ojson& e) { return same_account(e) && same_ci(text_member(e, "realm"), realm_); }, acct);
    }

    // Written on a refresh as well as on a sign-in, with one record for each client and
    // environment. It carries a family id only when this answer names one.
    ojson meta = ojson::object();
    meta["client_id"] = client_id_;
    meta["environment"] = environment_;
    if (member(answer, "foci")) meta["family_id"] = text_member(answer, "foci");
    cache_.store(cache_kind::APP_METADATA,
                 [&](const ojson& e) {
                     return same_ci(text_member(e, "client_id"), client_id_)
                         && same_environment(text_member(e, "environment"), environment_);
                 },
                 meta);

    // Has the same members as the answer acquire_token_silent builds from the cache, so callers
    // need not know where a token came from.
    ojson r = ojson::object();
    r["access_token"] = access_token;
    r["token_type"] = token_type;
    r["expires_in"] = expires_in;
    r["scope"] = target;
    r["home_account_id"] = home;
    return r;
}

}  // namespace sortwell::graph
