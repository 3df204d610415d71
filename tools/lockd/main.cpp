// sortwell-lockd: the router-lock service. Installations claim a shared inbox before they start
// routing it, renew the claim while they route and release it when they stop; a second
// computer is refused while the lease is held.
//
//   sortwell-lockd --listen HOST:PORT --store FILE [--lease-seconds N]
//
// POST /claim, /heartbeat, /release with a JSON object body:
//   {"shared_inbox": ..., "instance_id": ..., "machine_label": ..., "app_version": ...}
// Answers: claim {"allowed": true} or {"allowed": false, "active_router": {"machine_label",
// "last_seen_at"}}; heartbeat {"held": bool}; release {"released": bool}; bad input status 400
// with {"error": text}.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/listen.h"
#include "http_server.h"
#include "core/clock.h"
#include "core/json_util.h"
#include "core/text.h"
#include "lease_store.h"

namespace {

using sortwell::json;
using sortwell::ojson;

constexpr size_t MAX_BODY_BYTES = 64 * 1024;
constexpr double DEFAULT_LEASE_SECONDS = 180;

struct Options {
    sortwell::tools::ListenAddress listen;
    std::string store;
    double lease_seconds = DEFAULT_LEASE_SECONDS;
};

constexpr const char* PROGRAM = "sortwell-lockd";
constexpr const char* SYNOPSIS = "--listen HOST:PORT --store FILE [--lease-seconds N]";

[[noreturn]] void usage(const std::string& problem) { sortwell::tools::usage_exit(PROGRAM, SYNOPSIS, problem); }

Options parse_args(int argc, char** argv)
{
    Options o;
    sortwell::tools::CommandLine args(argc, argv, PROGRAM, SYNOPSIS);
    while (args.next()) {
        const std::string& arg = args.option();
        if (arg == "--listen") {
            args.listen_value(o.listen);
        } else if (arg == "--store") {
            o.store = args.value();
        } else if (arg == "--lease-seconds") {
            auto n = sortwell::parse_int_text(args.value());
            if (!n || *n < 1) usage("--lease-seconds wants a whole number of seconds, at least 1");
            o.lease_seconds = static_cast<double>(*n);
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (o.listen.host.empty() || o.listen.port < 0) usage("--listen is required");
    if (o.store.empty()) usage("--store is required");
    return o;
}

using sortwell::lockd::HttpRequest;
using sortwell::lockd::HttpResponse;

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
    auto bad_request = [&](const std::string& why) { refused = ::bad_request(why); };
    json body = sortwell::parse_json_or_discarded<json>(req.body);
    if (body.is_discarded()) {
        bad_request("body is not JSON");
        return false;
    }
    if (!body.is_object()) {
        bad_request("body is not a JSON object");
        return false;
    }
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
            if (!f.required) continue;
            bad_request(std::string("missing member \"") + f.key + "\"");
            return false;
        }
        if (!it->is_string()) {
            bad_request(std::string("member \"") + f.key + "\" is not a string");
            return false;
        }
        *f.out = it->get<std::string>();
    }
    // An empty inbox or id would make unrelated installations share one lease.
    if (sortwell::is_blank(call.shared_inbox)) {
        bad_request("member \"shared_inbox\" is empty");
        return false;
    }
    if (sortwell::is_blank(call.instance_id)) {
        bad_request("member \"instance_id\" is empty");
        return false;
    }
    call.instance_id = sortwell::trim(call.instance_id);
    return true;
}

// Two services on one store would each hand out the same inboxes.
int lock_store(const std::string& store)
{
    std::string path = store + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "sortwell-lockd: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "sortwell-lockd: %s is in use by another sortwell-lockd\n", store.c_str());
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt = parse_args(argc, argv);

    // Before any other thread exists, so that no worker receives SIGINT or SIGTERM.
    sortwell::tools::StopSignals stop_signals;

    int lock_fd = lock_store(opt.store);
    std::unique_ptr<sortwell::lockd::LeaseStore> store;
    try {
        store = std::make_unique<sortwell::lockd::LeaseStore>(opt.store, opt.lease_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sortwell-lockd: %s\n", e.what());
        return 1;
    }

    auto now = [] { return sortwell::current_clock().unix_seconds(); };
    auto handle = [&](const HttpRequest& req) -> HttpResponse {
        const bool known = req.path == "/claim" || req.path == "/heartbeat" || req.path == "/release";
        if (req.method != "POST" || !known) return answer(404, ojson{{"error", "not found"}});
        Call c;
        HttpResponse refused;
        if (!read_call(req, refused, c)) return refused;
        try {
            if (req.path == "/heartbeat")
                return answer(200, ojson{{"held", store->heartbeat(c.shared_inbox, c.instance_id, now())}});
            if (req.path == "/release")
                return answer(200, ojson{{"released", store->release(c.shared_inbox, c.instance_id, now())}});
            auto r = store->claim(c.shared_inbox, c.instance_id, c.machine_label, c.app_version, now());
            if (r.allowed) return answer(200, ojson{{"allowed", true}});
            return answer(200, ojson{{"allowed", false},
                                     {"active_router",
                                      ojson{{"machine_label", r.holder->machine_label},
                                            {"last_seen_at", sortwell::lockd::format_last_seen(r.holder->last_seen)}}}});
        } catch (const std::exception& e) {
            return answer(500, ojson{{"error", std::string("lease store: ") + e.what()}});
        }
    };
    // Requests the reader refused. An oversized body stays a 400, as clients have always seen it.
    auto refuse = [](int status, const std::string& problem) -> HttpResponse {
        if (status == 413) return bad_request(problem);
        return answer(status, ojson{{"error", problem}});
    };

    sortwell::lockd::HttpServerOptions options;
    options.limits.max_body_bytes = MAX_BODY_BYTES;
    sortwell::lockd::HttpServer server(handle, refuse, options);
    std::string problem;
    int port = server.listen(opt.listen.host, opt.listen.port, problem);
    if (port < 0) {
        std::fprintf(stderr, "sortwell-lockd: cannot listen on %s:%d: %s\n", opt.listen.host.c_str(),
                     opt.listen.port, problem.c_str());
        return 1;
    }

    stop_signals.wait_in_thread([&] { server.stop(); });

    // The socket is bound and listening, so connections are accepted from here on.
    bool bracket = opt.listen.host.find(':') != std::string::npos;
    std::printf("listening on http://%s%s%s:%d\n", bracket ? "[" : "", opt.listen.host.c_str(), bracket ? "]" : "", port);
    std::fflush(stdout);

    bool ok = server.run();
    stop_signals.finish();
    ::close(lock_fd);
    return ok ? 0 : 1;
}
