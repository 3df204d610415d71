/*
 * Checks how the program recognises a request for its version or help, what the help text holds,
 * and that the built program answers with those texts. The first two parts call the functions
 * directly. The last runs the real executable and compares its whole output with the same
 * functions' results, so a stray line of output would fail it.
 */
#include "control_panel/program_help.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "control_panel/version.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace sortwell {
namespace {

using testing::ScopedEnv;

TEST(ProgramHelp, RequestFromTheArguments)
{
    struct Case {
        std::vector<const char*> args;
        ProgramRequest expected;
    };
    // The first argument that matches in full decides, wherever it stands: "--version --help"
    // gives Version and the reverse gives Help. Near misses such as "--versions" or "-help" start
    // the program as usual.
    const Case cases[] = {
        {{}, ProgramRequest::Run},
        {{"--version"}, ProgramRequest::Version},
        {{"--help"}, ProgramRequest::Help},
        {{"-h"}, ProgramRequest::Help},
        {{"-platform", "offscreen"}, ProgramRequest::Run},          // Qt's own options pass through
        {{"-platform", "offscreen", "--version"}, ProgramRequest::Version},
        {{"--version", "--help"}, ProgramRequest::Version},
        {{"--help", "--version"}, ProgramRequest::Help},
        {{"--versions"}, ProgramRequest::Run},
        {{"-help"}, ProgramRequest::Run},
        {{"version"}, ProgramRequest::Run},
    };
    for (const Case& c : cases) {
        // As in a real argv, the program's name comes first and is no request.
        std::vector<const char*> argv{"sortwell"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(program_request(static_cast<int>(argv.size()), argv.data()), c.expected);
    }
}

TEST(ProgramHelp, HelpSaysWhatTheProgramIsAndNamesWhatItReads)
{
    const std::string help = help_text();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(help.rfind("Sortwell " + std::string(APP_VERSION) + ": shares out the mail", 0), 0u) << help;
    for (const char* name : {"SORTWELL_DATA_DIR", "SORTWELL_RUN_ENGINE", "SORTWELL_OK", "SORTWELL_GRAPH_BASE",
                             "SORTWELL_AUTHORITY_HOST", "SORTWELL_ROUTER_LOCK_URL", "SORTWELL_UPDATE_FEED_URL",
                             "--help", "--version", "https://graph.microsoft.com/v1.0",
                             "https://login.microsoftonline.com"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
    // Walks the text line by line; each may have up to 100 bytes, its line break not counted.
    for (size_t start = 0, end; start < help.size(); start = end + 1) {
        end = help.find('\n', start);
        // Has to be an ASSERT: with npos, end + 1 wraps to 0 and the loop would start again from
        // the top.
        ASSERT_NE(end, std::string::npos) << "the text ends with a line break";
        EXPECT_LE(end - start, 100u) << help.substr(start, end - start);
    }
}

// The program answers both before anything else starts: with the engine switch set and no
// display, neither the engine's start-up guard nor a window gets in the way.
TEST(ProgramHelp, TheProgramAnswersAndEnds)
{
    ScopedEnv engine("SORTWELL_RUN_ENGINE", "1");
    // Unset on purpose, so the engine would have reason to refuse if it were reached.
    ScopedEnv ok("SORTWELL_OK", std::nullopt);
    const auto program = std::filesystem::path(SORTWELL_BIN_DIR) / "sortwell";

    const auto version = testing::run_program(program, {"--version"}, std::chrono::seconds(30));
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, version_text());

    const auto help = testing::run_program(program, {"--help"}, std::chrono::seconds(30));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.output, help_text());
}

}  // namespace
}  // namespace sortwell
