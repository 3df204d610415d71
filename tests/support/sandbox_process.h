#pragma once
// The real sortwell-sandbox (Microsoft Graph and the identity platform stood in for on
// 127.0.0.1) started as a child process on a free port, with its control API: mailbox views,
// request counters, injected faults and new mail. Stopped (SIGTERM, then waited for) on
// destruction.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace sortwell::testing {

class SandboxProcess {
public:
    using ojson = nlohmann::ordered_json;

    // Writes `seed` into `dir` and starts the sandbox on it, with `options` added to its command
    // line; waits for its "listening on" line. Fails the calling test when it does not come up
    // (port() is then 0).
    SandboxProcess(const std::filesystem::path& dir, const ojson& seed, const std::vector<std::string>& options = {});
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    // "http://127.0.0.1:{port}": the identity host (SORTWELL_AUTHORITY_HOST).
    std::string base_url() const;
    // "{base}/v1.0": SORTWELL_GRAPH_BASE.
    std::string graph_base() const { return base_url() + "/v1.0"; }

    // SIGTERM and wait; the exit status (as from waitpid), -1 when it was not running.
    int stop();

    // The control API. Each call fails the test (and returns null) when the sandbox does not
    // answer with a 2xx status.
    ojson get(const std::string& path) const;
    ojson post(const std::string& path, const ojson& body) const;
    void del(const std::string& path) const;

    // GET /sandbox/mailboxes/ADDRESS
    ojson mailbox(const std::string& address) const { return get("/sandbox/mailboxes/" + address); }
    // Every message of a mailbox's folder ("Inbox", "Allocated", "Sent Items", ...), as the
    // control view shows them (newest first).
    ojson folder_messages(const std::string& address, const std::string& folder) const;
    // New mail arrives in the mailbox's inbox.
    ojson deliver(const std::string& address, const ojson& message) const;
    // POST /sandbox/faults
    ojson add_fault(const ojson& fault) const { return post("/sandbox/faults", fault); }
    // The total number of Graph and identity requests served so far.
    long long request_total() const;

    // A bearer token for Graph through a device-code sign-in (the sandbox approves at once).
    std::string sign_in(const std::string& tenant, const std::string& client) const;

private:
    ChildProcess child_;
    int port_ = 0;
};

}  // namespace sortwell::testing
