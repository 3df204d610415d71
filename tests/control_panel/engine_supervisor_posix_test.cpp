// Engine supervisor: the state read from the id files, starting and stopping a real child (the
// sortwell-fake-engine program), the engine check that keeps a reused process id from being
// signalled, and the last error read from the end of router_errors.log.

#include "control_panel/engine_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_panel/process_launcher.h"
#include "core/clock.h"
#include "core/paths.h"
#include "core/platform.h"
#include "support/state_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace sortwell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::ScopedEnv;
using testing::wait_until;
using namespace std::chrono_literals;
using testing::write_file;

// The UTF-8 bytes of U+2026. The mark stands in front of a cut line and is not counted in the
// limit: "abcdefgh" cut to 5 is expected as this mark plus "defgh".
const std::string ELLIPSIS = "\xE2\x80\xA6";

fs::path fake_engine()
{
    return fs::path(SORTWELL_BIN_DIR) / "sortwell-fake-engine";
}

// A missing file reads as empty text, so a wait can poll a log before its writer has created it,
// and a log that must not exist compares equal to "".
std::string file_or_empty(const fs::path& p)
{
    return fs::exists(p) ? read_file(p) : std::string();
}

// getline drops the line break, so a final "\n" adds no empty entry and empty text gives an empty
// vector. The exact comparisons of supervisor.log depend on both.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A killed process keeps its /proc entry until its parent reaps it, so state Z counts as ended.
// That lets a test watch a process it cannot reap itself.
bool is_zombie_or_gone(pid_t pid)
{
    std::string stat = file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The program name in parentheses may itself contain spaces or ")", so the last ")" is the one
    // that closes it. In "42 (a) b) Z 1" the state letter is two characters after that one.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// This process's children, ended ones not yet reaped included: a start that launched an engine
// leaves one more at once, so "nothing was launched" needs no waiting.
std::set<pid_t> child_processes()
{
    std::set<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; a name made of digits alone is a
        // process.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');  // "pid (name) state ppid ..."
        // A process may end between the directory listing and the read. Its text is then empty, no
        // ")" is found and the entry is passed over.
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        // The set also holds children that the test started on purpose, so callers take it before
        // and after a start and compare the two instead of expecting it to be empty.
        if (fields >> state >> parent && parent == ::getpid()) children.insert(std::stoi(name));
    }
    return children;
}

// A process id that belonged to a process that has ended and been reaped.
pid_t dead_pid()
{
    pid_t pid = ::fork();
    // _exit and not exit: the forked copy must not flush the parent's buffered output a second
    // time or run its exit handlers.
    if (pid == 0) ::_exit(0);
    // Reaping is what makes the id dead. Until then the child would remain as a zombie and its id
    // would still be taken.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// `sleep 60` started by the test with exactly the environment given: another program whose id
// may end up in the id files. Killed and reaped on destruction.
class OtherProgram {
public:
    // With no argument the program gets an empty environment, not the test's own, so it cannot
    // carry the engine markers by inheritance.
    explicit OtherProgram(std::vector<std::string> env = {}) : env_(std::move(env))
    {
        // The pointers refer to the strings in env_, and execve requires the closing null.
        // Everything the child needs is prepared before the fork, which leaves it nothing to do
        // but exec or exit.
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
        std::string a0 = "sleep", a1 = "60";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        pid_ = ::fork();
        // The child must not get past this block: if exec fails it leaves with 127, or a second
        // copy of the test runner would carry on from here.
        if (pid_ == 0) {
            ::execve(prog.c_str(), argv, envp.data());
            ::_exit(127);
        }
        // Until exec the child still shows this process's environment.
        wait_until([&] { return file_or_empty("/proc/" + std::to_string(pid_) + "/cmdline").rfind("sleep", 0) == 0; }, 30s);
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end.
    // Without the wait a zombie would stay behind and show up in child_processes().
    ~OtherProgram()
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    // Still running: neither ended nor stopped by a signal.
    bool untouched() const
    {
        // With WNOHANG a result of 0 means that the child has not ended. If it has, the same call
        // returns its id and reaps it.
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

// Base of all the tests here. They share one supervisor that launches the fake engine, a clock
// that stands still, and a list of process ids to be ended after the test. The id files and logs
// under paths:: are the means by which a test sets up a state and reads the outcome.
class EngineSupervisorTest : public testing::DataDirTest {
protected:
    void SetUp() override
    {
        // The fake engine is a separate program. A fatal failure in SetUp keeps the test body from
        // running, so a missing build shows up as this one message and not as many failed starts.
        ASSERT_TRUE(fs::exists(fake_engine())) << "build the sortwell-fake-engine target: " << fake_engine();
    }

    void TearDown() override
    {
        // Whatever a failed test left running is ended here, never an unrelated process.
        for (long pid : started_) {
            // The list holds whatever id a status reported, and a status can take its id from
            // router.pid, where a test may have put its own.
            if (pid == ::getpid()) continue;
            // The marker check comes before the kill because the id may have passed to another
            // program since it was recorded.
            if (process_launcher::is_engine_process(pid, fake_engine())) process_launcher::force_termination(pid);
            // An ended child keeps its id until its parent collects it, so every poll tries to
            // reap before it asks whether the process still exists.
            wait_until([&] {
                process_launcher::reap_if_exited(pid);
                return !process_exists(pid);
            }, 10s);
        }
    }

    // Starts through the supervisor and remembers the id for clean-up.
    EngineStatus start()
    {
        // The id is recorded even when the start found an engine already running. It may then be
        // listed twice, which does no harm: the second round of clean-up finds the process gone.
        EngineStatus st = sup.start();
        if (st.pid) started_.push_back(*st.pid);
        return st;
    }

    // Waits for the fake engine's first line in router_errors.log and returns the whole log.
    std::string engine_output_once_started()
    {
        wait_until([] { return file_or_empty(paths::router_errors_log()).find("fake engine started") != std::string::npos; },
                   30s);
        // The result of the wait is not checked here. After a time-out the caller gets the log as
        // it stands, and its own expectations fail with that text.
        return file_or_empty(paths::router_errors_log());
    }

    std::vector<std::string> supervisor_lines() const { return lines_of(file_or_empty(paths::supervisor_log())); }

    // The clock is fixed, so a complete log line, stamp included, can be compared exactly. Month,
    // day and time are padded with zeros: 3 becomes "03".
    std::string stamped(const std::string& event) const { return "2024-03-05 09:07:03 | " + event; }

    // Declared before sup: members are built in order and destroyed in reverse, so the fixed clock
    // is in place for the supervisor's whole life.
    ScopedClock clock{std::make_shared<FixedClock>(FixedClock::at_local({2024, 3, 5, 9, 7, 3}))};
    EngineSupervisor sup{fake_engine()};
    // Ids for TearDown to end. start() adds its own; a test that gets a process in another way, by
    // restart() or as the engine's helper, has to add the id itself.
    std::vector<long> started_;
};

// ---- State from the id files ----

TEST_F(EngineSupervisorTest, StatusComesFromTheIdFilesAndLiveness)
{
    OtherProgram other;
    // A live process carrying the engine markers, like an engine that another panel started.
    OtherProgram engine({"SORTWELL_OK=1", "SORTWELL_RUN_ENGINE=1"});
    const std::string live = std::to_string(engine.pid());
    const std::string another = std::to_string(other.pid());
    const std::string self = std::to_string(::getpid());
    const std::string dead = std::to_string(dead_pid());
    // The half second is deliberate. A start time cut to whole seconds would be 0.5 off and miss
    // the tolerance of 0.01 below.
    const double lock_mtime = 1700000000.5;

    // One case: the first two fields after the name are the id files before the call, the rest is
    // what is expected after it. An unset file field means no file, which differs from "", an
    // empty one.
    struct Row {
        const char* name;
        std::optional<std::string> router_pid;
        std::optional<std::string> lock;
        std::string_view state;
        std::optional<std::string> pid;
        bool stale_lock_cleared;
        // Set where the lock names a live engine, since the start time is the lock's modification
        // time. An engine known from router.pid alone has none.
        bool started_at;
        // The whole text is compared, so an unwanted rewrite would show: " 123\n" has to keep its
        // white space, while an id taken over from the lock is stored as bare digits.
        std::optional<std::string> router_pid_after;
        bool lock_kept;
    };
    // The lock is weighed first. A live engine in it wins, and its id replaces the one in
    // router.pid. A dead or unreadable lock is deleted, a live one of another program is left
    // alone, and in both cases router.pid decides: alive is running, dead is crashed, unreadable
    // is stopped. "12ab" is not read as 12, and an unreadable router.pid stays as it was.
    const Row rows[] = {
        {"no files", {}, {}, ENGINE_STOPPED, {}, false, false, {}, false},
        {"router.pid of a dead process", dead, {}, ENGINE_CRASHED, dead, false, false, dead, false},
        {"router.pid of a live process, with white space", " " + self + "\n", {}, ENGINE_RUNNING, self, false, false,
         " " + self + "\n", false},
        {"garbled router.pid", "12ab", {}, ENGINE_STOPPED, {}, false, false, "12ab", false},
        {"empty router.pid", "", {}, ENGINE_STOPPED, {}, false, false, "", false},
        {"router.pid of 0", "0", {}, ENGINE_STOPPED, {}, false, false, "0", false},
        {"live lock overrides router.pid naming another", another, live, ENGINE_RUNNING, live, false, true, live, true},
        {"live lock without router.pid", {}, "\t" + live + " \n", ENGINE_RUNNING, live, false, true, live, true},
        {"stale lock is cleared", {}, dead, ENGINE_STOPPED, {}, true, false, {}, false},
        {"stale lock cleared, live router.pid", another, dead, ENGINE_RUNNING, another, true, false, another, false},
        {"garbled lock cleared, dead router.pid", dead, "pid 12", ENGINE_CRASHED, dead, true, false, dead, false},
        {"lock of 0 cleared", {}, "0", ENGINE_STOPPED, {}, true, false, {}, false},
        // sortwell-check holds the lock while it runs: it is no engine, and the real one stays.
        {"live lock of another program is not the engine", live, another, ENGINE_RUNNING, live, false, false, live, true},
        {"live lock of another program, no router.pid", {}, another, ENGINE_STOPPED, {}, false, false, {}, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both files go first, because a row without one of them would otherwise inherit it from
        // the row before.
        fs::remove(paths::router_pid());
        fs::remove(paths::instance_lock());
        // The text differs in each row, so a last error remembered from an earlier call would be
        // noticed. The blank line after it has to be skipped.
        const std::string last_words = "last words of row " + std::to_string(++n);
        write_file(paths::router_errors_log(), "earlier\n" + last_words + "\n\n");
        if (row.router_pid) write_file(paths::router_pid(), *row.router_pid);
        if (row.lock) {
            write_file(paths::instance_lock(), *row.lock);
            auto when = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(lock_mtime)));
            // The file clock may count from another epoch than the system clock, so the time point
            // is converted and not merely cast.
            fs::last_write_time(paths::instance_lock(), std::chrono::file_clock::from_sys(when));
        }

        EngineStatus st = sup.get_status();

        EXPECT_EQ(st.state, row.state);
        EXPECT_EQ(st.pid ? std::optional<std::string>(std::to_string(*st.pid)) : std::nullopt, row.pid);
        EXPECT_EQ(st.stale_lock_cleared, row.stale_lock_cleared);
        EXPECT_EQ(st.started_at.has_value(), row.started_at);
        // The expectation above does not end the test when it fails, so the value is tested again
        // before it is dereferenced.
        if (row.started_at && st.started_at) {
            EXPECT_NEAR(*st.started_at, lock_mtime, 0.01);
        }
        EXPECT_EQ(st.last_error, last_words);
        EXPECT_FALSE(st.stop_forced);
        std::optional<std::string> after;
        if (fs::exists(paths::router_pid())) after = read_file(paths::router_pid());
        EXPECT_EQ(after, row.router_pid_after);
        EXPECT_EQ(fs::exists(paths::instance_lock()), row.lock_kept);
    }
    // Both processes were named in the id files several times; looking at the state must not have
    // ended either of them.
    EXPECT_TRUE(other.untouched());
    EXPECT_TRUE(engine.untouched());
    EXPECT_EQ(file_or_empty(paths::supervisor_log()), "") << "reading the state is no event";
}

// ---- Start ----

TEST_F(EngineSupervisorTest, StartLaunchesTheEngineDetachedWithItsEnvironmentAndOutput)
{
    write_file(paths::router_errors_log(), "earlier engine output\n");
    write_file(paths::stop_file(), "1700000000");  // left behind by a crash
    // A descriptor without close-on-exec, like a socket of the panel, must not reach the engine.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);

    // The descriptor has to be open during the launch, or the inherited_fds=0 expected below would
    // prove nothing.
    EngineStatus st = start();
    ::close(leaked);

    ASSERT_EQ(st.state, ENGINE_RUNNING) << st.start_error;
    ASSERT_TRUE(st.pid);
    const std::string pid = std::to_string(*st.pid);
    EXPECT_TRUE(st.start_error.empty());
    EXPECT_EQ(read_file(paths::router_pid()), pid) << "decimal, no line break";
    EXPECT_FALSE(fs::exists(paths::stop_file())) << "a stale stop request must not reach the new engine";

    const std::string output = engine_output_once_started();
    const fs::path bin_dir(SORTWELL_BIN_DIR);
    // The engine is expected to run two levels above the program directory. The path is made
    // canonical because a process sees its working directory with symbolic links resolved.
    const std::string cwd = fs::canonical(bin_dir.parent_path().parent_path()).string();
    // With a start position of 0, rfind can match only at the very beginning, so this tests for a
    // prefix.
    EXPECT_EQ(output.rfind("earlier engine output\n", 0), 0u) << "the capture is appended to";
    EXPECT_THAT(output, HasSubstr("fake engine started | pid=" + pid + " | session_leader=yes | SORTWELL_OK=1"
                                  " | SORTWELL_RUN_ENGINE=1 | cwd=" + cwd + " | stdin=/dev/null | inherited_fds=0\n"));
    EXPECT_THAT(output, HasSubstr("fake engine error stream\n")) << "standard error is captured as well";

    // Gives the engine time to react to a stop file, had one been left. Checked at once, the state
    // would be running in either case.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(sup.get_status().state, ENGINE_RUNNING) << "the removed stop file must not end the engine";
    EXPECT_THAT(supervisor_lines(), ::testing::ElementsAre(stamped("START requested"), stamped("START ok | pid=" + pid)));
}

// An engine can be known in two ways, by router.pid after an earlier start or by the lock alone.
// Either one has to turn a start into a plain status report, without a launch and without a log
// entry.
TEST_F(EngineSupervisorTest, StartWhileAnEngineIsAliveLaunchesNothing)
{
    {
        SCOPED_TRACE("an engine started earlier");
        EngineStatus first = start();
        ASSERT_EQ(first.state, ENGINE_RUNNING) << first.start_error;
        engine_output_once_started();

        // Taken with the first engine already running, so that engine is in the set and an
        // additional child would make the two sets differ.
        const std::set<pid_t> children = child_processes();
        EngineStatus again = start();
        EXPECT_EQ(again.state, ENGINE_RUNNING);
        EXPECT_EQ(again.pid, first.pid);
        EXPECT_EQ(child_processes(), children) << "a second engine was launched";
        EXPECT_EQ(count_of(read_file(paths::router_errors_log()), "fake engine started"), 1);
        EXPECT_EQ(count_of(file_or_empty(paths::supervisor_log()), "START requested"), 1);
        // Ends the engine and removes its router.pid, so that in the next block the lock is the
        // sole trace of an engine.
        EXPECT_EQ(sup.stop().state, ENGINE_STOPPED);
    }
    {
        SCOPED_TRACE("a live engine holding the single-instance lock");
        // With both logs gone, a launch or a logged request would show by the file coming back.
        fs::remove(paths::router_errors_log());
        fs::remove(paths::supervisor_log());
        // A plain sleep passes for an engine because the check goes by the markers in the
        // environment, not by the program.
        OtherProgram engine({"SORTWELL_OK=1", "SORTWELL_RUN_ENGINE=1"});
        write_file(paths::instance_lock(), std::to_string(engine.pid()));

        const std::set<pid_t> children = child_processes();
        // Called on the supervisor directly, so the id is not put on the clean-up list: this
        // process belongs to the OtherProgram object, which kills and reaps it.
        EngineStatus st = sup.start();
        EXPECT_EQ(st.state, ENGINE_RUNNING);
        EXPECT_EQ(st.pid, std::optional<long>(engine.pid()));
        EXPECT_TRUE(st.started_at);
        EXPECT_EQ(child_processes(), children) << "an engine was launched";
        EXPECT_FALSE(fs::exists(paths::router_errors_log())) << "nothing was launched";
        EXPECT_EQ(file_or_empty(paths::supervisor_log()), "");
        EXPECT_EQ(read_file(paths::router_pid()), std::to_string(engine.pid()));
        fs::remove(paths::instance_lock());
        fs::remove(paths::router_pid());
    }
}

// A check of the data directory (sortwell-check) takes the single-instance lock while the panel
// watches its engine: the panel must keep its engine, not report it crashed, and never start a
// second one on the same inbox.
TEST_F(EngineSupervisorTest, ALockHeldByAnotherProgramNeverReplacesTheEngine)
{
    EngineStatus first = start();
    ASSERT_EQ(first.state, ENGINE_RUNNING) << first.start_error;
    engine_output_once_started();
    // Its environment is empty, so it is alive but does not count as an engine.
    OtherProgram check;
    write_file(paths::instance_lock(), std::to_string(check.pid()));

    EngineStatus st = sup.get_status();
    EXPECT_EQ(st.state, ENGINE_RUNNING);
    EXPECT_EQ(st.pid, first.pid);
    // The id of the lock holder must not be copied into router.pid. That copy is made for an
    // engine only; here it would lose the one record of the real engine.
    EXPECT_EQ(read_file(paths::router_pid()), std::to_string(*first.pid));
    EXPECT_TRUE(fs::exists(paths::instance_lock())) << "the lock of a live program is not stale";

    const std::set<pid_t> children = child_processes();
    EngineStatus again = start();
    EXPECT_EQ(again.pid, first.pid);
    EXPECT_EQ(child_processes(), children) << "a second engine was launched";
    EXPECT_EQ(count_of(read_file(paths::router_errors_log()), "fake engine started"), 1);

    EXPECT_EQ(sup.stop().state, ENGINE_STOPPED);
    EXPECT_TRUE(check.untouched()) << "the other program is never signalled";
}

TEST_F(EngineSupervisorTest, AnEngineThatEndsByItselfIsReportedCrashed)
{
    // The engine learns its mode from the environment it inherits at launch, so the variable has
    // to be set before start() and stay set until then.
    ScopedEnv mode("SORTWELL_FAKE_ENGINE_MODE", "exit_at_once");
    EngineStatus st = start();
    // Only the id is required here. The engine may have ended before start() returned, so its
    // state at this point is not certain.
    ASSERT_TRUE(st.pid) << st.start_error;
    const long pid = *st.pid;

    // The ended child is a zombie of this process until reaped; it must not stay "running".
    EXPECT_TRUE(wait_until([&] { return sup.get_status().state == ENGINE_CRASHED; }, 30s));
    // Asked again after the crash was first seen: the child has been reaped by now, and the answer
    // must still be crashed, with the same id, from router.pid.
    EngineStatus later = sup.get_status();
    EXPECT_EQ(later.pid, std::optional<long>(pid));
    EXPECT_EQ(later.last_error, "fake engine error stream");
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(read_file(paths::router_pid()), std::to_string(pid)) << "only stop forgets the engine";
}

TEST_F(EngineSupervisorTest, AStartThatCannotCreateTheProcessSaysWhy)
{
    // A supervisor of its own with a program path that does not exist. No process comes of it, so
    // there is nothing to add to the clean-up list.
    EngineSupervisor broken(tmp / "no-such-program");
    EngineStatus st = broken.start();

    EXPECT_EQ(st.state, ENGINE_STOPPED);
    EXPECT_FALSE(st.pid);
    EXPECT_THAT(st.start_error, HasSubstr("no-such-program"));
    // An id left here would make the next status report a crashed engine where none ever ran.
    EXPECT_FALSE(fs::exists(paths::router_pid()));
    EXPECT_THAT(supervisor_lines(), ::testing::ElementsAre(stamped("START requested")));
}

// ---- Stop ----

TEST_F(EngineSupervisorTest, StopEndsTheEngineAndForgetsIt)
{
    EngineStatus st = start();
    ASSERT_EQ(st.state, ENGINE_RUNNING) << st.start_error;
    const long pid = *st.pid;
    // The stop must meet an engine that is up. Sent earlier, it could end the process before "fake
    // engine stopped" can be written, which is expected below.
    engine_output_once_started();
    // A lock with unreadable content names no process, yet a completed stop has to remove it as
    // well.
    write_file(paths::instance_lock(), "not a pid");

    EngineStatus stopped = sup.stop();

    EXPECT_EQ(stopped.state, ENGINE_STOPPED);
    EXPECT_FALSE(stopped.pid);
    EXPECT_FALSE(stopped.stop_forced) << "the engine ends on the polite request";
    EXPECT_FALSE(process_exists(pid));
    for (const fs::path& p : {paths::router_pid(), paths::instance_lock(), paths::stop_file()})
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_THAT(read_file(paths::router_errors_log()), HasSubstr("fake engine stopped"));
    const std::string id = std::to_string(pid);
    EXPECT_THAT(supervisor_lines(),
                ::testing::ElementsAre(stamped("START requested"), stamped("START ok | pid=" + id),
                                       stamped("STOP requested | pid=" + id + " | state=running"),
                                       stamped("STOP ok | pid=" + id)));
}

TEST_F(EngineSupervisorTest, AnEngineThatIgnoresTheStopIsForcedWithItsGroup)
{
    ScopedEnv mode("SORTWELL_FAKE_ENGINE_MODE", "ignore_stop");
    EngineStatus st = start();
    ASSERT_EQ(st.state, ENGINE_RUNNING) << st.start_error;
    const long pid = *st.pid;
    // The engine reports its helper's id in the log. Without waiting for it, the search below
    // could find nothing and the parse would start at a wrong place.
    ASSERT_TRUE(wait_until([] { return file_or_empty(paths::router_errors_log()).find("helper=") != std::string::npos; }, 30s));
    const std::string output = read_file(paths::router_errors_log());
    // The 7 is the length of "helper=". stoi reads the digits and stops at the first other
    // character.
    const pid_t helper = std::stoi(output.substr(output.find("helper=") + 7));
    started_.push_back(helper);

    auto begun = std::chrono::steady_clock::now();
    // A short time-out, since this engine will use it up in full. The measured time shows that
    // force comes after the wait and not in place of it.
    EngineStatus stopped = sup.stop(0.5);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();

    EXPECT_TRUE(stopped.stop_forced);
    EXPECT_EQ(stopped.state, ENGINE_STOPPED);
    EXPECT_FALSE(stopped.pid);
    EXPECT_GE(took, 0.5) << "the time-out is waited for first";
    EXPECT_FALSE(process_exists(pid)) << "the forced engine must really be gone, not left a zombie";
    // The helper was started by the engine, so the test cannot reap it and watches /proc instead.
    // A zombie is accepted, as its reaping is up to another process.
    EXPECT_TRUE(wait_until([&] { return is_zombie_or_gone(helper); }, 30s)) << "the kill reaches the whole group";
    for (const fs::path& p : {paths::router_pid(), paths::instance_lock(), paths::stop_file()})
        EXPECT_FALSE(fs::exists(p)) << p;
    const std::string id = std::to_string(pid);
    auto lines = supervisor_lines();
    // Fatal on purpose: with fewer than two lines, size() - 2 would wrap round to a huge index.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], stamped("STOP requested | pid=" + id + " | state=running"));
    EXPECT_EQ(lines.back(), stamped("STOP forced | pid=" + id));
}

TEST_F(EngineSupervisorTest, StopWithNoLiveEngineOnlyTidiesUp)
{
    const std::string dead = std::to_string(dead_pid());
    struct Row {
        const char* name;
        std::optional<std::string> router_pid;
        std::optional<std::string> lock;
        // The expected log lines without their time stamp, which is added before the comparison.
        std::vector<std::string> events;
    };
    // Without a usable id the log says pid=None and has no closing line. The crashed engine still
    // has its id in router.pid, so its stop is confirmed with "STOP ok".
    const Row rows[] = {
        {"nothing at all", {}, {}, {"STOP requested | pid=None | state=stopped"}},
        {"a stale lock only", {}, dead, {"STOP requested | pid=None | state=stopped"}},
        {"garbled router.pid", "x", {}, {"STOP requested | pid=None | state=stopped"}},
        {"a crashed engine", dead, {}, {"STOP requested | pid=" + dead + " | state=crashed", "STOP ok | pid=" + dead}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(paths::supervisor_log());
        // The id files are not cleared between rows: the stop of the row before has to have
        // removed them, and the check at the end of the loop makes sure of it.
        if (row.router_pid) write_file(paths::router_pid(), *row.router_pid);
        if (row.lock) write_file(paths::instance_lock(), *row.lock);

        auto begun = std::chrono::steady_clock::now();
        EngineStatus st = sup.stop();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();

        EXPECT_EQ(st.state, ENGINE_STOPPED);
        EXPECT_FALSE(st.pid);
        EXPECT_FALSE(st.stop_forced);
        EXPECT_LT(took, 2.0) << "a dead id is not waited on for the 3 s time-out";
        for (const fs::path& p : {paths::router_pid(), paths::instance_lock(), paths::stop_file()})
            EXPECT_FALSE(fs::exists(p)) << p;
        std::vector<std::string> expected;
        for (const auto& e : row.events) expected.push_back(stamped(e));
        EXPECT_EQ(supervisor_lines(), expected);
    }
}

TEST_F(EngineSupervisorTest, AnIdReusedByAnotherProgramIsNeverSignalled)
{
    {
        SCOPED_TRACE("named by router.pid");
        OtherProgram other;
        const std::string id = std::to_string(other.pid());
        fs::remove(paths::supervisor_log());
        write_file(paths::router_pid(), id);

        EXPECT_EQ(sup.get_status().state, ENGINE_RUNNING) << "liveness alone decides the state";
        // The short time-out keeps the test quick, as this process is not going to end. The
        // supervisor gives the id up all the same: the id files go, the state is stopped, and the
        // log records that the process is still alive.
        EngineStatus st = sup.stop(0.3);

        EXPECT_TRUE(other.untouched()) << "neither SIGTERM nor SIGKILL may reach it";
        EXPECT_FALSE(st.stop_forced);
        EXPECT_EQ(st.state, ENGINE_STOPPED);
        for (const fs::path& p : {paths::router_pid(), paths::instance_lock(), paths::stop_file()})
            EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_THAT(supervisor_lines(),
                    ::testing::ElementsAre(stamped("STOP requested | pid=" + id + " | state=running"),
                                           stamped("STOP attempted but process still alive | pid=" + id)));
    }
    {
        // A lock holder that is no engine is not taken for one, and its lock stays its own.
        SCOPED_TRACE("named by .sortwell.lock");
        OtherProgram other;
        fs::remove(paths::supervisor_log());
        // The same program named by the lock instead. With no router.pid there is no engine at
        // all, so the stop has no id to act on and must leave the lock of the live holder in
        // place.
        write_file(paths::instance_lock(), std::to_string(other.pid()));

        EXPECT_EQ(sup.get_status().state, ENGINE_STOPPED);
        EngineStatus st = sup.stop(0.3);

        EXPECT_TRUE(other.untouched());
        EXPECT_EQ(st.state, ENGINE_STOPPED);
        EXPECT_TRUE(fs::exists(paths::instance_lock()));
        EXPECT_THAT(supervisor_lines(), ::testing::ElementsAre(stamped("STOP requested | pid=None | state=stopped")));
    }
}

TEST_F(EngineSupervisorTest, RestartStopsTheOldEngineAndStartsANewOne)
{
    EngineStatus first = start();
    ASSERT_EQ(first.state, ENGINE_RUNNING) << first.start_error;
    engine_output_once_started();

    EngineStatus second = sup.restart();
    ASSERT_EQ(second.state, ENGINE_RUNNING) << second.start_error;
    // restart() was not called through the fixture, so the new id is added by hand. The assertion
    // before it keeps an unset id from being dereferenced.
    started_.push_back(*second.pid);
    EXPECT_NE(second.pid, first.pid);
    EXPECT_FALSE(process_exists(*first.pid));
    EXPECT_EQ(read_file(paths::router_pid()), std::to_string(*second.pid));

    const std::string a = std::to_string(*first.pid), b = std::to_string(*second.pid);
    // The order matters: the old engine's stop is complete before the new start is requested, so
    // two engines do not run side by side. A restart logs the usual stop and start lines after its
    // own.
    EXPECT_THAT(supervisor_lines(),
                ::testing::ElementsAre(stamped("START requested"), stamped("START ok | pid=" + a),
                                       stamped("RESTART requested"),
                                       stamped("STOP requested | pid=" + a + " | state=running"),
                                       stamped("STOP ok | pid=" + a), stamped("START requested"),
                                       stamped("START ok | pid=" + b)));
}

// ---- The engine check ----

TEST_F(EngineSupervisorTest, OnlyProcessesCarryingTheEngineMarkersCountAsEngines)
{
    EngineStatus st = start();
    ASSERT_TRUE(st.pid) << st.start_error;
    OtherProgram plain;
    OtherProgram guard_only({"SORTWELL_OK=1"});
    OtherProgram wrong_value({"SORTWELL_OK=1", "SORTWELL_RUN_ENGINE=true"});
    // The markers stand behind another variable, so the whole environment has to be searched and
    // not just its beginning.
    OtherProgram marked({"PATH=/usr/bin", "SORTWELL_OK=1", "SORTWELL_RUN_ENGINE=1"});

    struct Row {
        const char* name;
        long pid;
        bool engine;
    };
    // 0 and -1 matter because kill() does not take them as single processes: 0 is the caller's own
    // group and -1 is every process it may signal. Accepted as an engine, either could turn one
    // stop into a signal to many.
    const Row rows[] = {
        {"an engine the supervisor started", *st.pid, true},
        {"another program", plain.pid(), false},
        {"the guard variable alone", guard_only.pid(), false},
        {"engine mode not exactly 1", wrong_value.pid(), false},
        {"both markers, whatever the program", marked.pid(), true},
        {"a process that has gone", dead_pid(), false},
        {"no process id", 0, false},
        {"a group id", -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(process_launcher::is_engine_process(row.pid, fake_engine()), row.engine);
    }
}

// ---- The last error ----

std::string repeat(const std::string& s, int n)
{
    // n counts copies and not bytes: 400 copies of the two-byte "é" are 400 characters in 800
    // bytes.
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(EngineSupervisorTest, LastErrorIsTheLastNonBlankLineCutToItsEnd)
{
    EXPECT_EQ(sup.tail_last_error(), "") << "no file";

    // 1,000 characters, two bytes each half of the time.
    std::string long_line;
    // Odd positions take two bytes and even ones take one, so the 1,000 characters are 1,500
    // bytes. A limit counted in bytes would cut at a different place.
    for (int i = 0; i < 1000; ++i) long_line += (i % 2 ? "\xC3\xA9" : std::string(1, static_cast<char>('a' + i % 26)));
    std::string long_tail;  // its last 400 characters
    // The same rule for positions 600 to 999, so these 400 characters match the end of long_line
    // exactly.
    for (int i = 600; i < 1000; ++i) long_tail += (i % 2 ? "\xC3\xA9" : std::string(1, static_cast<char>('a' + i % 26)));
    const std::string e_acute = "\xC3\xA9";

    struct Row {
        const char* name;
        std::string content;
        std::string expected;
        // Counted in characters, without the ellipsis. Rows that leave it out use the default,
        // which the cases below take to be 400.
        std::size_t max_chars = DEFAULT_LAST_ERROR_CHARS;
    };
    // The sizes are chosen around a 4,096-byte block. In the row with 400 characters at the very
    // end, 800 bytes of "é" and 3,296 line breaks fill one block exactly, so the "x" lies just
    // before it and still has to bring the ellipsis. In the short line across an edge, 4,001 line
    // breaks leave 95 bytes of the block for two-byte characters, so the edge splits one of them.
    const Row rows[] = {
        {"empty file", "", ""},
        {"blank lines only", "\n   \n\t\r\n", ""},
        {"last line, blank ones after it", "first\n  second problem  \n\n   \n", "second problem"},
        {"CRLF line ends", "a\r\nb  \r\n", "b"},
        {"CR line ends", "one\rtwo\r", "two"},
        {"no line break at the end", "one\ntwo", "two"},
        {"undecodable bytes dropped", "ok\n\xFF\xFE bad \xC3\n", "bad"},
        {"a line of undecodable bytes is blank", "good\n\xFF\xFE\x80\n", "good"},
        {"Unicode white space trimmed", "\xE3\x80\x80text\xC2\xA0\n", "text"},
        {"1,000 characters: the ellipsis and the last 400", "before\n" + long_line + "\n", ELLIPSIS + long_tail},
        {"exactly 400 characters stay whole", repeat(e_acute, 400) + "\n", repeat(e_acute, 400)},
        {"401 characters", "x" + repeat(e_acute, 400) + "\n", ELLIPSIS + repeat(e_acute, 400)},
        // Exactly 400 characters of the line lie in the file's last 4 KB: the one before them
        // still counts.
        {"401 characters, 400 of them at the very end", "head\nx" + repeat(e_acute, 400) + std::string(3296, '\n'),
         ELLIPSIS + repeat(e_acute, 400)},
        {"a smaller limit", "abcdefgh\n", ELLIPSIS + "defgh", 5},
        // The line is short but is followed by more than a block of line breaks, so its reading
        // goes across a block edge that falls inside a two-byte character.
        {"short line across a block edge", repeat("z", 5000) + "\n" + repeat(e_acute, 300) + "\n" + std::string(4000, '\n'),
         repeat(e_acute, 300)},
        {"line then long white space", "last words\n" + std::string(10000, ' ') + "\n" + std::string(5000, '\n'),
         "last words"},
        {"white space on the same line over many blocks", "x" + std::string(20000, ' ') + "\n", "x"},
        {"long line over many blocks", "start\n" + repeat(e_acute, 10000) + "\n", ELLIPSIS + repeat(e_acute, 400)},
        {"the file's first line", "  only line  " + std::string(9000, '\n'), "only line"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(paths::router_errors_log(), row.content);
        EXPECT_EQ(sup.tail_last_error(row.max_chars), row.expected);
    }
}

TEST_F(EngineSupervisorTest, LastErrorReadsOnlyTheEndOfAHugeFile)
{
    // A sparse file far larger than memory: reading it whole would fail or take minutes.
    const fs::path log = paths::router_errors_log();
    // The log is opened directly below, and open() creates the file but not the directories above
    // it.
    make_private_dirs(log.parent_path());
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 64 GiB. The cast comes before the shift because 64 << 30 does not fit in a 32-bit int.
    const off_t size = off_t(64) << 30;
    // A file system may refuse such a size. The test is then skipped, with the descriptor closed
    // first because GTEST_SKIP returns from the function.
    if (::ftruncate(fd, size) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    // The leading line break ends the gap of zero bytes. Without it the gap and the message would
    // be one line of 64 GiB, and the expected text would be only its end.
    const std::string tail = "\nthe real error\n\n";
    // Written at offset size, right behind the gap, so the file grows by these few bytes and they
    // are its very end.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size), static_cast<ssize_t>(tail.size()));
    ::close(fd);

    EXPECT_EQ(sup.tail_last_error(), "the real error");
}

}  // namespace
}  // namespace sortwell
