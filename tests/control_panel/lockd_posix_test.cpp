// sortwell-lockd, the router-lock service: the real program on 127.0.0.1, and its lease rules
// in-process on a clock the tests move.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "lease_store.h"
#include "lock_service.h"
#include "net/http_client.h"
#include "support/lockd_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace sortwell {
namespace {

using nlohmann::json;
using testing::LockdProcess;
using testing::TempDir;
using testing::write_file;

// A body that is not JSON is kept as a discarded value instead of raising an exception, so callers
// check is_object() before they look inside.
struct Answer {
    long status = 0;
    json body;
};

// Goes through the program's own HTTP client. A transport failure comes out as an exception, so a
// returned Answer means the service did reply.
Answer post(const LockdProcess& lockd, const std::string& path, const std::string& body)
{
    net::HttpRequest req;
    req.method = "POST";
    req.url = lockd.base_url() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.total_timeout = std::chrono::seconds(10);
    auto res = net::perform(req);
    return {res.status, json::parse(res.body, nullptr, false)};
}

// Without a machine name the label is made from the instance: "a" gives "host-a", which the tests
// on refused claims look for.
std::string body_of(const std::string& inbox, const std::string& instance, const std::string& machine = "")
{
    return json{{"shared_inbox", inbox},
                {"instance_id", instance},
                {"machine_label", machine.empty() ? "host-" + instance : machine},
                {"app_version", "9.8.7"}}
        .dump();
}

Answer claim(const LockdProcess& l, const std::string& inbox, const std::string& id)
{
    return post(l, "/claim", body_of(inbox, id));
}
// A refused claim is also answered with 200, so the status alone does not tell. A missing
// "allowed" counts as refused.
bool allowed(const Answer& a) { return a.status == 200 && a.body.value("allowed", false) == true; }
// More than a query: it sends a heartbeat, and that renews the lease when the instance does hold
// it.
bool held(const LockdProcess& l, const std::string& inbox, const std::string& id)
{
    Answer a = post(l, "/heartbeat", body_of(inbox, id));
    EXPECT_EQ(a.status, 200);
    return a.body.value("held", false);
}
void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }


// A plain TCP connection to the service, for requests no well-behaved client would send.
class RawClient {
public:
    // A failed connect is only recorded, and tests check connected() before relying on the client.
    explicit RawClient(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Limits each blocking send and receive to 10 seconds, so a service that goes silent ends
        // the read and does not hang the test run.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // False once the service has closed or reset the connection.
    bool send_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // One call may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL,
            // writing to a connection the service has closed would raise SIGPIPE and end the whole
            // test program.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Everything the service sends until it closes the connection (or 10 s pass).
    std::string read_all()
    {
        // A close, a reset and a timeout all end the loop, and whatever had arrived by then is
        // still returned.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // True when the service has closed the connection (without waiting).
    bool closed_by_peer()
    {
        char byte;
        // Zero means an orderly close, and EAGAIN means open with nothing to read. If data is
        // waiting, one byte of it is consumed and the connection is reported open, so do not mix
        // this with read_all() where the answer matters.
        ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// "HTTP/1.1 431 ..." -> 431; 0 when there is no status line.
int status_of(const std::string& response)
{
    int status = 0;
    // The starred %*d skips the minor version without storing it, and sscanf does not count it.
    // One conversion is therefore full success.
    return std::sscanf(response.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

// The resident memory of a process in kilobytes, from /proc (Linux).
long resident_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // For "VmRSS:   5120 kB" the label's six characters are cut off, and stol skips the blanks
        // and stops before the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // Also the result when the process is gone and its file cannot be opened.
    return -1;
}

// Sends `head` then `more` (called until it returns an empty string or the service stops
// reading) on one thread while the answer is read on this one: a service that answers early
// and closes must not be mistaken for one that never answered.
struct Abuse {
    std::string answer;
    // Counts only parts that were sent whole; the part during which the service closed is left
    // out.
    size_t bytes_sent = 0;
};
template <typename More>
Abuse abuse(const LockdProcess& lockd, const std::string& head, More more)
{
    RawClient client(lockd.port());
    EXPECT_TRUE(client.connected());
    Abuse result;
    // The two threads write different members of the result, so no lock is needed. The callback
    // runs on this thread alone, and the join below comes before anyone reads its state.
    std::thread sender([&] {
        if (!client.send_all(head)) return;
        result.bytes_sent = head.size();
        for (std::string part = more(); !part.empty(); part = more()) {
            if (!client.send_all(part)) return;
            result.bytes_sent += part.size();
        }
    });
    // Returns when the service closes the connection. The sender then fails on its next send or
    // has run out of parts, so the join ends too.
    result.answer = client.read_all();
    sender.join();
    return result;
}

// The store file does not exist at first. Its path is shared by every process a test starts, which
// is how a second one finds the leases of the first.
class LockdTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path store = dir / "leases.json";
};

TEST_F(LockdTest, RacingInstancesGetTheInboxOnceAndTheOthersSeeTheHolder)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    constexpr int kInstances = 8;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new inbox for each round, because the winner of the previous round still holds its
        // lease.
        const std::string inbox = "Team" + std::to_string(round) + "@Example.com";
        // Sized before the threads start, so each writes its own element and the vector never
        // moves.
        std::vector<Answer> answers(kInstances);
        // Holds all eight threads until the last has arrived, so that the claims reach the service
        // as close together as possible.
        std::barrier go(kInstances);
        std::vector<std::thread> threads;
        for (int i = 0; i < kInstances; ++i) {
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                answers[i] = claim(lockd, inbox, "id-" + std::to_string(i));
            });
        }
        for (auto& t : threads) t.join();

        int winner = -1;
        for (int i = 0; i < kInstances; ++i) {
            ASSERT_EQ(answers[i].status, 200);
            if (allowed(answers[i])) {
                EXPECT_EQ(winner, -1) << "two instances hold one inbox";
                winner = i;
            }
        }
        // Without a winner the checks below would compare against "host-id--1".
        ASSERT_NE(winner, -1);
        for (int i = 0; i < kInstances; ++i) {
            if (i == winner) continue;
            EXPECT_EQ(answers[i].body["allowed"], false);
            EXPECT_EQ(answers[i].body["active_router"]["machine_label"], "host-id-" + std::to_string(winner));
            EXPECT_TRUE(answers[i].body["active_router"]["last_seen_at"].is_string());
            // The losers send their heartbeats before the winner does. The winner still holding
            // afterwards shows that a refused heartbeat takes nothing away.
            EXPECT_FALSE(held(lockd, inbox, "id-" + std::to_string(i)));
        }
        EXPECT_TRUE(held(lockd, inbox, "id-" + std::to_string(winner)));
    }
}

TEST_F(LockdTest, InboxIsComparedTrimmedAndLowerCasedAndHolderMayReclaim)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    ASSERT_TRUE(allowed(claim(lockd, "  Team@Example.COM ", "a")));
    EXPECT_FALSE(allowed(claim(lockd, "team@example.com", "b")));
    // A claim by the present holder is granted again and not refused as taken.
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
    EXPECT_TRUE(held(lockd, "TEAM@example.com", "a"));
    // Another inbox is another lease.
    EXPECT_TRUE(allowed(claim(lockd, "sales@example.com", "b")));
}

TEST_F(LockdTest, ReleaseFreesTheInboxOnlyForItsHolder)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    ASSERT_TRUE(allowed(claim(lockd, "team@example.com", "a")));

    // A release by someone else is answered with 200 all the same. That it changed nothing shows
    // only in the claim that follows.
    Answer not_holder = post(lockd, "/release", body_of("team@example.com", "b"));
    EXPECT_EQ(not_holder.status, 200);
    EXPECT_FALSE(allowed(claim(lockd, "team@example.com", "b")));

    EXPECT_EQ(post(lockd, "/release", body_of("team@example.com", "a")).status, 200);
    // The heartbeat after a release is refused and must not bring the lease back, or the next
    // claim would fail.
    EXPECT_FALSE(held(lockd, "team@example.com", "a"));
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "b")));
}

// The service's protocol in-process on a clock the test moves, so leases run out to the second
// without waiting for them.
class LeaseClockTest : public ::testing::Test {
protected:
    static constexpr double kLease = 180;
    static constexpr double kStart = 1714558530;  // 2024-05-01 10:15:30 UTC

    Answer call(const std::string& path, const std::string& inbox, const std::string& id)
    {
        // Fills in by hand what would otherwise be parsed from a connection, so neither a socket
        // nor a process is involved.
        lockd::HttpRequest req;
        req.method = "POST";
        req.target = req.path = path;
        req.body = body_of(inbox, id);
        lockd::HttpResponse res = service.handle(req);
        // Holds for each call made through here, since a refused claim or heartbeat is a normal
        // answer and not an HTTP error.
        EXPECT_EQ(res.status, 200) << path << ": " << res.body;
        return {res.status, json::parse(res.body, nullptr, false)};
    }
    bool claims(const std::string& id) { return allowed(call("/claim", "team@example.com", id)); }
    // Like held() above, this renews the lease when it answers true, so where it stands in a test
    // changes when the lease ends.
    bool holds(const std::string& id)
    {
        return call("/heartbeat", "team@example.com", id).body.value("held", false);
    }
    void advance(double seconds) { clock.advance(seconds); }

    TempDir dir;
    // The clock and the store must be declared before the service, which is constructed from both.
    FixedClock clock{kStart, local_from_unix(kStart)};
    lockd::LeaseStore store{dir / "leases.json", kLease};
    lockd::LockService service{store, clock};
};

TEST_F(LeaseClockTest, LeaseRunsOutOneLeaseLengthAfterTheLastClaimOrHeartbeat)
{
    ASSERT_TRUE(claims("a"));
    // In seconds from kStart: the claim lasts until 180, and the heartbeat at 179 moves the end to
    // 359. So b is refused at 358 and granted at 359.
    advance(kLease - 1);
    EXPECT_FALSE(claims("b"));
    ASSERT_TRUE(holds("a")) << "renewed until kStart + 2 * kLease - 1";
    advance(kLease - 1);
    EXPECT_FALSE(claims("b")) << "the heartbeat did not renew the lease";
    advance(1);
    EXPECT_TRUE(claims("b")) << "the lease did not run out";
    // The former holder has lost it and gets it back neither by a heartbeat nor by a claim.
    EXPECT_FALSE(holds("a"));
    EXPECT_FALSE(claims("a"));
    EXPECT_TRUE(holds("b"));
}

TEST_F(LeaseClockTest, ExpiredLeaseIsNotRenewedByItsFormerHoldersHeartbeat)
{
    ASSERT_TRUE(claims("a"));
    // Exactly one lease length after the claim already counts as expired; one second less does
    // not, as the test above shows.
    advance(kLease);
    EXPECT_FALSE(holds("a"));
    EXPECT_FALSE(holds("a")) << "the refused heartbeat renewed it";
    // A heartbeat can only extend a lease that is still running. Once it has run out, even the
    // former holder has to claim anew.
    EXPECT_TRUE(claims("a"));
    EXPECT_TRUE(holds("a"));
}

TEST_F(LeaseClockTest, TheRefusedComputerSeesWhenTheHolderWasLastHeardFrom)
{
    ASSERT_TRUE(claims("a"));
    advance(60);
    ASSERT_TRUE(holds("a"));
    advance(30);
    Answer refused = call("/claim", "team@example.com", "b");
    EXPECT_FALSE(allowed(refused));
    EXPECT_EQ(refused.body["active_router"]["machine_label"], "host-a");
    // The claim was at 10:15:30, the heartbeat at 10:16:30 and the refusal at 10:17:00. The time
    // shown is that of the heartbeat.
    EXPECT_EQ(refused.body["active_router"]["last_seen_at"], "2024-05-01 10:16:30 UTC");
}

TEST_F(LeaseClockTest, AClockSetBackByMoreThanALeaseFreesTheInbox)
{
    ASSERT_TRUE(claims("a"));
    // The clock now stands 179 seconds before the claim, within the lease length of 180. The next
    // step makes it 181, and the lease no longer counts.
    advance(-kLease + 1);
    EXPECT_FALSE(claims("b")) << "within a lease length either side the lease still counts";
    advance(-2);
    EXPECT_TRUE(claims("b")) << "a lease from the future would never run out";
}

TEST_F(LockdTest, LeasesSurviveARestart)
{
    {
        LockdProcess lockd(store);
        ASSERT_TRUE(lockd.running());
        ASSERT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
        ASSERT_TRUE(allowed(claim(lockd, "sales@example.com", "b")));
        // The release has to reach the store as well as the claims, which the last line of this
        // test checks.
        ASSERT_EQ(post(lockd, "/release", body_of("sales@example.com", "b")).status, 200);
        EXPECT_EQ(lockd.stop(), 0);
    }
    // The first process has stopped by now, as it must have: a store still in use would turn this
    // one away.
    LockdProcess again(store);
    ASSERT_TRUE(again.running());
    Answer refused = claim(again, "team@example.com", "b");
    EXPECT_FALSE(allowed(refused));
    EXPECT_EQ(refused.body["active_router"]["machine_label"], "host-a");
    EXPECT_TRUE(held(again, "team@example.com", "a"));
    EXPECT_TRUE(allowed(claim(again, "sales@example.com", "c"))) << "a released lease came back";
}

TEST_F(LockdTest, StoredTimesOutsideASaneRangeCountAsExpired)
{
    // Hand-edited or damaged stores: a lease from the future would never run out, and 1e300
    // is beyond what a time can hold.
    const struct {
        const char* inbox;
        double last_seen;
    } rows[] = {{"future@example.com", 4102444800.0}, {"huge@example.com", 1e300}, {"negative@example.com", -1e300}};
    // The layout of the store is one object under "leases" with the inbox as key. The keys are
    // lower case, the form in which inboxes are compared.
    json leases = json::object();
    for (const auto& row : rows)
        leases[row.inbox] = {{"instance_id", "old"}, {"machine_label", "old-pc"}, {"app_version", "1"},
                             {"last_seen", row.last_seen}};
    write_file(store, json{{"leases", leases}}.dump());
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.inbox);
        // The heartbeat comes first because the claim below replaces the stored lease. It uses the
        // recorded holder's own id, so only the time can be the reason for the refusal.
        EXPECT_FALSE(held(lockd, row.inbox, "old"));
        EXPECT_TRUE(allowed(claim(lockd, row.inbox, "new")));
    }
}

TEST_F(LockdTest, BadInputIsRefusedWithStatus400AndAJsonError)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    struct Row {
        const char* name;
        std::string body;
    };
    // A number for instance_id is refused and not converted to text, and a shared_inbox made of
    // blanks counts as missing.
    const Row rows[] = {
        {"not JSON", "shared_inbox=team@example.com"},
        {"truncated JSON", R"({"shared_inbox": "team@example.com", )"},
        {"an array", R"(["team@example.com", "a"])"},
        {"empty body", ""},
        {"no shared_inbox", R"({"instance_id": "a", "machine_label": "m", "app_version": "9.8.7"})"},
        {"no instance_id", R"({"shared_inbox": "team@example.com", "machine_label": "m", "app_version": "9.8.7"})"},
        {"instance_id not text", R"({"shared_inbox": "team@example.com", "instance_id": 7})"},
        {"blank shared_inbox", R"({"shared_inbox": "  ", "instance_id": "a"})"},
        {"machine_label not text", R"({"shared_inbox": "team@example.com", "instance_id": "a", "machine_label": {}})"},
    };
    for (const char* path : {"/claim", "/heartbeat", "/release"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(path) + " " + row.name);
            Answer a = post(lockd, path, row.body);
            EXPECT_EQ(a.status, 400);
            // An ASSERT, because looking up "error" in a body that is no object would throw.
            ASSERT_TRUE(a.body.is_object());
            EXPECT_TRUE(a.body["error"].is_string());
        }
    }
    // None of them took a lease.
    EXPECT_TRUE(allowed(claim(lockd, "team@example.com", "z")));
}

TEST_F(LockdTest, BodiesOver64KilobytesAreRefused)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    const std::string base = body_of("team@example.com", "a");
    // Pads with blanks after the JSON, which stays valid at any size, so the length is the only
    // possible reason for a refusal.
    auto padded = [&](size_t size) { return base + std::string(size - base.size(), ' '); };

    // The limit is 65,536 bytes: 65,537 are refused here, and exactly 65,536 are accepted at the
    // end of the test.
    Answer over = post(lockd, "/claim", padded(64 * 1024 + 1));
    EXPECT_EQ(over.status, 400);
    ASSERT_TRUE(over.body.is_object());
    EXPECT_TRUE(over.body["error"].is_string());
    EXPECT_FALSE(held(lockd, "team@example.com", "a"));

    // Even at sixteen times the limit the client must receive the 400 and not a broken connection,
    // which post() would turn into an exception.
    Answer huge = post(lockd, "/claim", padded(1024 * 1024));
    EXPECT_EQ(huge.status, 400);

    EXPECT_TRUE(allowed(post(lockd, "/claim", padded(64 * 1024))));
}

TEST_F(LockdTest, EndlessRequestsAreRefusedWithoutTheServiceGrowing)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    ASSERT_TRUE(allowed(claim(lockd, "team@example.com", "a")));
    // Taken once, after a first claim has been served. The growth checked in each row therefore
    // includes that of the rows before it.
    const long before = resident_kb(lockd.pid());
    ASSERT_GT(before, 0);

    constexpr size_t kAbuseBytes = 20 * 1024 * 1024;
    // Chunk sizes are written in hexadecimal, so "10000" announces the 0x10000 (65,536) bytes that
    // follow.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    const std::string filler(0x10000, 'x');
    const std::string header_lines = [] {
        std::string lines;
        for (int i = 0; i < 1000; ++i) lines += "X-Filler-" + std::to_string(i) + ": abcdefghijklmnop\r\n";
        return lines;
    }();
    // The repeated part is held by reference, so the strings above must outlive the rows.
    struct Row {
        const char* name;
        std::string head;
        const std::string& repeated;
        size_t total;
        int status;
    };
    const Row rows[] = {
        // A chunked body that never ends: refused on sight, not read into memory.
        {"chunked body", "POST /claim HTTP/1.1\r\nHost: lockd\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
         kAbuseBytes, 501},
        // 10,000 header lines, then a million.
        {"10,000 header lines", "POST /claim HTTP/1.1\r\nHost: lockd\r\n", header_lines, 10 * header_lines.size(), 431},
        {"a million header lines", "POST /claim HTTP/1.1\r\nHost: lockd\r\n", header_lines, 1000 * header_lines.size(),
         431},
        {"one endless header line", "POST /claim HTTP/1.1\r\nX-Long: ", filler, kAbuseBytes, 431},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t queued = 0;
        Abuse a = abuse(lockd, row.head, [&] {
            // An empty string tells abuse() to stop. Parts are handed out whole until the total is
            // reached: the filler of 65,536 bytes goes into 20 MB 320 times.
            if (queued >= row.total) return std::string();
            queued += row.repeated.size();
            return row.repeated;
        });
        EXPECT_EQ(status_of(a.answer), row.status) << a.answer.substr(0, 200);
        EXPECT_NE(a.answer.find("\"error\""), std::string::npos) << a.answer.substr(0, 200);
        const long after = resident_kb(lockd.pid());
        std::printf("%s: %zu bytes sent, resident %ld kB -> %ld kB\n", row.name, a.bytes_sent, before, after);
        // The limit of 10 MB is half of kAbuseBytes, so a service that kept such a request in
        // memory would exceed it.
        EXPECT_LT(after - before, 10 * 1024) << "the service grew by " << (after - before) << " kB";
    }
    // Still serving.
    EXPECT_TRUE(held(lockd, "team@example.com", "a"));
}

TEST_F(LockdTest, RequestsItHasNoUseForAreRefusedWith4xx)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    // Each request has one thing wrong with it. The unknown path, for instance, comes with a
    // correct length and body, so only the path can cause the 404.
    const struct {
        const char* name;
        std::string request;
        int status;
    } rows[] = {
        {"POST without a length", "POST /claim HTTP/1.1\r\nHost: lockd\r\n\r\n", 411},
        {"header section over 8 KB", "POST /claim HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"malformed request line", "POST/claim HTTP/1.1\r\n\r\n", 400},
        {"unknown path", "POST /steal HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 404},
        {"GET on a route", "GET /claim HTTP/1.1\r\n\r\n", 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The callback returns an empty string at once, so nothing follows the request itself.
        Abuse a = abuse(lockd, row.request, [] { return std::string(); });
        EXPECT_EQ(status_of(a.answer), row.status) << a.answer;
        // abuse() reads until the connection closes, so a service that kept it open would cost
        // each row the full receive timeout.
        EXPECT_NE(a.answer.find("Connection: close"), std::string::npos);
        EXPECT_NE(a.answer.find("\"error\""), std::string::npos) << a.answer;
    }
}

TEST_F(LockdTest, SlowClientsDoNotHoldUpAClaimAndAreDropped)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    constexpr int kSlow = 50;
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawClient>(lockd.port()));
        ASSERT_TRUE(slow.back()->connected());
        // The header section is never finished with a blank line, so the service has to go on
        // waiting for the rest.
        ASSERT_TRUE(slow.back()->send_all("POST /claim HTTP/1.1\r\n"));
    }
    // Each sends a header line every two seconds until the service closes it.
    std::atomic<bool> done{false};
    std::atomic<int> rounds_sent{0};
    std::atomic<int> dropped{0};
    std::thread trickle([&] {
        // Marks clients already counted, so each adds to the total once and is not written to
        // again.
        std::vector<char> gone(kSlow, 0);
        for (int round = 0; !done; ++round) {
            for (int i = 0; i < kSlow; ++i) {
                if (gone[i]) continue;
                if (slow[i]->closed_by_peer() || !slow[i]->send_all("X-Slow-" + std::to_string(round) + ": 1\r\n")) {
                    gone[i] = 1;
                    ++dropped;
                }
            }
            // Counted only after all the clients have had their turn, so two rounds mean each open
            // connection was sent a second line.
            ++rounds_sent;
            // The pace of a slow client, not a wait for anything.
            for (int t = 0; t < 20 && !done; ++t) sleep_s(0.1);
        }
    });
    // An ASSERT below may leave the test early, and destroying a thread that is still joinable
    // ends the program. Declared after the thread and the clients, this is destroyed first and
    // joins while they still exist.
    struct Stop {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Stop()
        {
            done = true;
            if (thread.joinable()) thread.join();
        }
    } stop_trickle{done, trickle};
    // The second round starts about two seconds after the first, still within the request
    // deadline, so the claim below meets connections that are open.
    ASSERT_TRUE(testing::wait_until([&] { return rounds_sent >= 2; }, std::chrono::seconds(30)))
        << "the slow clients did not send a second line";

    // The router-lock client's own limit is five seconds.
    net::HttpRequest req;
    req.method = "POST";
    req.url = lockd.base_url() + "/claim";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body_of("team@example.com", "a");
    req.connect_timeout = std::chrono::seconds(5);
    req.total_timeout = std::chrono::seconds(5);
    auto start = std::chrono::steady_clock::now();
    net::HttpResponse res;
    // A timeout is thrown as an exception. Catching it lets the test go on to record the time
    // taken and to check that the slow clients are dropped.
    try {
        res = net::perform(req);
    } catch (const net::HttpError& e) {
        ADD_FAILURE() << "the claim failed: " << e.what();
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("claim with %d slow clients connected took %.3f s\n", kSlow, took);
    RecordProperty("claim_seconds_under_slow_clients", std::to_string(took));
    EXPECT_EQ(res.status, 200);
    // Parsed without exceptions and checked for being an object first, so an empty body after a
    // failed request gives a failed check and not a throw.
    json answer = json::parse(res.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.value("allowed", false)) << res.body;

    // None of them can keep its connection past the request deadline (five seconds).
    EXPECT_TRUE(testing::wait_until([&] { return dropped == kSlow; }, std::chrono::seconds(60)))
        << kSlow - dropped << " slow clients still connected";
}

TEST_F(LockdTest, RefusesToStartOnAStoreItCannotTrust)
{
    // JSON cut off in the middle. The service must exit with 1 and not start with an empty set of
    // leases.
    testing::write_file(store, "{\"leases\": ");
    // Port 0 lets the system choose a free port, so the two services further down cannot collide
    // over the port, only over the store.
    auto corrupt = testing::run_lockd({"--listen", "127.0.0.1:0", "--store", store.string()});
    EXPECT_EQ(corrupt.exit_code, 1) << corrupt.output;
    EXPECT_EQ(corrupt.output.find("listening on"), std::string::npos);

    // The damaged file has to go, or the first service would refuse to start as well.
    std::filesystem::remove(store);
    LockdProcess first(store);
    ASSERT_TRUE(first.running());
    auto second = testing::run_lockd({"--listen", "127.0.0.1:0", "--store", store.string()});
    EXPECT_EQ(second.exit_code, 1) << "two services on one store would both grant the inbox";
}

TEST_F(LockdTest, PrintsWhereItListens)
{
    LockdProcess lockd(store);
    ASSERT_TRUE(lockd.running());
    EXPECT_GT(lockd.port(), 0);
    EXPECT_EQ(lockd.base_url(), "http://127.0.0.1:" + std::to_string(lockd.port()));
    // Leaving out --listen is a usage error with exit code 2, distinct from the 1 given for a
    // store it refuses.
    auto usage = testing::run_lockd({"--store", store.string()});
    EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace sortwell
