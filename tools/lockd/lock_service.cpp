/*
 * Turns a parsed POST into one call on the lease store and the result into a JSON answer. handle()
 * checks the path and method, read_call() checks the body, and the time is taken once just before
 * the store is called. Bad input ends early with its own answer; a refused claim is a normal 200
 * with details of the holder.
 */
#include "lock_service.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "core/text.h"

namespace sortwell::lockd {
namespace {

HttpResponse answer(int status, const ojson& body) { return {status, "application/json", body.dump()}; }

HttpResponse bad_request(const std::string& why) { return answer(400, ojson{{"error", why}}); }

struct Call {
    std::string shared_inbox;
    std::string instance_id;
    std::string machine_label;
    std::string app_version;
};

// Reads and checks the body; on bad input sets the 400 answer in `refused` and returns false.
bool read_call(const HttpRequest& req, HttpResponse& refused, Call& call)
{
    // Returns false so that each failed check can set the answer and leave in one statement.
    auto refuse = [&](const std::string& why) {
        refused = bad_request(why);
        return false;
    };
    json body = parse_json_or_discarded<json>(req.body);
    if (body.is_discarded()) return refuse("body is not JSON");
    if (!body.is_object()) return refuse("body is not a JSON object");
    struct Field {
        const char* key;
        std::string* out;
        bool required;
    };
    const Field fields[] = {{"shared_inbox", &call.shared_inbox, true},
                            {"instance_id", &call.instance_id, true},
                            {"machine_label", &call.machine_label, false},
                            {"app_version", &call.app_version, false}};
    for (const auto& f : fields) {
        auto it = body.find(f.key);
        if (it == body.end()) {
            // An absent optional member leaves its string empty, but one present with the wrong
            // type is still refused.
            if (!f.required) continue;
            return refuse(std::string("missing member \"") + f.key + "\"");
        }
        if (!it->is_string()) return refuse(std::string("member \"") + f.key + "\" is not a string");
        *f.out = it->get<std::string>();
    }
    // An empty inbox or id would make unrelated installations share one lease.
    if (is_blank(call.shared_inbox)) return refuse("member \"shared_inbox\" is empty");
    if (is_blank(call.instance_id)) return refuse("member \"instance_id\" is empty");
    // The store compares ids exactly, so " abc" and "abc" would otherwise be two holders. The
    // inbox stays as sent because the store normalizes it.
    call.instance_id = trim(call.instance_id);
    return true;
}

}  // namespace

HttpResponse LockService::handle(const HttpRequest& req)
{
    const bool known = req.path == "/claim" || req.path == "/heartbeat" || req.path == "/release";
    // A wrong method on a known path gets 404 too, not 405.
    if (req.method != "POST" || !known) return answer(404, ojson{{"error", "not found"}});
    Call c;
    HttpResponse refused;
    if (!read_call(req, refused, c)) return refused;
    const double now = clock_.unix_seconds();
    try {
        if (req.path == "/heartbeat")
            return answer(200, ojson{{"held", store_.heartbeat(c.shared_inbox, c.instance_id, now)}});
        if (req.path == "/release")
            return answer(200, ojson{{"released", store_.release(c.shared_inbox, c.instance_id, now)}});
        auto r = store_.claim(c.shared_inbox, c.instance_id, c.machine_label, c.app_version, now);
        if (r.allowed) return answer(200, ojson{{"allowed", true}});
        // The store sets holder on every refusal, which is what makes the dereferences below
        // valid.
        return answer(200, ojson{{"allowed", false},
                                 {"active_router",
                                  ojson{{"machine_label", r.holder->machine_label},
                                        {"last_seen_at", format_last_seen(r.holder->last_seen)}}}});
    } catch (const std::exception& e) {
        // After a failed save the store still has its old table, so repeating the call starts from
        // the same state.
        return answer(500, ojson{{"error", std::string("lease store: ") + e.what()}});
    }
}

HttpResponse LockService::refuse(int status, const std::string& problem)
{
    // An oversized body stays a 400, as clients have always seen it.
    if (status == 413) return bad_request(problem);
    return answer(status, ojson{{"error", problem}});
}

}  // namespace sortwell::lockd
