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

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/listen.h"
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

void answer(httplib::Response& res, int status, const ojson& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void bad_request(httplib::Response& res, const std::string& why)
{
    answer(res, 400, ojson{{"error", why}});
}

struct Call {
    std::string shared_inbox;
    std::string instance_id;
    std::string machine_label;
    std::string app_version;
};

// Reads and checks the body; on bad input fills a 400 answer and returns false.
bool read_call(const httplib::Request& req, httplib::Response& res, Call& call)
{
    if (req.body.size() > MAX_BODY_BYTES) {
        bad_request(res, "body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes");
        return false;
    }
    json body = sortwell::parse_json_or_discarded<json>(req.body);
    if (body.is_discarded()) {
        bad_request(res, "body is not JSON");
        return false;
    }
    if (!body.is_object()) {
        bad_request(res, "body is not a JSON object");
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
            bad_request(res, std::string("missing member \"") + f.key + "\"");
            return false;
        }
        if (!it->is_string()) {
            bad_request(res, std::string("member \"") + f.key + "\" is not a string");
            return false;
        }
        *f.out = it->get<std::string>();
    }
    // An empty inbox or id would make unrelated installations share one lease.
    if (sortwell::is_blank(call.shared_inbox)) {
        bad_request(res, "member \"shared_inbox\" is empty");
        return false;
    }
    if (sortwell::is_blank(call.instance_id)) {
        bad_request(res, "member \"instance_id\" is empty");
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

    httplib::Server server;
    // One byte over the limit is enough to refuse; httplib answers 413, turned into 400 below.
    server.set_payload_max_length(MAX_BODY_BYTES);
    // One request per connection: clients call once a minute, and idle kept-alive connections
    // would hold a stop up for the keep-alive time.
    server.set_keep_alive_max_count(1);

    auto now = [] { return sortwell::current_clock().unix_seconds(); };
    auto guarded = [](httplib::Response& res, auto&& work) {
        try {
            work();
        } catch (const std::exception& e) {
            answer(res, 500, ojson{{"error", std::string("lease store: ") + e.what()}});
        }
    };

    server.Post("/claim", [&](const httplib::Request& req, httplib::Response& res) {
        Call c;
        if (!read_call(req, res, c)) return;
        guarded(res, [&] {
            auto r = store->claim(c.shared_inbox, c.instance_id, c.machine_label, c.app_version, now());
            if (r.allowed) {
                answer(res, 200, ojson{{"allowed", true}});
            } else {
                answer(res, 200,
                       ojson{{"allowed", false},
                             {"active_router",
                              ojson{{"machine_label", r.holder->machine_label},
                                    {"last_seen_at", sortwell::lockd::format_last_seen(r.holder->last_seen)}}}});
            }
        });
    });
    server.Post("/heartbeat", [&](const httplib::Request& req, httplib::Response& res) {
        Call c;
        if (!read_call(req, res, c)) return;
        guarded(res, [&] { answer(res, 200, ojson{{"held", store->heartbeat(c.shared_inbox, c.instance_id, now())}}); });
    });
    server.Post("/release", [&](const httplib::Request& req, httplib::Response& res) {
        Call c;
        if (!read_call(req, res, c)) return;
        guarded(res, [&] {
            answer(res, 200, ojson{{"released", store->release(c.shared_inbox, c.instance_id, now())}});
        });
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413) {
            bad_request(res, "body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes");
            return;
        }
        if (!res.body.empty()) return;
        std::string why = res.status == 404 ? "not found" : res.status == 400 ? "bad request" : "request failed";
        answer(res, res.status, ojson{{"error", why}});
    });

    int port = opt.listen.port;
    if (port == 0) {
        port = server.bind_to_any_port(opt.listen.host);
        if (port < 0) port = -1;
    } else if (!server.bind_to_port(opt.listen.host, port)) {
        port = -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "sortwell-lockd: cannot listen on %s:%d\n", opt.listen.host.c_str(), opt.listen.port);
        return 1;
    }

    stop_signals.wait_in_thread([&] { server.stop(); });

    // The socket is bound and listening, so connections are accepted from here on.
    bool bracket = opt.listen.host.find(':') != std::string::npos;
    std::printf("listening on http://%s%s%s:%d\n", bracket ? "[" : "", opt.listen.host.c_str(), bracket ? "]" : "", port);
    std::fflush(stdout);

    bool ok = server.listen_after_bind();
    stop_signals.finish();
    ::close(lock_fd);
    return ok ? 0 : 1;
}
