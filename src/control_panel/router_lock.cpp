/*
 * Claims, renews and releases the lease that lets one computer at a time route a shared inbox, and
 * turns the answers into decisions and window texts. Each operation goes through make_router_lock,
 * which picks the lock service or the mailbox, and sends a payload that identifies this
 * installation by an id kept in a file. claim_before_start comes before routing, check_router_lock
 * is for the time it runs, and release_router_lock_quietly is for afterwards. Exceptions from the
 * calls end in these three functions: a failed claim refuses the start, a failed heartbeat is kept
 * apart from a lost lock, and a failed release is ignored.
 */
#include "control_panel/router_lock.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "control_panel/backend.h"
#include "control_panel/mailbox_router_lock.h"
#include "control_panel/platform_utils.h"
#include "control_panel/version.h"
#include "core/config_view.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"
#include "graph/graph_auth.h"
#include "net/http_client.h"

namespace sortwell {
namespace {

// The first `max_chars` code points of UTF-8 text (a stray continuation byte counts as part of
// the character before it).
std::string cut_chars(std::string_view text, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the top bits 10. In "é", the bytes C3 A9, only C3 starts a
        // character.
        bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The cut falls just before the first character too many, never inside one: "aéb" cut to 2
        // stops at byte 3 and gives "aé".
        if (starts_char && chars++ == max_chars) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

// The library's dump writes either no spaces at all or indented lines, so objects and arrays are
// walked here and only keys and plain values go to dump. {"a":[1,2]} comes out as {"a": [1, 2]}.
void dump_spaced(const ojson& v, std::string& out)
{
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key in a JSON value gives it the same quotes and escapes as a string
            // value.
            out += ojson(key).dump(-1, ' ', true, ojson::error_handler_t::replace);
            out += ": ";
            dump_spaced(value, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            dump_spaced(item, out);
        }
        out += ']';
    } else {
        // A host name is not guaranteed to be UTF-8: bad bytes become U+FFFD rather than failing.
        out += v.dump(-1, ' ', true, ojson::error_handler_t::replace);
    }
}

// Posts the payload to one path of the service and returns the parsed answer. A transport error, a
// status outside 200 to 299 and an unusable body all become RouterLockError, so callers need not
// know the HTTP layer.
ojson call_lock_service(std::string_view path, const ojson& config)
{
    net::HttpRequest req;
    req.method = "POST";
    req.url = router_lock_base_url() + std::string(path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = router_lock_body_text(router_lock_payload(config));
    req.connect_timeout = std::chrono::seconds(ROUTER_LOCK_TIMEOUT_SECONDS);
    req.total_timeout = std::chrono::seconds(ROUTER_LOCK_TIMEOUT_SECONDS);

    net::HttpResponse res;
    try {
        res = net::perform(req);
    } catch (const net::HttpError& e) {
        throw RouterLockError(std::string("Router lock service unreachable: ") + e.what());
    }
    if (res.status < 200 || res.status >= 300)
        throw RouterLockError("Router lock service answered HTTP " + std::to_string(res.status));
    // Bad JSON comes back as a discarded value, not as an exception, so it has to be tested for.
    ojson answer = parse_json_or_discarded<ojson>(res.body);
    if (answer.is_discarded()) throw RouterLockError("Router lock service answer is not JSON");
    // Callers read members of the answer; anything but an object is no answer to them.
    if (!answer.is_object()) throw RouterLockError("Router lock service answer is not a JSON object");
    return answer;
}

// The three operations differ only in the path they post to. The object has its own copy of the
// configuration and can outlive the caller's.
class ServiceRouterLock final : public RouterLock {
public:
    explicit ServiceRouterLock(ojson config) : config_(std::move(config)) {}
    ojson claim() override { return call_lock_service("/claim", config_); }
    ojson heartbeat() override { return call_lock_service("/heartbeat", config_); }
    ojson release() override { return call_lock_service("/release", config_); }

private:
    ojson config_;
};

// "another PC" -> "PC"
std::string_view without_another(std::string_view other_machine_label)
{
    // Fits the label into "Stop Sortwell on the PC". A label without the prefix is returned
    // unchanged; the result is a view into the caller's text and lives no longer than that.
    constexpr std::string_view prefix = "another ";
    if (other_machine_label.substr(0, prefix.size()) == prefix) other_machine_label.remove_prefix(prefix.size());
    return other_machine_label;
}

}  // namespace

bool router_lock_service_configured() { return env_value("SORTWELL_ROUTER_LOCK_URL").has_value(); }

// The environment is read on each call, so the choice is not remembered. The token callback
// captures `config` by value because it may run after the caller's reference has ended.
std::unique_ptr<RouterLock> make_router_lock(const ojson& config)
{
    if (router_lock_service_configured()) return std::make_unique<ServiceRouterLock>(config);
    // The panel never signs in by itself: only a token the engine or the setup left in the
    // shared cache is used.
    return std::make_unique<MailboxRouterLock>(router_lock_payload(config), [config]() {
        return graph::auth::get_access_token_silently(config);
    });
}

std::string router_lock_base_url()
{
    std::string url = env_value("SORTWELL_ROUTER_LOCK_URL").value_or(std::string(DEFAULT_ROUTER_LOCK_URL));
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string new_instance_id()
{
    unsigned char b[16];
    try {
        crypto::random_bytes(b, sizeof b);
    } catch (const crypto::CryptoError&) {
        // Not a RouterLockError, but claim_before_start and check_router_lock catch std::exception
        // and treat it as a failed call.
        throw std::runtime_error("Could not make a random instance id");
    }
    // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B, so the third group
    // of the id starts with "4".
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // Sets the top two bits to 10: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or
    // b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// Whatever text the file holds is used as the id, without a check of its form. Failing to read or
// to store it is tolerated; failing to make a random id is not, and reaches the caller.
std::string router_instance_id(const std::filesystem::path& id_file)
{
    try {
        std::string kept = trim(read_whole_file(id_file));
        // An empty or blank file counts as missing, so a blank id is never sent.
        if (!kept.empty()) return kept;
    } catch (const std::exception&) {
        // Missing or unreadable: a new id below.
    }
    std::string id = new_instance_id();
    try {
        // The folder has to exist before the file can be put in it, as on a first run. The line
        // break written after the id is trimmed off at the next read.
        make_private_dirs(id_file.parent_path());
        replace_file_atomically(id_file, id + "\n", "." + id_file.filename().string() + ".", ".tmp");
    } catch (const std::exception&) {
        // Not being able to keep the id only makes this installation a new instance next time.
    }
    return id;
}

std::string router_instance_id() { return router_instance_id(paths::router_instance_id()); }

std::string router_machine_label_for(std::string_view host_name, std::string_view fallback)
{
    // Trimmed before the cut, so leading blanks do not use up the limit; a name of blanks only
    // ends up empty and gives way to the fallback.
    std::string label = cut_chars(trim(host_name), ROUTER_MACHINE_LABEL_MAX_CHARS);
    return label.empty() ? std::string(fallback) : label;
}

std::string router_machine_label() { return router_machine_label_for(host_name(), platform_utils::platform_machine_label(false)); }

ojson router_lock_payload(const ojson& config)
{
    ojson body = ojson::object();
    body["shared_inbox"] = to_lower(ConfigView(config).shared_inbox);
    body["instance_id"] = router_instance_id();
    body["machine_label"] = router_machine_label();
    body["app_version"] = std::string(APP_VERSION);
    return body;
}

ojson router_lock_payload() { return router_lock_payload(backend::load_config()); }

std::string router_lock_body_text(const ojson& body)
{
    std::string out;
    dump_spaced(body, out);
    return out;
}

// Each of these three calls builds a lock, uses it once and drops it, so no lock object carries
// state from a claim to its heartbeats or release.
ojson claim_router_lock(const ojson& config) { return make_router_lock(config)->claim(); }
ojson heartbeat_router_lock(const ojson& config) { return make_router_lock(config)->heartbeat(); }
ojson release_router_lock(const ojson& config) { return make_router_lock(config)->release(); }

void release_router_lock_quietly(const ojson& config) noexcept
{
    // The function is noexcept, so an exception leaving it would end the program; hence the catch
    // for every type.
    try {
        (void)release_router_lock(config);
    } catch (...) {
        // A lease that is not released runs out by itself.
    }
}

// Not knowing who holds the lease is treated like a refusal. The toast stays empty, so only the
// box is shown.
ClaimOutcome claim_failure_outcome(std::string_view other_machine_label)
{
    ClaimOutcome out;
    out.may_start = false;
    out.box_title = "Could not check router lock";
    out.box_text = "Sortwell could not check whether this inbox is already routing on " +
                   std::string(other_machine_label) + ".";
    out.box_informative =
        "For email safety, Sortwell has not started routing. Please check your internet connection and try again.";
    return out;
}

ClaimOutcome claim_sign_in_outcome()
{
    ClaimOutcome out;
    out.may_start = false;
    out.box_title = "Microsoft sign-in needed";
    out.box_text = "Sortwell needs you to sign in to Microsoft before it can route this inbox.";
    out.box_informative =
        "For email safety, Sortwell has not started routing. Sign in to Microsoft in Sortwell setup, then try "
        "again.";
    return out;
}

ClaimOutcome claim_outcome(const ojson& answer, std::string_view other_machine_label)
{
    ClaimOutcome out;
    const ojson* allowed = member(answer, "allowed");
    // Only the boolean true permits a start. A missing member, 1 or the string "true" falls
    // through to the refusal below.
    if (allowed && allowed->is_boolean() && allowed->get<bool>()) {
        out.may_start = true;
        return out;
    }
    const ojson* holder = member(answer, "active_router");
    // The holder's details are optional in the answer; without them the texts fall back to the
    // general label and leave out the "Last seen" line.
    std::string machine = holder ? trim(str_member(*holder, "machine_label")) : std::string();
    // A blank label would read "routing this shared inbox on ."
    if (machine.empty()) machine = std::string(other_machine_label);
    std::string last_seen = holder ? trim(str_member(*holder, "last_seen_at")) : std::string();

    std::string details = "Sortwell is already routing this shared inbox on " + machine + ".";
    if (!last_seen.empty()) details += "\n\nLast seen: " + last_seen;
    details += "\n\nStop Sortwell on the " + std::string(without_another(other_machine_label)) +
               ", then try again. This prevents the same email being routed twice.";

    out.may_start = false;
    out.box_title = "Sortwell already running";
    out.box_text = "This shared inbox is already being routed.";
    out.box_informative = details;
    // The toast uses the general label even when the box above names the machine.
    out.toast = "Sortwell is already routing this inbox on " + std::string(other_machine_label) + ".";
    return out;
}

ClaimOutcome claim_before_start(const ojson& config)
{
    const std::string other = platform_utils::other_machine_label();
    try {
        return claim_outcome(claim_router_lock(config), other);
    } catch (const RouterLockSignInNeeded&) {
        // RouterLockSignInNeeded also derives from std::exception, so its handler must come first;
        // otherwise the user would be told to check the connection instead of to sign in.
        return claim_sign_in_outcome();
    } catch (const std::exception&) {
        return claim_failure_outcome(other);
    }
}

// Only a boolean true counts as held; {"held": 1} or an empty object means Lost, which stops
// routing.
HeartbeatResult heartbeat_result(const ojson& answer)
{
    const ojson* held = member(answer, "held");
    return (held && held->is_boolean() && held->get<bool>()) ? HeartbeatResult::Held : HeartbeatResult::Lost;
}

HeartbeatResult check_router_lock(const ojson& config)
{
    try {
        return heartbeat_result(heartbeat_router_lock(config));
    } catch (const std::exception&) {
        // Covers a missing sign-in as well as network errors: without an answer nothing shows that
        // the lease has gone to another computer.
        return HeartbeatResult::Failed;
    }
}

RouterLockLostTexts router_lock_lost_texts(std::string_view this_machine_capitalized,
                                           std::string_view other_machine_label)
{
    RouterLockLostTexts t;
    t.state_text = "Sortwell paused";
    t.state_colour = "#F59E0B";
    t.box_title = "Router lock lost";
    t.box_text = "Sortwell has stopped routing.";
    // The label opens the sentence, which is why it must be capitalized: "This PC no longer holds
    // the routing lock".
    t.box_informative = std::string(this_machine_capitalized) +
                        " no longer holds the routing lock for this shared inbox. This can happen if routing was "
                        "started on " +
                        std::string(other_machine_label) + ". Your emails will remain safely in Outlook.";
    return t;
}

RouterLockLostTexts router_lock_lost_texts()
{
    // true asks for the capitalized label; router_machine_label passes false for its fallback.
    return router_lock_lost_texts(platform_utils::platform_machine_label(true), platform_utils::other_machine_label());
}

}  // namespace sortwell
