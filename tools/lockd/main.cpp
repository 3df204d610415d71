// sortwell-lockd: the router-lock service. Installations claim a shared inbox before they start
// routing it, renew the claim while they route and release it when they stop; a second
// computer is refused while the lease is held. The protocol is LockService's.
//
//   sortwell-lockd --listen HOST:PORT --store FILE [--lease-seconds N]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/listen.h"
#include "http_server.h"
#include "core/clock.h"
#include "core/json_util.h"
#include "core/text.h"
#include "lease_store.h"
#include "lock_service.h"

namespace {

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

    sortwell::lockd::LockService service(*store, sortwell::current_clock());
    auto handle = [&](const sortwell::lockd::HttpRequest& req) { return service.handle(req); };

    sortwell::lockd::HttpServerOptions options;
    options.limits.max_body_bytes = MAX_BODY_BYTES;
    sortwell::lockd::HttpServer server(handle, sortwell::lockd::LockService::refuse, options);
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
