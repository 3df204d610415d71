// sortwell-sandbox: a stand-in for Microsoft Graph and the Microsoft identity platform on this
// computer, for tests, demos and trying the program out without a Microsoft 365 tenant. Mail
// stays in memory; nothing leaves the machine.
//
//   sortwell-sandbox --listen 127.0.0.1:PORT --seed FILE [--token-seconds N] [--allow-remote]
//
// Port 0 picks a free port. Once connections are accepted it prints
// "listening on http://127.0.0.1:PORT". Point the program at it with
//   SORTWELL_GRAPH_BASE=http://127.0.0.1:PORT/v1.0  SORTWELL_AUTHORITY_HOST=http://127.0.0.1:PORT
//
// Seed file (JSON):
//   {
//     "signed_in_user": {"displayName": "...", "mail": "...", "userPrincipalName"?: "...", "id"?: "..."},
//     "tenant_id"?: "...",
//     "sign_in"?: {"pending_polls"?: N, "declined"?: bool},   // how every device-code sign-in ends
//     "mailboxes": [
//       {"address": "office@example.test", "displayName"?: "...",
//        "folders"?: ["Allocated", {"displayName": "Archive 2025", "messages": [...]}],   // under the inbox
//        "inbox"?: [message, ...],
//        "send_refused"?: bool}   // sendMail and forward from it answer 403 ErrorSendAsDenied
//     ]
//   }
// Without "mail", the signed-in user is known by "userPrincipalName" and /me answers "mail": null.
// A message is Graph's shape without ids (all optional): "subject", "from", "toRecipients",
// "ccRecipients", "bccRecipients", "replyTo", "body" ({"contentType": "html"|"text", "content"}
// or plain text), "isRead" (false), "receivedDateTime" (ISO 8601; by default the list reads oldest
// first, a minute apart, the last one now), "sentDateTime", "internetMessageId",
// "conversationId" (give two messages the same one to make a thread), "importance",
// "categories", "attachments" ([{"name", "contentType", "contentBytes" (base64) or "content"
// (text), "@odata.type"?}]) and "id". A recipient is "a@b" or {"emailAddress": {"name", "address"}}.
// The signed-in user always has a mailbox, added empty when the seed has none for it.
//
// Routes: Graph under /v1.0 (a valid bearer token from the token endpoint is required);
// /{tenant}/oauth2/v2.0/devicecode and /token (device codes are approved at the first poll
// unless "sign_in" says otherwise);
// GET /sandbox/mailboxes[/ADDRESS], GET|DELETE /sandbox/requests, POST /sandbox/messages
// {"mailbox", "folder"?, "message"}, POST|GET|DELETE /sandbox/faults with
// {"match": {"method"?, "path_contains"?, "body_contains"?}, "status"?, "body"?, "headers"?,
//  "times"? (1; 0 = until cleared), "delay_ms"?}.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "common/listen.h"
#include "core/json_util.h"
#include "core/text.h"
#include "sandbox_routes.h"

namespace {

struct Options {
    sortwell::tools::ListenAddress listen;
    std::string seed;
    int token_seconds = sortwell::sandbox::DEFAULT_TOKEN_SECONDS;
    bool allow_remote = false;
};

constexpr const char* PROGRAM = "sortwell-sandbox";
constexpr const char* SYNOPSIS = "--listen HOST:PORT --seed FILE [--token-seconds N] [--allow-remote]";

[[noreturn]] void usage(const std::string& problem) { sortwell::tools::usage_exit(PROGRAM, SYNOPSIS, problem); }

Options parse_args(int argc, char** argv)
{
    Options o;
    sortwell::tools::CommandLine args(argc, argv, PROGRAM, SYNOPSIS);
    while (args.next()) {
        const std::string& arg = args.option();
        if (arg == "--listen") {
            args.listen_value(o.listen);
        } else if (arg == "--seed") {
            o.seed = args.value();
        } else if (arg == "--token-seconds") {
            auto n = sortwell::parse_int_text(args.value());
            if (!n || *n < 1 || *n > 86400) usage("--token-seconds wants a whole number of seconds from 1 to 86400");
            o.token_seconds = static_cast<int>(*n);
        } else if (arg == "--allow-remote") {
            o.allow_remote = true;
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (o.listen.host.empty() || o.listen.port < 0) usage("--listen is required");
    if (o.seed.empty()) usage("--seed is required");
    return o;
}

bool is_loopback(const std::string& host)
{
    std::string h = sortwell::to_lower(host);
    return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt = parse_args(argc, argv);
    // Anyone who reaches the port can read and send every hosted mailbox's mail.
    if (!is_loopback(opt.listen.host) && !opt.allow_remote)
        usage("refusing to listen on " + opt.listen.host + ": the sandbox has no real security; add --allow-remote to insist");

    std::ifstream in(opt.seed, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "sortwell-sandbox: cannot read seed %s\n", opt.seed.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    sortwell::ojson seed = sortwell::parse_json_or_discarded<sortwell::ojson>(text.str());
    if (seed.is_discarded()) {
        std::fprintf(stderr, "sortwell-sandbox: seed %s is not valid JSON\n", opt.seed.c_str());
        return 1;
    }

    // Before any other thread exists, so that no worker receives SIGINT or SIGTERM.
    sortwell::tools::StopSignals stop_signals;

    std::unique_ptr<sortwell::sandbox::SandboxServer> server;
    try {
        server = std::make_unique<sortwell::sandbox::SandboxServer>(seed, sortwell::sandbox::SandboxOptions{opt.token_seconds});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sortwell-sandbox: seed %s: %s\n", opt.seed.c_str(), e.what());
        return 1;
    }
    if (server->bind(opt.listen.host, opt.listen.port) < 0) {
        std::fprintf(stderr, "sortwell-sandbox: cannot listen on %s:%d\n", opt.listen.host.c_str(), opt.listen.port);
        return 1;
    }

    stop_signals.wait_in_thread([&] { server->stop(); });

    // The socket is bound and listening, so connections are accepted from here on.
    std::printf("listening on %s\n", server->base_url().c_str());
    std::fflush(stdout);

    bool ok = server->run();
    stop_signals.finish();
    return ok ? 0 : 1;
}
