// The Windows platform code between processes: the state lock held by one process and waited
// for by another, exclusive creation and atomic replacement (paths outside ASCII included),
// data protection of the token cache read back by the next run, a detached child in a process
// group of its own stopped by force, and the liveness of process ids. The child processes are
// this test program started again with SORTWELL_WIN_TEST_CHILD naming what to do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "control_panel/platform_utils.h"
#include "control_panel/process_launcher.h"
#include "core/platform.h"
#include "graph/data_protector.h"
#include "graph/protected_cache.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Environment variables carry the mode and the path because child_exit reads them during static
// initialisation, before main has any arguments to give.
const char* const CHILD = "SORTWELL_WIN_TEST_CHILD";
const char* const CHILD_PATH = "SORTWELL_WIN_TEST_PATH";

// On Windows a path built from plain char text is read in the system's narrow code page; going
// through u8string makes the bytes count as UTF-8.
fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Polls every 20 ms. The condition is tested before the deadline, so one that already holds
// succeeds whatever the limit, and steady_clock keeps changes of the wall clock out of the timing.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What a child started by these tests does, before the tests' own main runs.
int child_main(const std::string& mode, const fs::path& path)
{
    if (mode == "hold-lock") {
        // Taken before "locked" is printed, so a parent that has read the line knows the lock is
        // held. It lasts until this branch returns.
        FileLock lock(path);
        std::printf("locked\n");
        // Output to a pipe is buffered in full; without the flush the line would stay here while
        // the parent waits for it.
        std::fflush(stdout);
        // Held until the parent creates "{path}.release".
        fs::path release = path;
        // Appends to the file name without a separator: state.json.lock gives
        // state.json.lock.release.
        release += ".release";
        // Exit code 0 means released by the parent, 3 means nobody did so within 60 s. The limit
        // also ends a child whose parent is gone.
        return wait_for([&] { return fs::exists(release); }, 60s) ? 0 : 3;
    }
    if (mode == "read-cache") {
        graph::TokenCache cache = graph::protected_cache::load(path);
        // The parent reads a single line, then waits for exit code 0.
        std::printf("%s\n", cache.serialize().c_str());
        return 0;
    }
    // The same 60 s limit keeps a detached child from outliving a failed test for long.
    if (mode == "wait-for-stop-file") return wait_for([&] { return fs::exists(path); }, 60s) ? 0 : 3;
    // An unknown mode ends at once with 2, which LivenessOfProcessIds uses to get a child that is
    // quickly over.
    return 2;
}

// Initialising this constant is what turns the program into a child: with the variable set, the
// process ends here and no test runs. In the parent the variable is unset and the value is just 0.
// The language does not fix the order of this initialiser against those in other source files.
const int child_exit = [] {
    auto mode = env_value(CHILD);
    if (!mode) return 0;
    const int code = child_main(*mode, utf8_path(env_value(CHILD_PATH).value_or("")));
    // _Exit does not flush stdio, so the line printed by "read-cache" would be lost without this.
    std::fflush(stdout);
    std::_Exit(code);
}();

// This program started again as a child doing `mode` on `path`, its output read back.
class Child {
public:
    Child(const std::string& mode, const fs::path& path)
    {
        // Both variables are scoped to the constructor, as the child receives its environment at
        // the start; later children then set their own.
        ScopedEnv m(CHILD, mode);
        // Passes the path as UTF-8 bytes, which utf8_path turns back in the child; string() would
        // go through the narrow code page.
        ScopedEnv p(CHILD_PATH, std::string(reinterpret_cast<const char*>(path.u8string().c_str())));
        started_ = process_.start(executable_path(), {});
    }
    bool started() const { return started_; }
    ChildProcess& process() { return process_; }

private:
    ChildProcess process_;
    bool started_ = false;
};

TEST(WindowsPlatform, StateLockHeldByOneProcessIsWaitedForByAnother)
{
    TempDir dir;
    const fs::path lock_file = dir / "state.json.lock";
    Child holder("hold-lock", lock_file);
    ASSERT_TRUE(holder.started());
    std::string seen;
    // From here on the lock is known to be held, so what follows does not race with the child's
    // start.
    ASSERT_TRUE(holder.process().wait_for_line("locked", 30s, seen)) << seen;
    // The byte-range lock needs a byte: the lock file holds one zero byte.
    EXPECT_EQ(read_file(lock_file), std::string(1, '\0'));

    // Taking the lock blocks, so it happens on another thread. The future's destructor waits for
    // that thread too, even when an assertion leaves the test early; the holder's own 60 s limit
    // bounds that wait.
    auto waiting = std::async(std::launch::async, [&] { FileLock lock(lock_file); });
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "the lock was not refused while held";

    fs::path release = lock_file;
    release += ".release";
    write_file(release, "");
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the lock was not taken once released";
    // Rethrows whatever FileLock may have thrown on the other thread, which would also have made
    // the future ready.
    waiting.get();
    // 0 shows that the holder saw the release file; a timeout of its own would give 3.
    EXPECT_EQ(holder.process().wait(std::chrono::steady_clock::now() + 30s), 0);
}

TEST(WindowsPlatform, LockOfAKilledHolderIsFreed)
{
    TempDir dir;
    const fs::path lock_file = dir / "token_cache.json.lock";
    Child holder("hold-lock", lock_file);
    ASSERT_TRUE(holder.started());
    std::string seen;
    ASSERT_TRUE(holder.process().wait_for_line("locked", 30s, seen)) << seen;
    // A killed process runs no destructors, so FileLock cannot release anything itself: the system
    // has to free the lock.
    holder.process().kill();
    auto taking = std::async(std::launch::async, [&] { FileLock lock(lock_file); });
    EXPECT_EQ(taking.wait_for(30s), std::future_status::ready);
}

TEST(WindowsPlatform, ExclusiveCreateAndAtomicReplaceWithPathsOutsideAscii)
{
    TempDir dir;
    const fs::path folder = dir.path() / utf8_path("Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC");  // "Zoë 日本"
    make_private_dirs(folder);
    ASSERT_TRUE(fs::is_directory(folder));

    const fs::path lock = folder / ".sortwell.lock";
    EXPECT_TRUE(create_file_exclusive(lock, "4242"));
    // The refused second call must also leave the first content alone, hence the "4242" below.
    EXPECT_FALSE(create_file_exclusive(lock, "1"));
    EXPECT_EQ(read_whole_file(lock), "4242");

    const fs::path state = folder / "state.json";
    // The first call finds no state file and creates it, the second has one to replace.
    replace_file_atomically(state, "{\"a\": 1}\n", ".state_", ".json");
    replace_file_atomically(state, "{\"b\": 2}\n", ".state_", ".json");
    EXPECT_EQ(read_whole_file(state), "{\"b\": 2}\n");

    // Readers that open the file without sharing it for deletion (C++ streams) hold up a
    // replacement only while they have it open; every read sees one whole document.
    std::atomic<bool> done{false};
    // Needs no atomic: only the reader changes it, and it is looked at after join(). The done flag
    // is shared while both threads run.
    int torn = 0;
    std::thread reader([&] {
        while (!done) {
            std::ifstream in(state, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Each version is 9 bytes long, {"b": 2} as well as {"n": 0} with its line break, so
            // any other size is a partial read. An open that fails during a replacement is not
            // counted.
            if (in.is_open() && text.size() != 9) ++torn;
        }
    });
    // i % 10 keeps the number to one digit and so the length at 9 bytes. The last round, i = 29,
    // leaves {"n": 9}.
    for (int i = 0; i < 30; ++i)
        replace_file_atomically(state, "{\"n\": " + std::to_string(i % 10) + "}\n", ".state_", ".json", false);
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(read_whole_file(state), "{\"n\": 9}\n");

    int entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        ++entries;
        EXPECT_FALSE(e.path().filename().string().starts_with(".state_")) << "temporary file left behind";
    }
    // The lock file and state.json; log.jsonl is created only afterwards.
    EXPECT_EQ(entries, 2);

    // The first call has to create the file, the second to add to it.
    append_to_file(folder / "log.jsonl", "one\n");
    append_to_file(folder / "log.jsonl", "two\n", true);
    EXPECT_EQ(read_whole_file(folder / "log.jsonl"), "one\ntwo\n");
}

TEST(WindowsPlatform, DataProtectionRoundTripsAndRefusesOtherData)
{
    auto protector = graph::make_platform_data_protector(TempDir().path());
    ASSERT_TRUE(protector->available());
    // The check mark adds bytes outside ASCII, which must come back unchanged.
    const std::string secret = "refresh token \xE2\x9C\x93";
    const std::string sealed = protector->protect(secret);
    EXPECT_EQ(sealed.find("refresh token"), std::string::npos) << "protected data holds the plain text";
    EXPECT_EQ(protector->unprotect(sealed), secret);
    std::string damaged = sealed;
    // XOR with a value other than zero is sure to change the byte, so the damage is real whatever
    // the sealed data holds.
    damaged[damaged.size() / 2] ^= 0x55;
    EXPECT_THROW(protector->unprotect(damaged), graph::ProtectionError);
    EXPECT_THROW(protector->unprotect("not protected at all"), graph::ProtectionError);
}

TEST(WindowsPlatform, TokenCacheWrittenByOneRunIsReadByTheNext)
{
    TempDir dir;
    const fs::path path = dir / "token_cache.json";
    const std::string state =
        R"({"RefreshToken": {"uid.utid-login.microsoftonline.com-refreshtoken-client--": {"credential_type": )"
        R"("RefreshToken", "secret": "rt-secret", "home_account_id": "uid.utid", "environment": )"
        R"("login.microsoftonline.com", "client_id": "client"}}})";
    graph::TokenCache cache;
    cache.deserialize(state);
    cache.mark_changed();
    graph::protected_cache::save(path, cache);

    const std::string on_disk = read_file(path);
    // The marker stands in front of the protected data, and the secret must not be readable
    // anywhere in the file.
    ASSERT_TRUE(on_disk.starts_with(graph::protected_cache::MAGIC));
    EXPECT_EQ(on_disk.find("rt-secret"), std::string::npos);

    // A separate process reads the cache, so protection that relied on something kept in this
    // process's memory would fail here.
    Child next_run("read-cache", path);
    ASSERT_TRUE(next_run.started());
    std::string line;
    ASSERT_TRUE(next_run.process().read_line(line, std::chrono::steady_clock::now() + 30s));
    EXPECT_NE(line.find("rt-secret"), std::string::npos) << line;
    EXPECT_EQ(next_run.process().wait(std::chrono::steady_clock::now() + 30s), 0);
}

TEST(WindowsPlatform, DetachedChildIsAliveUntilStoppedByForce)
{
    TempDir dir;
    const fs::path stop_file = dir / ".sortwell.stop";
    process_launcher::LaunchRequest request;
    request.program = executable_path();
    request.working_dir = dir.path();
    request.output_file = dir / "logs" / "router_errors.log";
    // The stop file is never created in this test, so within the child's 60 s only force can end
    // it.
    request.extra_env = {{CHILD, "wait-for-stop-file"},
                         {CHILD_PATH, reinterpret_cast<const char*>(stop_file.u8string().c_str())}};
    // The folder "logs" is new, so it is made before the launch names an output file inside it.
    make_private_dirs(request.output_file.parent_path());
    const auto launched = process_launcher::launch_detached(request);
    ASSERT_GT(launched.pid, 0) << launched.error;

    EXPECT_TRUE(process_exists(launched.pid));
    EXPECT_TRUE(process_launcher::is_engine_process(launched.pid, request.program));
    // A refused request must have no side effect either: the child is still alive on the next
    // line.
    EXPECT_FALSE(process_launcher::request_termination(launched.pid)) << "no signals on Windows";
    EXPECT_TRUE(process_exists(launched.pid)) << "the child ended without being stopped";

    EXPECT_TRUE(process_launcher::force_termination(launched.pid));
    // Termination completes some time after the call returns, so the end is polled for. The 10 s
    // are well under the child's own 60 s limit, which therefore cannot pass for a successful
    // stop.
    EXPECT_TRUE(wait_for([&] { return !process_exists(launched.pid); }, 10s));
    EXPECT_FALSE(process_launcher::is_engine_process(launched.pid, request.program));
}

TEST(WindowsPlatform, DetachedChildEndsByItselfOnTheStopFile)
{
    TempDir dir;
    const fs::path stop_file = dir / ".sortwell.stop";
    process_launcher::LaunchRequest request;
    request.program = executable_path();
    request.output_file = dir / "child.log";
    request.extra_env = {{CHILD, "wait-for-stop-file"},
                         {CHILD_PATH, reinterpret_cast<const char*>(stop_file.u8string().c_str())}};
    const auto launched = process_launcher::launch_detached(request);
    ASSERT_GT(launched.pid, 0) << launched.error;
    EXPECT_TRUE(process_exists(launched.pid));
    write_file(stop_file, "1");
    // Waits 20 s, less than the 60 s after which the child would give up by itself, so its end is
    // due to the stop file.
    EXPECT_TRUE(wait_for([&] { return !process_exists(launched.pid); }, 20s));
}

TEST(WindowsPlatform, KnowsItIsWindowsAndSaysPc)
{
    EXPECT_TRUE(platform_utils::is_windows());
    EXPECT_FALSE(platform_utils::is_macos());
    EXPECT_EQ(platform_utils::platform_machine_label(false), "this PC");
    EXPECT_EQ(platform_utils::platform_machine_label(true), "This PC");
    EXPECT_EQ(platform_utils::other_machine_label(), "another PC");
    EXPECT_FALSE(host_name().empty());
}

TEST(WindowsPlatform, DataFolderIsInLocalAppDataWhateverItsName)
{
    // The variable is given as UTF-8 and the result compared as wide text: the bytes C3 AB must
    // arrive as the single character U+00EB, not as two.
    ScopedEnv local("LOCALAPPDATA", std::string("C:\\Users\\Zo\xC3\xAB\\AppData\\Local"));
    EXPECT_EQ(platform_utils::get_app_data_dir().wstring(), L"C:\\Users\\Zo\u00EB\\AppData\\Local\\Sortwell");
    // Without LOCALAPPDATA the same folder is built from USERPROFILE by adding AppData\Local.
    local.set(std::nullopt);
    ScopedEnv profile("USERPROFILE", std::string("C:\\Users\\Zo\xC3\xAB"));
    EXPECT_EQ(platform_utils::get_app_data_dir().wstring(), L"C:\\Users\\Zo\u00EB\\AppData\\Local\\Sortwell");
}

TEST(WindowsPlatform, LivenessOfProcessIds)
{
    EXPECT_TRUE(process_exists(current_pid()));
    // Process ids are 32 bits wide on Windows; 1LL << 40 cut to that width would turn into 0.
    for (std::int64_t pid : {0LL, -1LL, -current_pid(), 1LL << 40}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(process_exists(pid));
    }
    Child ended("no-such-mode", TempDir().path());
    ASSERT_TRUE(ended.started());
    const auto pid = static_cast<std::int64_t>(ended.process().pid());
    EXPECT_EQ(ended.process().wait(std::chrono::steady_clock::now() + 30s), 2);
    // While a handle to it is open, Windows can still open an ended process by its id, so liveness
    // has to mean "still running" and not merely "can be opened".
    EXPECT_FALSE(process_exists(pid));
}

}  // namespace
