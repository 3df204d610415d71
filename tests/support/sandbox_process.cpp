/*
 * Runs the sandbox as a child process and talks to it over HTTP. The constructor writes the seed
 * file, starts the child on port 0 and learns the real port from the child's output; every request
 * is then built from that port. get, post and del turn a failed request into a test failure, and
 * the mailbox, mail and counter helpers go through them, while sign_in makes its own requests and
 * shows failure only by an empty string. stop ends the child, and the destructor runs it too.
 */
#include "support/sandbox_process.h"


#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_client.h"
#include "support/temp_dir.h"

namespace sortwell::testing {
namespace {

// Each call makes a client of its own, so the const methods share no connection state.
httplib::Client client_for(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
}

}  // namespace

SandboxProcess::SandboxProcess(const std::filesystem::path& dir, const ojson& seed,
                               const std::vector<std::string>& options)
{
    const auto seed_path = dir / "sandbox-seed.json";
    write_file(seed_path, seed.dump(2));
    const auto program = program_path("sortwell-sandbox");
    // Port 0 lets the system pick a free port, so sandboxes running side by side do not collide.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--seed", seed_path.string()};
    args.insert(args.end(), options.begin(), options.end());
    if (!child_.start(program, args)) {
        // ADD_FAILURE does not throw: the object still exists afterwards, with port_ at 0.
        ADD_FAILURE() << "cannot start " << program;
        return;
    }
    std::string seen;
    if (auto port = child_.wait_for_line("listening on http://127.0.0.1:", std::chrono::seconds(10), seen)) {
        port_ = std::stoi(*port);
        return;
    }
    ADD_FAILURE() << "sortwell-sandbox did not start listening; it wrote:\n" << seen;
    stop();
}

SandboxProcess::~SandboxProcess() { stop(); }

std::string SandboxProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int SandboxProcess::stop()
{
    // Lets the destructor run after a test has already called stop().
    if (!child_.running()) return -1;
    if (auto status = child_.terminate(std::chrono::seconds(10))) return *status;
    ADD_FAILURE() << "sortwell-sandbox did not end on SIGTERM";
    return child_.kill();
}

SandboxProcess::ojson SandboxProcess::get(const std::string& path) const
{
    auto c = client_for(port_);
    auto r = c.Get(path);
    // Integer division keeps the hundreds: 204 / 100 is 2 and passes, 404 / 100 is 4 and fails.
    if (!r || r->status / 100 != 2) {
        ADD_FAILURE() << "GET " << path << " failed: " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
        return nullptr;
    }
    return ojson::parse(r->body);
}

SandboxProcess::ojson SandboxProcess::post(const std::string& path, const ojson& body) const
{
    auto c = client_for(port_);
    auto r = c.Post(path, body.dump(), "application/json");
    if (!r || r->status / 100 != 2) {
        ADD_FAILURE() << "POST " << path << " failed: " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
        return nullptr;
    }
    // An empty body is a valid answer to a POST, but parse() would throw on it.
    return r->body.empty() ? ojson(nullptr) : ojson::parse(r->body);
}

void SandboxProcess::del(const std::string& path) const
{
    auto c = client_for(port_);
    auto r = c.Delete(path);
    if (!r || r->status / 100 != 2) ADD_FAILURE() << "DELETE " << path << " failed";
}

SandboxProcess::ojson SandboxProcess::folder_messages(const std::string& address, const std::string& folder) const
{
    const ojson box = mailbox(address);
    // A failed request gives null here; it ends as an empty array, just like an unknown folder.
    if (box.is_object())
        for (const auto& f : box["folders"])
            if (f.value("displayName", "") == folder) return f["messages"];
    return ojson::array();
}

SandboxProcess::ojson SandboxProcess::deliver(const std::string& address, const ojson& message) const
{
    return post("/sandbox/messages", ojson{{"mailbox", address}, {"message", message}});
}

long long SandboxProcess::request_total() const
{
    const ojson r = get("/sandbox/requests");
    return r.is_object() ? r.value("total", 0LL) : -1;
}

std::string SandboxProcess::sign_in(const std::string& tenant, const std::string& client) const
{
    auto c = client_for(port_);
    auto dc = c.Post("/" + tenant + "/oauth2/v2.0/devicecode",
                     "client_id=" + client + "&scope=https%3A%2F%2Fgraph.microsoft.com%2F.default%20offline_access",
                     "application/x-www-form-urlencoded");
    if (!dc || dc->status != 200) return {};
    const ojson flow = ojson::parse(dc->body);
    // One token request is enough, with no polling, because the sandbox approves at once.
    auto tok = c.Post("/" + tenant + "/oauth2/v2.0/token",
                      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=" + client +
                          "&device_code=" + net::url_encode_component(flow.value("device_code", "")),
                      "application/x-www-form-urlencoded");
    if (!tok || tok->status != 200) return {};
    return ojson::parse(tok->body).value("access_token", "");
}

}  // namespace sortwell::testing
