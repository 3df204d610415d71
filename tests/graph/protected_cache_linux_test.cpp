// The protected token cache file: validation, envelope, migration, locks, the three-way merge
// between two processes, and a run that keeps its tokens in memory when protection fails, with
// a stand-in protector; and the plain fall-back of the real Linux protector on a session
// without any Secret Service.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/state_store.h"
#include "graph/data_protector.h"
#include "graph/protected_cache.h"
#include "support/file_mode.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::graph;
using namespace sortwell::testing;
using protected_cache::MAGIC;

namespace {

// The texts are compared as a whole with what is captured from stderr, so a message that is
// printed twice, or a second one beside it, fails the test too.
const char* WARN_UNAVAILABLE = "Token cache unavailable; Microsoft sign-in may be required.\n";
const char* WARN_SAVE = "Token cache could not be saved; will retry.\n";
// The two texts for held tokens carry the message of the protector's exception in the middle, so
// they have to agree with what FakeProtector throws.
const char* HELD_SAVE =
    "Token cache could not be saved: protection failed. Its tokens are kept in memory until the next start.\n";
const char* HELD_READ =
    "Token cache could not be read: keyring refused. Its tokens are kept in memory until the next start.\n";

// Never reach a real keyring from these tests.
const int no_bus = (use_no_session_bus(), 0);

// A reversible stand-in for the platform protector that a test can make fail.
struct ProtectorControl {
    bool available = true;
    // Affects sealing only; data that is already sealed can still be opened.
    bool fail_protect = false;
    bool refuse_key = false;  // a locked keyring whose prompt was dismissed
    // The counters go up before a failure is thrown, so they count attempts, not successes.
    int protect_calls = 0;
    int unprotect_calls = 0;
};

// Keeps a reference to the control block of the test, so a switch set later also reaches a
// protector that exists already, and the counts add up over all protectors that the factory makes.
class FakeProtector final : public DataProtector {
public:
    explicit FakeProtector(ProtectorControl& c) : c_(c) {}
    bool available() override { return c_.available; }
    std::string protect(std::string_view data) override
    {
        ++c_.protect_calls;
        if (c_.fail_protect) throw ProtectionError("protection failed");
        // The text is turned around behind a mark: "abc" becomes "P:cba". This keeps the plain
        // JSON from showing in the file, so a test can tell the two forms apart.
        return "P:" + std::string(data.rbegin(), data.rend());
    }
    std::string unprotect(std::string_view data) override
    {
        ++c_.unprotect_calls;
        // A refusal is a different exception from damaged data, and the cache treats them
        // differently. After a refusal the file is kept for the whole run; data that can't be
        // opened is replaced by the next save.
        if (c_.refuse_key) throw ProtectionRefused("keyring refused");
        if (!data.starts_with("P:")) throw ProtectionError("protection failed");
        data.remove_prefix(2);
        return std::string(data.rbegin(), data.rend());
    }

private:
    ProtectorControl& c_;
};

// Builds a well-formed envelope around any text, including contents that a save would not produce.
std::string sealed(const std::string& text)
{
    return std::string(MAGIC) + "P:" + std::string(text.rbegin(), text.rend());
}

// Each test has its own folder, control block and run. The factory hands every protector the same
// control block.
class ProtectedCache : public ::testing::Test {
protected:
    TempDir dir;
    // Not const, because one test moves the file into a folder that doesn't exist yet.
    std::filesystem::path path = dir / "token_cache.json";
    ProtectorControl control;
    ScopedDataProtectorFactory factory{[this](const std::filesystem::path&) {
        return std::make_unique<FakeProtector>(control);
    }};
    // This test's run of the program; next_start() stands for the program's next start.
    std::optional<protected_cache::CacheRun> run{std::in_place};
    // Replaces the run object by a new one, so tokens held in memory and the note that protection
    // failed are forgotten, as when the program ends.
    void next_start() { run.emplace(); }

    // The state held in the file, opened with the stand-in.
    ojson file_state()
    {
        // Opens the envelope by hand and not through FakeProtector, so that looking at the file
        // doesn't change the call counters.
        std::string bytes = read_file(path);
        EXPECT_TRUE(std::string_view(bytes).starts_with(MAGIC));
        std::string_view inner = std::string_view(bytes).substr(MAGIC.size());
        EXPECT_TRUE(inner.starts_with("P:"));
        inner.remove_prefix(2);
        return ojson::parse(std::string(inner.rbegin(), inner.rend()));
    }

    TokenCache load_quietly(std::string* warnings = nullptr)
    {
        ::testing::internal::CaptureStderr();
        // GoogleTest can capture stderr only once at a time, so neither this helper nor
        // save_capturing may be called inside another capture or on two threads at once.
        TokenCache c = protected_cache::load(path, *run);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (warnings) *warnings = err;
        return c;
    }

    std::string save_capturing(TokenCache& cache)
    {
        ::testing::internal::CaptureStderr();
        protected_cache::save(path, cache, *run);
        return ::testing::internal::GetCapturedStderr();
    }
};

ojson rt(const std::string& secret) { return {{"credential_type", "RefreshToken"}, {"secret", secret}, {"home_account_id", "u.t"}}; }
// An access token needs expires_on, or the whole state would be refused on the next load. The
// other entries have no such rule.
ojson at(const std::string& secret) { return {{"credential_type", "AccessToken"}, {"secret", secret}, {"expires_on", "1900000000"}}; }

TEST_F(ProtectedCache, StatesAreValidatedOnLoad)
{
    struct Row {
        const char* name;
        const char* text;
        bool valid;
    };
    // The rules behind the rows: expires_on is required; each time must be a number or the text of
    // a whole number, where sign and blanks are allowed. So 1700000000.7 passes as a number, but
    // "17.5" fails as text. An account needs an authority_type that is not null. Known text
    // members may be text or null. Unknown kinds and members pass, but each kind and each entry
    // has to be an object.
    const Row rows[] = {
        {"expires_on as decimal text", R"({"AccessToken": {"k": {"expires_on": "1700000000"}}})", true},
        {"expires_on with sign and blanks", R"({"AccessToken": {"k": {"expires_on": " +1700000000 "}}})", true},
        {"expires_on as number with fraction", R"({"AccessToken": {"k": {"expires_on": 1700000000.7}}})", true},
        {"other times convert", R"({"AccessToken": {"k": {"expires_on": 1, "extended_expires_on": "2", "refresh_on": 3}}})", true},
        {"expires_on missing", R"({"AccessToken": {"k": {"secret": "s"}}})", false},
        {"expires_on null", R"({"AccessToken": {"k": {"expires_on": null}}})", false},
        {"expires_on not a number", R"({"AccessToken": {"k": {"expires_on": "soon"}}})", false},
        {"expires_on decimal fraction text", R"({"AccessToken": {"k": {"expires_on": "17.5"}}})", false},
        {"refresh_on null", R"({"AccessToken": {"k": {"expires_on": 1, "refresh_on": null}}})", false},
        {"extended_expires_on text", R"({"AccessToken": {"k": {"expires_on": 1, "extended_expires_on": "later"}}})", false},
        {"account with authority_type", R"({"Account": {"k": {"authority_type": "MSSTS"}}})", true},
        {"account without authority_type", R"({"Account": {"k": {"username": "a@b"}}})", false},
        {"account with null authority_type", R"({"Account": {"k": {"authority_type": null}}})", false},
        {"other kind without authority_type", R"({"RefreshToken": {"k": {"secret": "s"}}})", true},
        {"secret a number", R"({"RefreshToken": {"k": {"secret": 5}}})", false},
        {"realm a list", R"({"IdToken": {"k": {"realm": ["x"]}}})", false},
        {"text member null", R"({"RefreshToken": {"k": {"secret": "s", "family_id": null}}})", true},
        {"unknown kind and members", R"({"Future": {"k": {"anything": [1, 2]}}, "AppMetadata": {}})", true},
        {"empty object", "{}", true},
        {"top level a list", "[]", false},
        {"kind a list", R"({"AccessToken": []})", false},
        {"entry text", R"({"RefreshToken": {"k": "s"}})", false},
        {"not JSON", R"({"RefreshToken": )", false},
        {"not UTF-8", "{\"RefreshToken\": {\"k\": {\"secret\": \"\xff\"}}}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows are written without the magic, so they take the path of an old plain cache.
        write_file(path, row.text);
        std::string warnings;
        TokenCache cache = load_quietly(&warnings);
        if (row.valid) {
            EXPECT_EQ(warnings, "");
            // Values are checked but not rewritten: " +1700000000 " stays text with its blanks.
            EXPECT_EQ(cache.state(), ojson::parse(row.text));
            EXPECT_EQ(file_state(), ojson::parse(row.text)) << "converted to the protected form";
        } else {
            EXPECT_EQ(warnings, WARN_UNAVAILABLE);
            // One bad entry makes the whole state unusable; the good ones are not picked out.
            EXPECT_EQ(cache.state(), ojson::object());
            EXPECT_EQ(read_file(path), row.text) << "an unusable file is not touched";
        }
    }
}

TEST_F(ProtectedCache, UnusableEnvelopeLoadsEmptyAndIsReplacedByTheNextSave)
{
    // The byte c3 opens a sequence of two bytes, but 28 can't be the second one.
    const std::string not_utf8 = "{\"a\": \"\xc3\x28\"}";
    struct Row {
        const char* name;
        std::string bytes;
    };
    // The first two rows fail in the protector for lack of its mark. The next three are opened and
    // then fail in decoding, parsing or validation. The last doesn't have the full magic, so it is
    // read as plain text and is not JSON.
    const Row rows[] = {
        {"only the magic", std::string(MAGIC)},
        {"another user's data", std::string(MAGIC) + "\x01\x02\x03 foreign blob"},
        {"not UTF-8 inside", sealed(not_utf8)},
        {"not JSON inside", sealed("{\"RefreshToken\": ")},
        {"invalid state inside", sealed(R"({"Account": {"k": {}}})")},
        {"magic cut short", std::string(MAGIC.substr(0, 17))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(path, row.bytes);
        std::string warnings;
        TokenCache cache = load_quietly(&warnings);
        EXPECT_EQ(warnings, WARN_UNAVAILABLE);
        EXPECT_EQ(cache.state(), ojson::object());
        // Loading alone leaves the bytes as they are; only a save with a change replaces them.
        EXPECT_EQ(read_file(path), row.bytes);

        cache.put("RefreshToken", "k", rt("rt-after-sign-in"));
        // The save merges with the file, finds it unusable and treats it as empty. No second
        // warning is printed, since the load gave one.
        EXPECT_EQ(save_capturing(cache), "");
        // Only the new entry is in the file; nothing of the old bytes is carried over.
        EXPECT_EQ(file_state(), ojson({{"RefreshToken", {{"k", rt("rt-after-sign-in")}}}}));
    }
}

TEST_F(ProtectedCache, LegacyPlainCacheIsConvertedAtOnceOrKeptUntilTheNextStartWhenProtectionFails)
{
    const std::string legacy = R"({"RefreshToken": {"k": {"secret": "rt-old", "home_account_id": "u.t"}}})";
    write_file(path, legacy);
    // Set before the load, because loading a plain cache already tries to write it back sealed.
    control.fail_protect = true;
    std::string warnings;
    TokenCache cache = load_quietly(&warnings);
    EXPECT_EQ(warnings, HELD_SAVE);
    EXPECT_EQ(cache.state(), ojson::parse(legacy)) << "the tokens read are used anyway";
    EXPECT_EQ(read_file(path), legacy) << "never written in plain text";

    // The rest of the run neither tries again nor says it again.
    control.fail_protect = false;
    // Protection would work again by now, so the checks below show that the run keeps to memory by
    // decision and not because of another failure.
    cache.put("AccessToken", "k", at("at-1"));
    EXPECT_EQ(save_capturing(cache), "");
    cache = load_quietly(&warnings);
    EXPECT_EQ(warnings, "");
    // The load returns what the save above put into memory, which is not in the file.
    EXPECT_EQ(cache.state()["AccessToken"]["k"], at("at-1"));
    EXPECT_EQ(read_file(path), legacy);
    // The one call is the failed conversion during the first load.
    EXPECT_EQ(control.protect_calls, 1);

    next_start();
    cache = load_quietly(&warnings);
    EXPECT_EQ(warnings, "");
    // The access token at-1 lived only in memory, so it is gone; the state is that of the old
    // file.
    EXPECT_EQ(cache.state(), ojson::parse(legacy));
    EXPECT_EQ(file_state(), ojson::parse(legacy));
    // The load itself has written the sealed form, so nothing is left for a save to do.
    EXPECT_FALSE(cache.has_state_changed());
}

TEST_F(ProtectedCache, WrittenTextIsCompactWithBlanksAndEscapedInMemberOrder)
{
    TokenCache cache = load_quietly();
    // The members are put in an order that is not alphabetical, so sorting would show in the text.
    cache.put("Account", "u.t-host-realm", {{"username", "zoë@example.org"}, {"authority_type", "MSSTS"}, {"n", 1}});
    cache.put("AccessToken", "k", at("a"));
    EXPECT_EQ(save_capturing(cache), "");
    std::string bytes = read_file(path);
    ASSERT_TRUE(std::string_view(bytes).starts_with(MAGIC));
    std::string inner = bytes.substr(MAGIC.size() + 2);
    // The text is compared byte by byte: a blank after each comma and colon, and letters outside
    // ASCII as escapes, so ë appears as a backslash followed by u00eb. The number 1 stays a
    // number.
    EXPECT_EQ(std::string(inner.rbegin(), inner.rend()),
              R"({"Account": {"u.t-host-realm": {"username": "zo\u00eb@example.org", "authority_type": "MSSTS", "n": 1}}, )"
              R"("AccessToken": {"k": {"credential_type": "AccessToken", "secret": "a", "expires_on": "1900000000"}}})");
}

TEST_F(ProtectedCache, FirstSaveCreatesTheDataFolder)
{
    // The setup wizard signs in before anything else exists in the data folder.
    path = dir / "not-yet" / "token_cache.json";
    // Neither the file nor its folder exists, which counts as an empty cache.
    TokenCache cache = load_quietly();
    cache.put("RefreshToken", "k", rt("rt-1"));
    EXPECT_EQ(save_capturing(cache), "");
    EXPECT_EQ(file_state(), ojson({{"RefreshToken", {{"k", rt("rt-1")}}}}));
}

TEST_F(ProtectedCache, TwoProcessesKeepEachOthersTokens)
{
    TokenCache seed = load_quietly();
    // Both processes start from this entry. What matters below is who changed it since.
    seed.put("RefreshToken", "shared", rt("rt-1"));
    seed.put("Account", "acct", {{"authority_type", "MSSTS"}, {"home_account_id", "u.t"}});
    EXPECT_EQ(save_capturing(seed), "");

    // A loads, B (another process) loads and saves a new refresh token, then A saves a new
    // access token.
    TokenCache a = load_quietly();
    // A real second process, with its own copy of the fixture's memory, so the two can meet only
    // through the file.
    const pid_t b_pid = ::fork();
    ASSERT_GE(b_pid, 0);
    if (b_pid == 0) {
        TokenCache b = load_quietly();
        // The child has to leave through _exit. Returning would run the rest of the test and the
        // fixture's destructors in the child as well. Exit code 3 says that its save printed a
        // warning.
        b.put("RefreshToken", "shared", rt("rt-2"));
        ::_exit(save_capturing(b).empty() ? 0 : 3);
    }
    int status = 0;
    // Waiting here fixes the order: B has written before A saves.
    ASSERT_EQ(::waitpid(b_pid, &status, 0), b_pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "B's save failed";
    // A still holds rt-1 in memory, but changes only its access token.
    a.put("AccessToken", "at-a", at("at-from-a"));
    EXPECT_EQ(save_capturing(a), "");

    ojson disk = file_state();
    EXPECT_EQ(disk["RefreshToken"]["shared"], rt("rt-2")) << "A did not touch it, so B's update survives";
    EXPECT_EQ(disk["AccessToken"]["at-a"], at("at-from-a"));
    EXPECT_EQ(disk["Account"]["acct"]["home_account_id"], "u.t");
    // A's memory is not refilled from the merge; its next save starts from what it saved.
    EXPECT_EQ(a.state()["RefreshToken"]["shared"], rt("rt-1"));
    // For A the shared entry is rt-1 both in what it last saved and in its memory, so it counts as
    // unchanged and rt-2 stays on disk. If A had taken the merged state as its new starting point,
    // its rt-1 would look like a change and overwrite rt-2.
    a.put("AccessToken", "at-a", at("at-from-a-2"));
    EXPECT_EQ(save_capturing(a), "");
    EXPECT_EQ(file_state()["RefreshToken"]["shared"], rt("rt-2"));
    EXPECT_EQ(file_state()["AccessToken"]["at-a"], at("at-from-a-2"));
}

TEST_F(ProtectedCache, RemovalByOneProcessWinsOverTheOthersRefresh)
{
    TokenCache seed = load_quietly();
    seed.put("RefreshToken", "acct-rt", rt("rt-1"));
    seed.put("Account", "acct", {{"authority_type", "MSSTS"}});
    seed.put("RefreshToken", "other", rt("rt-other"));
    EXPECT_EQ(save_capturing(seed), "");

    TokenCache a = load_quietly();
    // Two caches in one process are enough here, because each keeps the state it was loaded with
    // as its own starting point.
    TokenCache b = load_quietly();
    b.put("RefreshToken", "acct-rt", rt("rt-refreshed"));
    EXPECT_EQ(save_capturing(b), "");
    // The condition is tested on A's own entries, where the secret is still rt-1. The removal then
    // goes to the disk by key, so it also takes away the entry that B has renewed meanwhile.
    a.remove("RefreshToken", [](const ojson& e) { return e.value("secret", "") == "rt-1"; });
    a.remove("Account", [](const ojson&) { return true; });
    EXPECT_EQ(save_capturing(a), "");

    ojson disk = file_state();
    EXPECT_FALSE(disk["RefreshToken"].contains("acct-rt"));
    // The kind stays as an empty object when its last entry is removed.
    EXPECT_EQ(disk["Account"], ojson::object());
    EXPECT_EQ(disk["RefreshToken"]["other"], rt("rt-other"));
}

TEST(ProtectedCacheMerge, OnlyThisProcessesChangesReachTheDisk)
{
    // Baseline is what this process last loaded or saved, current is its memory, disk is what the
    // file holds now. An entry goes to the disk only where current differs from baseline.
    const ojson baseline = ojson::parse(R"({"RefreshToken": {"same": {"s": 1}, "gone": {"s": 2}, "changed": {"s": 3}}})");
    const ojson current = ojson::parse(R"({"RefreshToken": {"same": {"s": 1}, "changed": {"s": 30}, "new": {"s": 4}},
                                          "IdToken": {"x": {"s": 5}}})");
    const ojson disk = ojson::parse(R"({"RefreshToken": {"same": {"s": 100}, "changed": {"s": 300}},
                                       "Future": {"y": {"z": 1}}})");
    // "same" is equal in baseline and current, so the disk's 100 stays. "changed" went from 3 to
    // 30, so it wins over the disk's 300. "new" and the kind IdToken are added. "gone" was removed
    // here and is missing on disk already. "Future" is known only to the disk and is kept.
    EXPECT_EQ(protected_cache::merge_states(disk, baseline, current),
              ojson::parse(R"({"RefreshToken": {"same": {"s": 100}, "changed": {"s": 30}, "new": {"s": 4}},
                              "Future": {"y": {"z": 1}}, "IdToken": {"x": {"s": 5}}})"));

    // A removal where the disk lacks the kind leaves an empty kind behind; member order is no change.
    const ojson base2 = ojson::parse(R"({"Account": {"a": {"x": 1, "y": 2}}, "AccessToken": {"b": {"p": 1, "q": 2}}})");
    // Entry "b" has the same members in another order, which is no change, so the disk's 9s stay.
    // Account is missing here but was in the baseline, so its entry counts as removed.
    const ojson cur2 = ojson::parse(R"({"AccessToken": {"b": {"q": 2, "p": 1}}})");
    const ojson disk2 = ojson::parse(R"({"AccessToken": {"b": {"p": 9, "q": 9}}})");
    EXPECT_EQ(protected_cache::merge_states(disk2, base2, cur2),
              ojson::parse(R"({"AccessToken": {"b": {"p": 9, "q": 9}}, "Account": {}})"));
}

TEST_F(ProtectedCache, SaveWithoutChangeTakesNoLockAndChangesWaitForTheLock)
{
    TokenCache seed = load_quietly();
    seed.put("RefreshToken", "k", rt("rt-1"));
    EXPECT_EQ(save_capturing(seed), "");
    const std::string before = read_file(path);

    TokenCache unchanged = load_quietly();
    TokenCache changed = load_quietly();
    changed.put("RefreshToken", "k", rt("rt-2"));
    // Taken after the loads, so only what the two saves below add is counted.
    const int protects = control.protect_calls;

    // Declared outside the block so that they outlive the lock. The destructor of a future from
    // std::async waits for its thread, and a save waiting for a lock that is still held would
    // never end if an assertion left the block early.
    std::future<void> quiet;
    std::future<void> busy;
    {
        FileLock held = state_file_lock(path);
        // The threads call save directly and not through save_capturing, because only one capture
        // of stderr can be active.
        quiet = std::async(std::launch::async, [&] { protected_cache::save(path, unchanged, *run); });
        ASSERT_EQ(quiet.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "an unchanged save must not lock";
        busy = std::async(std::launch::async, [&] { protected_cache::save(path, changed, *run); });
        // After 300 milliseconds the save has to be still waiting.
        EXPECT_EQ(busy.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_EQ(read_file(path), before);
    }
    // The lock was released at the end of the block. get() waits for the save and passes on an
    // exception from the thread.
    busy.get();
    // The one call belongs to the changed cache; the unchanged one sealed nothing.
    EXPECT_EQ(control.protect_calls, protects + 1);
    EXPECT_EQ(file_state()["RefreshToken"]["k"], rt("rt-2"));
}

TEST_F(ProtectedCache, FailedProtectionKeepsTheFileAndTheTokensInMemoryUntilTheNextStart)
{
    TokenCache cache = load_quietly();
    cache.put("RefreshToken", "k", rt("rt-1"));
    EXPECT_EQ(save_capturing(cache), "");
    const std::string before = read_file(path);
    const int protects = control.protect_calls;

    cache.put("RefreshToken", "k", rt("rt-2"));
    // The switch is set only after a good file exists, so there is something that the failing save
    // could spoil.
    control.fail_protect = true;
    EXPECT_EQ(save_capturing(cache), HELD_SAVE);
    EXPECT_EQ(read_file(path), before);
    // One attempt is made; the failure is not retried within the same save.
    EXPECT_EQ(control.protect_calls, protects + 1);

    // Every later poll of this run: loads and saves serve from memory, ask nothing, say nothing.
    control.fail_protect = false;
    for (const char* secret : {"rt-3", "rt-4"}) {
        std::string warnings;
        TokenCache poll = load_quietly(&warnings);
        EXPECT_EQ(warnings, "");
        // The load gives the tokens from memory, rt-2 in the first round and rt-3 in the second,
        // while the file still holds rt-1.
        EXPECT_EQ(poll.state(), cache.state());
        // The next round works on the cache just loaded, as each poll of the program loads its
        // own.
        cache = std::move(poll);
        cache.put("RefreshToken", "k", rt(secret));
        EXPECT_EQ(save_capturing(cache), "");
        // Keeping the state in memory counts as saved, so later saves have nothing pending.
        EXPECT_FALSE(cache.has_state_changed());
    }
    EXPECT_EQ(control.protect_calls, protects + 1);
    // The first load and the first save found no file. The save that failed read it for the merge,
    // and after that the run no longer looks at it.
    EXPECT_EQ(control.unprotect_calls, 1) << "only the save that failed read the file";
    // Protection never falls back to plain text.
    EXPECT_EQ(read_file(path), before);

    // The next start reads the file again, and once protection works, a change is written.
    next_start();
    cache = load_quietly();
    // rt-2 to rt-4 were never written, so the new run is back at the last token that reached the
    // file.
    EXPECT_EQ(cache.state()["RefreshToken"]["k"], rt("rt-1"));
    cache.put("RefreshToken", "k", rt("rt-5"));
    EXPECT_EQ(save_capturing(cache), "");
    EXPECT_EQ(file_state()["RefreshToken"]["k"], rt("rt-5"));
}

TEST_F(ProtectedCache, RefusedKeyOnLoadLeavesTheSealedFileAloneForTheRun)
{
    TokenCache seed = load_quietly();
    seed.put("RefreshToken", "k", rt("rt-1"));
    EXPECT_EQ(save_capturing(seed), "");
    const std::string sealed_file = read_file(path);

    // A new run is needed, so that the load has to open the file with the key.
    next_start();
    control.refuse_key = true;
    std::string warnings;
    TokenCache cache = load_quietly(&warnings);
    EXPECT_EQ(warnings, HELD_READ);
    // Unlike a failed save, a refused load has no tokens to hold, so the run starts empty and may
    // need a sign-in.
    EXPECT_EQ(cache.state(), ojson::object());
    // A new sign-in is saved into memory, not over the good file the key could not open.
    cache.put("RefreshToken", "k", rt("rt-signed-in-again"));
    EXPECT_EQ(save_capturing(cache), "");
    cache = load_quietly(&warnings);
    EXPECT_EQ(warnings, "");
    // The new sign-in lasts as long as the run, although it is in no file.
    EXPECT_EQ(cache.state()["RefreshToken"]["k"], rt("rt-signed-in-again"));
    EXPECT_EQ(read_file(path), sealed_file);
    // The one call is the refused load; neither the save nor the second load asks for the key
    // again. A user who dismissed the prompt is therefore not asked at every poll.
    EXPECT_EQ(control.unprotect_calls, 1);
    EXPECT_EQ(control.protect_calls, 1) << "only the seed's save";

    next_start();
    control.refuse_key = false;
    // The file was left alone, so the earlier token is back once the key is given, and the one
    // from the sign-in in between is gone.
    EXPECT_EQ(load_quietly(&warnings).state()["RefreshToken"]["k"], rt("rt-1"));
    EXPECT_EQ(warnings, "");
}

TEST_F(ProtectedCache, SaveThatFailsForAnotherReasonIsRetriedByTheNextSave)
{
    TokenCache cache = load_quietly();
    cache.put("RefreshToken", "k", rt("rt-1"));
    EXPECT_EQ(save_capturing(cache), "");

    // A file that cannot be read (here: a folder in its place) fails the save.
    std::filesystem::remove(path);
    // A folder under the file's name makes reading fail without involving the protector, so this
    // is not a case for keeping the tokens in memory.
    std::filesystem::create_directory(path);
    cache.put("RefreshToken", "k", rt("rt-2"));
    EXPECT_EQ(save_capturing(cache), WARN_SAVE);
    // The change stays pending, which is what makes the next save try again.
    EXPECT_TRUE(cache.has_state_changed());

    std::filesystem::remove(path);
    // The entry is not put again: the save takes up the change that is still pending, and without
    // a file there is nothing to merge with.
    EXPECT_EQ(save_capturing(cache), "");
    EXPECT_FALSE(cache.has_state_changed());
    EXPECT_EQ(file_state()["RefreshToken"]["k"], rt("rt-2"));
}

TEST(ProtectedCacheWithoutSecretService, KeepsPlainTextReadableOnlyByTheUserAndSaysSoOnce)
{
    // The value is 0 by way of the comma operator. What counts is its initialiser, which turned
    // the session bus off before any test ran.
    ASSERT_EQ(no_bus, 0);
    TempDir dir;
    const auto path = dir / "token_cache.json";
    ASSERT_FALSE(make_platform_data_protector(dir.path())->available());

    ::testing::internal::CaptureStderr();
    TokenCache cache = protected_cache::load(path);
    cache.put("RefreshToken", "k", rt("rt-1"));
    protected_cache::save(path, cache);
    cache.put("RefreshToken", "k", rt("rt-2"));
    protected_cache::save(path, cache);
    // The second load belongs to the once-only check: two loads and two saves together may print
    // the line a single time.
    TokenCache again = protected_cache::load(path);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    // Equality and not a search, so a repeated line would fail.
    EXPECT_EQ(warnings, "Token cache is not encrypted: no Secret Service is available.\n");
    EXPECT_EQ(ojson::parse(read_file(path)), ojson({{"RefreshToken", {{"k", rt("rt-2")}}}}));
    EXPECT_EQ(again.state(), cache.state());
    // The tokens are in plain text here, so the file mode is what keeps other users from reading
    // them.
    expect_permissions(path, 0600);
}

}  // namespace
