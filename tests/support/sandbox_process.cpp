#include "support/sandbox_process.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/temp_dir.h"

extern char** environ;

namespace sortwell::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool read_line(int fd, std::string& line, Clock::time_point deadline)
{
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c;
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

std::string form_escape(const std::string& s)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

httplib::Client client_for(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
}

}  // namespace

std::filesystem::path program_path(const std::string& name) { return std::filesystem::path(SORTWELL_BIN_DIR) / name; }

SandboxProcess::SandboxProcess(const std::filesystem::path& dir, const ojson& seed)
{
    const auto seed_path = dir / "sandbox-seed.json";
    write_file(seed_path, seed.dump(2));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    const std::string program = program_path("sortwell-sandbox").string();
    std::vector<std::string> args{program, "--listen", "127.0.0.1:0", "--seed", seed_path.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << program;
        return;
    }
    pid_ = pid;
    out_fd_ = fds[0];
    const std::string prefix = "listening on http://127.0.0.1:";
    std::string line, seen;
    while (read_line(out_fd_, line, Clock::now() + std::chrono::seconds(10))) {
        if (line.rfind(prefix, 0) == 0) {
            port_ = std::stoi(line.substr(prefix.size()));
            return;
        }
        seen += line + "\n";
    }
    ADD_FAILURE() << "sortwell-sandbox did not start listening; it wrote:\n" << seen;
    stop();
}

SandboxProcess::~SandboxProcess() { stop(); }

std::string SandboxProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int SandboxProcess::stop()
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool exited = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
        ADD_FAILURE() << "sortwell-sandbox did not end on SIGTERM";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    return status;
}

SandboxProcess::ojson SandboxProcess::get(const std::string& path) const
{
    auto c = client_for(port_);
    auto r = c.Get(path);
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
    auto tok = c.Post("/" + tenant + "/oauth2/v2.0/token",
                      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=" + client +
                          "&device_code=" + form_escape(flow.value("device_code", "")),
                      "application/x-www-form-urlencoded");
    if (!tok || tok->status != 200) return {};
    return ojson::parse(tok->body).value("access_token", "");
}

}  // namespace sortwell::testing
