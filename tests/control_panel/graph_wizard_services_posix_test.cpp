// The wizard starting the program again, with a shell script standing in for the program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "control_panel/graph_wizard_services.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::testing;
using sortwell::wizard::GraphWizardServices;

TEST(WizardLaunch, StartsTheProgramAgainAsTheControlPanelFromItsFolder)
{
    TempDir dir;
    const auto program = dir / "sortwell";
    const auto report = dir / "started.txt";
    // The script writes under a temporary name and renames it, so the loop below cannot find a
    // half-written report. The shell form ${NAME-unset} prints "unset" only for a variable that
    // does not exist.
    write_file(program, "#!/bin/sh\nprintf '%s|%s' \"${SORTWELL_RUN_ENGINE-unset}\" \"$(pwd)\" > \"" + report.string() +
                            ".tmp\"\nmv \"" + report.string() + ".tmp\" \"" + report.string() + "\"\n");
    ::chmod(program.c_str(), 0700);
    ScopedEnv engine_switch("SORTWELL_RUN_ENGINE", "1");

    GraphWizardServices(program).launch_main_ui();

    // Gives up after 600 waits of 50 ms, 30 seconds.
    for (int i = 0; i < 600 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(report));
    // Nothing before the bar means the variable exists but is empty, although this process had it
    // at "1".
    EXPECT_EQ(read_file(report), "|" + std::filesystem::canonical(dir.path()).string());
}
