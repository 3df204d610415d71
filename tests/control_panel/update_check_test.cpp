// The update check without a window: version texts and their order, the build table, the feed
// document's notes and download address, the last-checked wording, and the fetch against a
// fake feed on 127.0.0.1.

#include "control_panel/update_check.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_panel/app_version.h"
#include "control_panel/build_identity.h"
#include "control_panel/program_help.h"
#include "control_panel/update_feed.h"
#include "control_panel/vendor.h"
#include "control_panel/version.h"
#include "core/platform.h"
#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace sortwell::update {
namespace {

using sortwell::testing::FakeHttpServer;
using sortwell::testing::FakeResponse;
using sortwell::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs f and returns the message of the exception it throws, so a test can compare the wording.
// When nothing is thrown it returns a fixed text that matches no expected message, which makes a
// missing exception show up as a plain mismatch. Only types derived from std::exception are
// caught; anything else reaches the test framework.
std::string thrown_by(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Sixty digits, far beyond the twenty a 64-bit number can hold, so a group of this size survives
// only if it is kept as text.
const std::string SIXTY_NINES(60, '9');

// ---- versions ---------------------------------------------------------------------------------

// The version the program reports, in its title, --version and the update check, is the one
// project() gives the build, and a version the update check can read and compare: three digit
// groups, no leading "v", shown as it stands.
TEST(AppVersion, IsTheOneFromTheBuild)
{
    EXPECT_EQ(APP_VERSION, SORTWELL_PROJECT_VERSION);
    EXPECT_EQ(version_text(), std::string("Sortwell ") + SORTWELL_PROJECT_VERSION + "\n");

    // Groups are digit texts, not integers, which is why the next release below is built by
    // converting the last one and back.
    const VersionNumber parsed = parse_version(APP_VERSION);
    EXPECT_EQ(parsed.size(), 3u) << APP_VERSION;
    EXPECT_EQ(version_display_text(APP_VERSION), APP_VERSION);
    EXPECT_EQ(compare_versions(parsed, parse_version("v" + std::string(APP_VERSION))), 0);
    // A release after it compares higher, so the update check would offer it.
    VersionNumber next = parsed;
    // Raises the last group by one, for example "1.0.2" to "1.0.3". std::stoull throws if that
    // group does not fit in 64 bits, so this step assumes an ordinary project version.
    next.back() = std::to_string(std::stoull(next.back()) + 1);
    EXPECT_LT(compare_versions(parsed, next), 0);
}

// Parsing trims the text, drops any run of "v" in either case, splits at the dots and strips
// leading zeros from each group. A group of zeros alone keeps one digit, so "01.000.0020" gives
// "1", "0" and "20".
TEST(ParseVersion, AcceptsDigitGroupsAfterAnyLeadingVs)
{
    struct Row {
        const char* name;
        std::string text;
        VersionNumber expected;
    };
    const Row rows[] = {
        {"plain", "1.0.2", {"1", "0", "2"}},
        {"lower v", "v1.0.3", {"1", "0", "3"}},
        {"several v of both cases", "vVv2.10", {"2", "10"}},
        {"surrounding white space", "  V1.0 \n", {"1", "0"}},
        {"one group", "7", {"7"}},
        {"leading zeros dropped", "01.000.0020", {"1", "0", "20"}},
        {"sixty digits kept whole", "1." + SIXTY_NINES, {"1", SIXTY_NINES}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_version(row.text), row.expected);
    }
}

// White space is accepted only around the whole text, not after the "v" or inside, and no group
// may be empty. The message repeats the text as it was received, without trimming, so three blanks
// still appear after the colon.
TEST(ParseVersion, RefusesAnythingElseNamingTheText)
{
    for (const std::string text : {"", "   ", "v", "1.0.2a", "1.0.2-beta", "1..2", ".1", "1.", "1. 0", "v 1.0",
                                   "-1", "+1", "1,0", "x1.0", "1.0v", "\xEF\xBC\x91"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(thrown_by([&] { (void)parse_version(text); }), "Invalid version: " + text);
    }
}

TEST(CompareVersions, GroupByGroupAndLongerIsHigher)
{
    struct Row {
        const char* a;
        std::string b;
        int expected;  // sign of compare(a, b)
    };
    const Row rows[] = {
        {"1.0.2", "v1.0.2", 0},
        {"1.0.2", "1.0.2.1", -1},
        {"1.0.2", "1.0.10", -1},
        {"1.0.9", "1.0.10", -1},
        {"1.0.2", "1.0", 1},
        {"1.0.2", "1.0.2.0", -1},
        {"1.01", "1.1", 0},
        {"1.0.2", "2", -1},
        {"1.0.2", "1.0." + SIXTY_NINES, -1},
        {"1.0.2", SIXTY_NINES, -1},
        {"99999999999999999999", "100000000000000000000", -1},
        {"1.18446744073709551617", "1.18446744073709551616", 1},  // wraps to 1 and 0 as 64-bit numbers
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        const int c = compare_versions(parse_version(row.a), parse_version(row.b));
        // Reduces the result to -1, 0 or 1, since only the sign of compare_versions matters and
        // not its size.
        EXPECT_EQ((c > 0) - (c < 0), row.expected);
        // The swapped comparison must give the opposite sign, which tests each row in both
        // directions without listing it twice.
        const int back = compare_versions(parse_version(row.b), parse_version(row.a));
        EXPECT_EQ((back > 0) - (back < 0), -row.expected) << "the order is not symmetric";
    }
}

// White space around the text goes as well, and a text without a "v" comes back unchanged.
TEST(VersionDisplayText, DropsTheLeadingVsSoThePageAddsExactlyOne)
{
    EXPECT_EQ(version_display_text(" v1.0.3 "), "1.0.3");
    EXPECT_EQ(version_display_text("Vv2"), "2");
    EXPECT_EQ(version_display_text("1.0.3"), "1.0.3");
}

// ---- build identity ---------------------------------------------------------------------------

TEST(BuildIdentity, BySystemAndMachine)
{
    using Keys = std::vector<std::string>;
    // The expected identity holds an internal name, the text shown to people and the feed's
    // download keys in order of preference.
    struct Row {
        const char* system;
        const char* machine;
        BuildIdentity expected;
    };
    // System and machine names are matched without regard to case, and the machine name is also
    // trimmed, so " AMD64\n" on Darwin is the Intel build. The combinations without a build of
    // their own use the lower-case machine name for both texts and have no download keys; that
    // includes Windows on ARM64. A blank machine name becomes "unknown".
    const Row rows[] = {
        {"Darwin", "arm64", {"apple_silicon", "Apple Silicon", {"macos_apple_silicon_dmg", "macos_apple_silicon_zip"}}},
        {"darwin", "x86_64", {"intel", "Intel", {"macos_intel_dmg", "macos_intel_zip"}}},
        {"darwin", " AMD64\n", {"intel", "Intel", {"macos_intel_dmg", "macos_intel_zip"}}},
        {"Windows", "AMD64", {"windows_x64", "Windows x64", {"windows_x64_exe", "windows_x64_msi", "windows_x64_zip"}}},
        {"windows", "x86_64",
         {"windows_x64", "Windows x64", {"windows_x64_exe", "windows_x64_msi", "windows_x64_zip"}}},
        {"windows", "ARM64", {"arm64", "arm64", Keys{}}},
        {"darwin", "ppc", {"ppc", "ppc", Keys{}}},
        {"linux", "x86_64", {"x86_64", "x86_64", Keys{}}},
        {"linux", "  ", {"unknown", "Unknown", Keys{}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.system) + "/" + row.machine);
        EXPECT_EQ(build_identity_for(row.system, row.machine), row.expected);
    }
}

// The expected value depends on the computer running the test, so this checks only that
// running_build passes the reported system and machine through the same table.
TEST(BuildIdentity, RunningBuildNamesThisMachine)
{
    EXPECT_FALSE(running_machine_name().empty());
    EXPECT_EQ(running_build(), build_identity_for(running_system_name(), running_machine_name()));
}

// ---- the feed document ------------------------------------------------------------------------

TEST(ParseFeed, RefusesWhatIsNotAJsonObject)
{
    // These are all valid JSON, so the parser accepts them and the refusal comes from the check
    // that the top level is an object.
    for (const char* body : {"[]", "\"1.0.3\"", "1", "null", "true"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(thrown_by([&] { (void)parse_feed(body); }), "Update information must be a JSON object.");
    }
    // These fail in the parser itself, so only a part of its message is compared. The last one is
    // complete JSON in shape but holds a byte that is not valid UTF-8.
    for (const char* body : {"", "<html>down</html>", "{\"latest_version\": ", "{\"a\": \"\xFF\"}"}) {
        SCOPED_TRACE(body);
        EXPECT_THAT(thrown_by([&] { (void)parse_feed(body); }), HasSubstr("parse error"));
    }
    EXPECT_EQ(parse_feed(R"( {"latest_version": "1.0.3"} )")["latest_version"], "1.0.3");
}

// The depth limit has to take effect while reading, not afterwards. The last case shows it: the
// text is never closed, yet the answer is the nesting message and not a parse error, so the limit
// was met before the end of the input.
TEST(ParseFeed, RefusesDeepNestingWithoutExhaustingTheStack)
{
    // Puts the given number of nested arrays inside one object. The object is a level too, so the
    // total depth is one more than the argument: MAX_FEED_DEPTH - 1 arrays reach the limit
    // exactly, and MAX_FEED_DEPTH arrays go one past it.
    auto nested = [](int depth) {
        const auto n = static_cast<std::size_t>(depth);
        return "{\"x\": " + std::string(n, '[') + std::string(n, ']') + "}";
    };
    EXPECT_NO_THROW((void)parse_feed(nested(MAX_FEED_DEPTH - 1))) << "the limit itself is allowed";
    EXPECT_EQ(thrown_by([&] { (void)parse_feed(nested(MAX_FEED_DEPTH)); }), "Update information is nested too deeply.");
    // Far deeper than any stack would take recursively, and unterminated.
    EXPECT_EQ(thrown_by([&] { (void)parse_feed("{\"x\": " + std::string(2'000'000, '[')); }),
              "Update information is nested too deeply.");
}

// Which member is used depends on presence, not on content: once release_notes exists, "notes" is
// ignored, even if release_notes is null. A single text becomes a list of one, blank entries are
// dropped, and a number inside a list is turned into text while a number in place of the list
// gives nothing.
TEST(ReleaseNotes, TextListOrNothing)
{
    struct Row {
        const char* name;
        const char* feed;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"one text, trimmed", R"({"release_notes": "  Faster start \n"})", {"Faster start"}},
        {"one blank text", R"({"release_notes": "  \t "})", {}},
        {"a list, blank members skipped", R"({"release_notes": [" A ", "", "  ", "B"]})", {"A", "B"}},
        {"list members as text", R"({"release_notes": [2, "C"]})", {"2", "C"}},
        {"notes when release_notes is absent", R"({"notes": ["N"]})", {"N"}},
        {"release_notes wins over notes", R"({"release_notes": "R", "notes": "N"})", {"R"}},
        {"a present null hides notes", R"({"release_notes": null, "notes": "N"})", {}},
        {"an object gives none", R"({"release_notes": {"a": "b"}})", {}},
        {"a number gives none", R"({"release_notes": 3})", {}},
        {"neither member", R"({})", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(release_notes(json::parse(row.feed)), row.expected);
    }
    // The lines are joined without a final line break, and an empty list gives an empty text, not
    // a heading with nothing under it.
    EXPECT_EQ(notes_text({"A", "B"}), "What\u2019s new:\n\u2022 A\n\u2022 B");
    EXPECT_EQ(notes_text({}), "");
}

// The build's own keys are tried first. Only the two Mac builds go on to download_url and then to
// the download page; Windows and other builds get no address, since a general link need not fit
// them.
TEST(DownloadAddress, ByBuildWithTheMacFallback)
{
    const BuildIdentity windows = build_identity_for("windows", "AMD64");
    const BuildIdentity silicon = build_identity_for("darwin", "arm64");
    const BuildIdentity intel = build_identity_for("darwin", "x86_64");
    const BuildIdentity linux_build = build_identity_for("linux", "x86_64");
    const std::string page(vendor::DOWNLOAD_PAGE_URL);
    struct Row {
        const char* name;
        // Points at one of the identities above, which outlive the table.
        const BuildIdentity* build;
        const char* feed;
        std::optional<std::string> expected;
    };
    // The order of the build's keys decides, not the order in the feed: in the first row the zip
    // comes first in the JSON but the exe is chosen. A blank or non-text value counts as missing
    // and the next key is tried. An address that is present but not http or https with a host
    // gives nothing: the javascript row does not fall back to the download page, although a blank
    // download_url does.
    const Row rows[] = {
        {"windows: preferred key", &windows,
         R"({"downloads": {"windows_x64_zip": "https://d/z", "windows_x64_exe": " https://d/e "}})", "https://d/e"},
        {"windows: blank exe gives msi", &windows,
         R"({"downloads": {"windows_x64_exe": " ", "windows_x64_msi": "https://d/m",
                           "windows_x64_zip": "https://d/z"}})",
         "https://d/m"},
        {"windows: non-text value skipped", &windows,
         R"({"downloads": {"windows_x64_exe": 5, "windows_x64_zip": "https://d/z"}})", "https://d/z"},
        {"windows: no windows key, no fallback", &windows,
         R"({"downloads": {"macos_intel_dmg": "https://d/i"}, "download_url": "https://d/any"})", std::nullopt},
        {"windows: no downloads at all", &windows, R"({"download_url": "https://d/any"})", std::nullopt},
        {"silicon: its own key", &silicon,
         R"({"downloads": {"macos_apple_silicon_zip": "https://d/sz", "macos_intel_dmg": "https://d/i"}})",
         "https://d/sz"},
        {"silicon: falls back to download_url", &silicon,
         R"({"downloads": {"windows_x64_exe": "https://d/e"}, "download_url": " https://d/mac "})", "https://d/mac"},
        {"silicon: downloads not an object", &silicon,
         R"({"downloads": ["https://d/x"], "download_url": "https://d/mac"})",
         "https://d/mac"},
        {"silicon: blank download_url gives the download page", &silicon, R"({"download_url": "  "})", page},
        {"intel: missing download_url gives the download page", &intel, R"({"downloads": {}})", page},
        {"intel: its own key", &intel, R"({"downloads": {"macos_intel_dmg": "https://d/i"}})", "https://d/i"},
        {"other build: nothing", &linux_build,
         R"({"downloads": {"windows_x64_exe": "https://d/e"}, "download_url": "https://d/any"})", std::nullopt},
        {"not a web address", &windows, R"({"downloads": {"windows_x64_exe": "file:///etc/passwd"}})", std::nullopt},
        {"javascript address", &silicon, R"j({"download_url": "javascript:alert(1)"})j", std::nullopt},
        {"option-like address", &windows, R"({"downloads": {"windows_x64_exe": "--help"}})", std::nullopt},
        {"space inside", &windows, R"({"downloads": {"windows_x64_exe": "https://d/a b"}})", std::nullopt},
        {"no host", &windows, R"({"downloads": {"windows_x64_exe": "https://"}})", std::nullopt},
        {"http accepted, any case", &windows, R"({"downloads": {"windows_x64_exe": "HTTP://d/e"}})", "HTTP://d/e"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(download_address(json::parse(row.feed), *row.build), row.expected);
    }
}

// Ties the parts together: the feed's version is compared with the running one, and only a newer
// version brings notes and a download address with it.
TEST(EvaluateFeed, NewerVersionsCarryNotesAndDownload)
{
    const BuildIdentity windows = build_identity_for("windows", "AMD64");
    const json newer = json::parse(
        R"({"latest_version": " v1.0.3 ", "release_notes": ["A"], "downloads": {"windows_x64_exe": "https://d/e"}})");
    const UpdateInfo info = evaluate_feed(newer, "1.0.2", windows);
    EXPECT_TRUE(info.newer);
    // The version is reported without blanks and without the "v", ready for display.
    EXPECT_EQ(info.latest, "1.0.3");
    EXPECT_THAT(info.notes, ElementsAre("A"));
    EXPECT_EQ(info.download, "https://d/e");

    // The same version, written with a capital "V". The feed still offers notes and a download,
    // and both must be left out because there is nothing to install.
    const UpdateInfo same = evaluate_feed(json::parse(R"({"latest_version": "V1.0.2", "release_notes": ["A"],
        "downloads": {"windows_x64_exe": "https://d/e"}})"),
                                          "1.0.2", windows);
    EXPECT_FALSE(same.newer);
    EXPECT_THAT(same.notes, IsEmpty());
    EXPECT_EQ(same.download, std::nullopt);

    // A missing version is treated as empty text and a null as the text "null", so both end in the
    // version parser's message and are not taken as "no update".
    EXPECT_EQ(thrown_by([&] { (void)evaluate_feed(json::parse(R"({"release_notes": "A"})"), "1.0.2", windows); }),
              "Invalid version: ");
    EXPECT_EQ(thrown_by([&] { (void)evaluate_feed(json::parse(R"({"latest_version": "1.0.3b"})"), "1.0.2", windows); }),
              "Invalid version: 1.0.3b");
    EXPECT_EQ(thrown_by([&] { (void)evaluate_feed(json::parse(R"({"latest_version": null})"), "1.0.2", windows); }),
              "Invalid version: null");
}

// ---- the last-checked line --------------------------------------------------------------------

TEST(LastCheckedText, AgesInMinutesThenHours)
{
    // An absent value means that no check has taken place yet, which differs from zero seconds
    // ago.
    struct Row {
        std::optional<double> seconds;
        const char* expected;
    };
    // Ages are rounded down: 119.9 seconds is still 1 minute, and 7205 seconds, a little over two
    // hours, is 2 hours. Hours are the largest unit, so 90000 seconds reads 25 hours and not a
    // day. A negative age, as after the clock is set back, counts as just now.
    const Row rows[] = {
        {std::nullopt, "Last checked: Never"},
        {0.0, "Last checked: Just now"},
        {59.0, "Last checked: Just now"},
        {59.9, "Last checked: Just now"},
        {60.0, "Last checked: 1 minute ago"},
        {61.0, "Last checked: 1 minute ago"},
        {119.9, "Last checked: 1 minute ago"},
        {120.0, "Last checked: 2 minutes ago"},
        {150.0, "Last checked: 2 minutes ago"},
        {3599.0, "Last checked: 59 minutes ago"},
        {3600.0, "Last checked: 1 hour ago"},
        {7199.0, "Last checked: 1 hour ago"},
        {7205.0, "Last checked: 2 hours ago"},
        {90000.0, "Last checked: 25 hours ago"},
        {-30.0, "Last checked: Just now"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seconds ? std::to_string(*row.seconds) : "never");
        EXPECT_EQ(last_checked_text(row.seconds), row.expected);
    }
}

// ---- the feed address and the fetch -----------------------------------------------------------

TEST(FeedUrl, EnvironmentWhenSetEvenEmptyElseTheVendors)
{
    // Starts with the variable unset, so that a value from the surrounding environment cannot hide
    // the built-in address.
    ScopedEnv env("SORTWELL_UPDATE_FEED_URL", std::nullopt);
    EXPECT_EQ(feed_url(), vendor::UPDATE_FEED_URL);
    // Blanks and line breaks around the address are trimmed.
    env.set("  http://127.0.0.1:9/feed.json \n");
    EXPECT_EQ(feed_url(), "http://127.0.0.1:9/feed.json");
    env.set("");
    if (sortwell::current_platform() == sortwell::Platform::Windows) {
        // Windows' C runtime keeps no empty variables: setting one to "" removes it.
        EXPECT_EQ(feed_url(), vendor::UPDATE_FEED_URL);
        return;
    }
    // An empty variable is not the same as an unset one: it replaces the built-in address with
    // none, and fetch_feed then refuses with a message of its own.
    EXPECT_EQ(feed_url(), "");
    EXPECT_THAT(thrown_by([] { (void)fetch_feed(feed_url()); }), HasSubstr("No update feed address"));
}

TEST(FetchFeed, ReadsTheAnswerAndRefusesErrorsAndSilence)
{
    FakeHttpServer server;
    server.on("GET", "/feed.json", FakeResponse::json(200, R"({"latest_version": "1.0.3"})"));
    // The error answer carries a well-formed feed with a high version, so it would pass as an
    // update if the status were not checked before the body.
    server.on("GET", "/error.json", FakeResponse::json(500, R"({"latest_version": "9.9"})"));
    server.on("GET", "/list.json", FakeResponse::json(200, R"(["1.0.3"])"));

    // Runs the whole path from request to comparison. The Linux identity has no download keys, so
    // the result rests on the version alone.
    const UpdateInfo info =
        check_for_update(server.base_url() + "/feed.json", "1.0.2", build_identity_for("linux", "x86_64"));
    EXPECT_TRUE(info.newer);
    EXPECT_EQ(server.last_request().method, "GET");

    EXPECT_EQ(thrown_by([&] { (void)fetch_feed(server.base_url() + "/error.json"); }), "Update feed answered HTTP 500");
    EXPECT_EQ(thrown_by([&] { (void)fetch_feed(server.base_url() + "/list.json"); }),
              "Update information must be a JSON object.");

    // The address is taken while the server still runs; after the stop nothing answers there, so
    // the request itself fails.
    const std::string closed = server.base_url() + "/feed.json";
    server.stop();
    // A failed connection surfaces as the HTTP client's own exception type, unlike the refusals
    // above, which are compared by message.
    EXPECT_THROW((void)fetch_feed(closed), net::HttpError);
}

}  // namespace
}  // namespace sortwell::update
