// The engine's polls against the real sortwell-sandbox (a separate process, so the CPU counted
// here is the engine's own): an idle poll over a state of 0 or 100,000 sticky entries, with the
// inbox request alone and the access token alone for comparison; and a busy poll that routes
// 100 unread messages live (messages per second, requests per message, connections per poll,
// CPU milliseconds per message, split into the state's load, the batch and the save, and the
// kernel's share of it). The engine reads the state file once, at its first poll: that load is
// reported on its own.
//
// The sandbox program is found beside this one (both land in <build>/bin).

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config.h"
#include "core/json_util.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/state_store.h"
#include "engine/batch.h"
#include "graph/graph_auth.h"
#include "graph/graph_client.h"
#include "graph/sign_in_client.h"
#include "engine/state_cache.h"
#include "net/http_client.h"

namespace fs = std::filesystem;
using sortwell::json;
using sortwell::ojson;

namespace {

constexpr const char* OFFICE = "office@bench.example";
constexpr const char* QUIET = "quiet@bench.example";
constexpr const char* TENANT = "3b9d2c1a-5e6f-4a70-8b91-c2d3e4f5a6b7";
constexpr const char* CLIENT = "5f0e1d2c-3b4a-4958-8776-a5b4c3d2e1f0";
constexpr int BATCH = 100;

// The kernel's share of the process's CPU time so far (system calls, page faults).
double process_system_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The sandbox as a child process, one for the whole run.
struct Sandbox {
    pid_t pid = -1;
    int port = 0;
    std::string token;
    fs::path dir;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    sortwell::net::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                                     const std::string& type = "application/json") const
    {
        sortwell::net::HttpRequest r;
        r.method = method;
        r.url = base() + path;
        r.body = body;
        if (!body.empty()) r.headers.emplace_back("Content-Type", type);
        return sortwell::net::perform(r);
    }

    // Graph and identity requests, and the connections that carried them, since the last reset.
    ojson requests() const { return ojson::parse(call("GET", "/sandbox/requests").body); }
    void reset_requests() const { call("DELETE", "/sandbox/requests"); }

    void start()
    {
        char tmpl[] = "/tmp/sortwell-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        ojson seed = {{"signed_in_user", {{"displayName", "Dana"}, {"mail", "dana@bench.example"}}},
                      {"mailboxes", ojson::array()}};
        seed["mailboxes"].push_back({{"address", OFFICE}, {"folders", {"Allocated"}}});
        ojson quiet = {{"address", QUIET}, {"folders", {"Allocated"}}, {"inbox", ojson::array()}};
        for (int i = 0; i < 10; ++i)
            quiet["inbox"].push_back({{"subject", "Filtered " + std::to_string(i)},
                                      {"from", "news@shop.example"},
                                      {"isRead", true},
                                      {"body", {{"contentType", "html"}, {"content", std::string(3000, 'x')}}}});
        seed["mailboxes"].push_back(quiet);
        for (const char* a : {"amy@bench.example", "ben@bench.example", "cara@bench.example"})
            seed["mailboxes"].push_back({{"address", a}});
        std::ofstream(dir / "seed.json") << seed.dump();

        const std::string program = (sortwell::executable_path().parent_path() / "sortwell-sandbox").string();
        std::vector<std::string> args{program, "--listen", "127.0.0.1:0", "--seed", (dir / "seed.json").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const pid_t parent = getpid();
        pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // The sandbox must not outlive a benchmark that is killed (a time limit, Ctrl-C).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(fds[1], 1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        const std::string prefix = "listening on http://127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) throw std::runtime_error("sandbox did not start: " + line);
        port = std::stoi(line.substr(prefix.size()));

        setenv("SORTWELL_GRAPH_BASE", (base() + "/v1.0").c_str(), 1);
        setenv("SORTWELL_AUTHORITY_HOST", base().c_str(), 1);
        setenv("SORTWELL_DATA_DIR", (dir / "data").c_str(), 1);
        fs::create_directories(dir / "data" / "logs");
        // The engine's own sign-in, once; later polls take the token silently from the cache.
        std::ofstream(dir / "data" / "config.json") << config().dump(2);
        sortwell::graph::ScopedSignInSleep no_wait([](double) {});
        token = sortwell::graph::auth::get_access_token();
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static ojson config()
    {
        ojson c = ojson::object();
        c["azure"] = {{"client_id", CLIENT}, {"tenant_id", TENANT}};
        c["shared_inbox"] = OFFICE;
        c["dry_run"] = false;
        c["master_control"] = {{"enabled", false}};
        c["people"] = ojson::object();
        const char* names[] = {"amy", "ben", "cara"};
        for (const char* n : names)
            c["people"][n] = {{"name", n}, {"email", std::string(n) + "@bench.example"}, {"active", true}, {"dot", "🔴"}};
        c["rules"] = ojson::array({ojson{{"type", "filter"}, {"name", "News"}, {"phrases", {"unsubscribe"}}},
                                   ojson{{"type", "special"},
                                         {"name", "Accounts"},
                                         {"keywords", {"invoice", "remittance"}},
                                         {"target", "cara"}},
                                   ojson{{"type", "sticky_thread"}, {"ttl_hours", 48}}});
        c["move_to_allocated"] = true;
        return c;
    }
};

Sandbox& sandbox()
{
    static Sandbox* s = [] {
        auto* box = new Sandbox;
        box->start();
        std::atexit([] { sandbox().stop(); });
        return box;
    }();
    return *s;
}

json state_with(int entries)
{
    json s = sortwell::default_state();
    s["state_revision"] = 100;
    json& sticky = s["sticky"];
    for (int i = 0; i < entries; ++i) {
        std::string key = i % 2 ? "sender:customer" + std::to_string(i) + "@example-mail.co.uk"
                                : "thread:AAQkAGI2TG93AAAAQAAA" + std::to_string(i) + std::string(110, 'Q') + "=";
        sticky[key] = {{"assignee", i % 3 == 0 ? "amy" : i % 3 == 1 ? "ben" : "cara"}, {"ts", 1700000000.5 + i}};
    }
    return s;
}

void write_state(int entries)
{
    auto path = sortwell::paths::state_file(false);
    auto lock = sortwell::state_file_lock(path);
    sortwell::atomic_write_json(path, state_with(entries));
}

ojson unread(int i, int entries)
{
    // A quarter come from senders the state already knows; every tenth carries a file.
    std::string from = (i % 4 == 0 && entries > 0) ? "customer" + std::to_string((i * 7919) % entries | 1) + "@example-mail.co.uk"
                                                  : "new" + std::to_string(i) + "." + std::to_string(std::rand()) + "@example.org";
    ojson m = {{"subject", i % 10 == 3 ? "Invoice " + std::to_string(i) : "Question about job " + std::to_string(i)},
               {"from", from},
               {"toRecipients", {OFFICE}},
               {"body", {{"contentType", "html"},
                         {"content", "<html><body><p>Hello,</p><p>" + std::string(1500, 'w') +
                                         "</p><p>Regards</p></body></html>"}}}};
    if (i % 10 == 0)
        m["attachments"] = {{{"name", "photo.jpg"}, {"contentType", "image/jpeg"}, {"content", std::string(20000, 'p')}}};
    return m;
}

// Nothing new in the inbox (ten read messages): the engine's whole poll.
void BM_IdlePoll(benchmark::State& st)
{
    Sandbox& box = sandbox();
    const int entries = static_cast<int>(st.range(0));
    write_state(entries);
    ojson config = Sandbox::config();
    config["shared_inbox"] = QUIET;
    std::ofstream(sortwell::config_path()) << config.dump(2);
    sortwell::engine::RuntimeStateCache cache;
    sortwell::engine::SeenSet seen;
    sortwell::engine::HeldMap held;
    cache.finish_poll(false);
    cache.begin_poll(false);  // the first poll of the process reads the file
    cache.finish_poll(false);
    for (auto _ : st) {
        const ojson cfg = sortwell::router_config::load_runtime_config(sortwell::config_path());
        const std::string token = sortwell::graph::auth::get_access_token();
        json& s = cache.begin_poll(false);
        auto outcome = sortwell::engine::process_batch(token, QUIET, cfg, s, false, seen, held,
                                                        [&](json& x) { cache.refresh(x); });
        cache.finish_poll(outcome.state_changed);
        sortwell::engine::finish_sends(outcome);
    }
    st.counters["state_loads"] = static_cast<double>(cache.loads());
    st.counters["state_saves"] = static_cast<double>(cache.saves());
    (void)box;
}
BENCHMARK(BM_IdlePoll)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond);

// The inbox request alone, for comparison with the idle poll.
void BM_InboxRequest(benchmark::State& st)
{
    Sandbox& box = sandbox();
    for (auto _ : st) benchmark::DoNotOptimize(sortwell::graph::get_inbox_messages(box.token, QUIET, 100));
}
BENCHMARK(BM_InboxRequest)->Unit(benchmark::kMillisecond);

// The access token from the cache, as every poll gets it.
void BM_AccessTokenSilent(benchmark::State& st)
{
    sandbox();
    for (auto _ : st) benchmark::DoNotOptimize(sortwell::graph::auth::get_access_token());
}
BENCHMARK(BM_AccessTokenSilent)->Unit(benchmark::kMillisecond);

// CPU seconds of one busy poll's parts.
struct PollCpu {
    double load = 0, batch = 0, save = 0;
    double system = 0;  // the kernel's part of the three
    double total() const { return load + batch + save; }
};

// One poll that routes 100 unread messages live.
void BM_RoutePoll(benchmark::State& st)
{
    Sandbox& box = sandbox();
    const int entries = static_cast<int>(st.range(0));
    write_state(entries);
    const ojson config = Sandbox::config();
    sortwell::engine::RuntimeStateCache cache;
    sortwell::engine::SeenSet seen;
    sortwell::engine::HeldMap held;
    bool left_behind = false;

    auto deliver = [&] {
        for (int i = 0; i < BATCH; ++i)
            box.call("POST", "/sandbox/messages", ojson{{"mailbox", OFFICE}, {"message", unread(i, entries)}}.dump());
        box.reset_requests();
    };
    auto poll = [&] {
        PollCpu cpu;
        const double s0 = process_system_seconds();
        const double c0 = process_cpu_seconds();
        json& s = cache.begin_poll(false);
        const double c1 = process_cpu_seconds();
        auto outcome = sortwell::engine::process_batch(box.token, OFFICE, config, s, false, seen, held,
                                                        [&](json& x) { cache.refresh(x); });
        const double c2 = process_cpu_seconds();
        cache.finish_poll(outcome.state_changed);
        sortwell::engine::finish_sends(outcome);
        const double c3 = process_cpu_seconds();
        cpu.system = process_system_seconds() - s0;
        cpu.load = c1 - c0;
        cpu.batch = c2 - c1;
        cpu.save = c3 - c2;
        return cpu;
    };
    auto check_inbox_empty = [&] {
        // At most one message of the inbox: a view of the whole mailbox grows with every poll, and
        // its megabytes would change the heap the next poll starts from.
        sortwell::net::HttpRequest r;
        r.method = "GET";
        r.url = box.base() + "/v1.0/users/" + std::string(OFFICE) + "/mailFolders/inbox/messages?$top=1&$select=id";
        r.headers.emplace_back("Authorization", "Bearer " + box.token);
        const ojson left = ojson::parse(sortwell::net::perform(r).body);
        if (!left.contains("value") || !left["value"].empty()) left_behind = true;
    };

    // The batch's console lines would drown the report: they go to /dev/null meanwhile.
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);

    // The engine reads the file once, at its first poll, and its first save maps in the buffer
    // that later saves reuse: that poll is reported on its own, the steady state is timed.
    deliver();
    const PollCpu first = poll();
    check_inbox_empty();

    PollCpu sum;
    long long requests = 0;
    long long attachment_fetches = 0;  // one for each message that carries a file
    long long connections = 0;
    int routed = 0;
    for (auto _ : st) {
        st.PauseTiming();
        deliver();
        st.ResumeTiming();

        const PollCpu cpu = poll();
        sum.load += cpu.load;
        sum.batch += cpu.batch;
        sum.save += cpu.save;
        sum.system += cpu.system;

        st.PauseTiming();
        const ojson served = box.requests();
        requests += served.value("total", 0LL);
        if (served.contains("by_route"))
            for (auto it = served["by_route"].begin(); it != served["by_route"].end(); ++it)
                if (it.key().starts_with("GET ") && it.key().ends_with("/attachments"))
                    attachment_fetches += it->get<long long>();
        connections += served.value("connections", 0LL);
        routed += BATCH;
        check_inbox_empty();
        st.ResumeTiming();
    }
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    close(devnull);
    if (left_behind) st.SkipWithError("messages were left in the inbox");

    const double polls = st.iterations() ? static_cast<double>(st.iterations()) : 1.0;
    st.counters["msgs_per_s"] = benchmark::Counter(routed, benchmark::Counter::kIsRate);
    st.counters["cpu_ms_per_msg"] = routed ? sum.total() * 1000.0 / routed : 0;
    st.counters["system_cpu_ms_per_msg"] = routed ? sum.system * 1000.0 / routed : 0;
    st.counters["requests_per_msg"] = routed ? static_cast<double>(requests) / routed : 0;
    st.counters["connections_per_poll"] = static_cast<double>(connections) / polls;
    st.counters["load_cpu_ms"] = sum.load * 1000.0 / polls;
    st.counters["requests_per_msg_without_attachments"] =
        routed ? static_cast<double>(requests - attachment_fetches) / routed : 0;
    st.counters["batch_cpu_ms"] = sum.batch * 1000.0 / polls;
    st.counters["save_cpu_ms"] = sum.save * 1000.0 / polls;
    st.counters["first_poll_load_cpu_ms"] = first.load * 1000.0;
    st.counters["first_poll_cpu_ms_per_msg"] = first.total() * 1000.0 / BATCH;
}
BENCHMARK(BM_RoutePoll)->Arg(0)->Arg(100000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
