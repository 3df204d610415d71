#include "control_panel/data_folder.h"

#include <gtest/gtest.h>

#include "control_panel/backend.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::testing::TempDir;
using sortwell::testing::write_file;

namespace sortwell {
namespace {

TEST(DataFolder, CandidatesForEachLayout)
{
    struct Case {
        const char* what;
        fs::path executable;
        fs::path relative;
        std::vector<fs::path> expected;
    };
    const Case cases[] = {
        {"installed in /usr", "/usr/bin/sortwell", "../share/sortwell", {"/usr/share/sortwell", "/usr/bin/app"}},
        {"relocated prefix", "/home/amy/apps/sortwell-1.0/bin/sortwell", "../share/sortwell",
         {"/home/amy/apps/sortwell-1.0/share/sortwell", "/home/amy/apps/sortwell-1.0/bin/app"}},
        {"build tree", "/src/sortwell/build/bin/sortwell", "../share/sortwell",
         {"/src/sortwell/build/share/sortwell", "/src/sortwell/build/bin/app"}},
        {"another GNU layout", "/opt/sw/libexec/sortwell", "../../../usr/share/sortwell",
         {"/usr/share/sortwell", "/opt/sw/libexec/app"}},
        {"data folder beside the program", "/opt/sw/sortwell", ".", {"/opt/sw", "/opt/sw/app"}},
        {"unknown program path", "", "../share/sortwell", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(data_folder_candidates(c.executable, c.relative), c.expected);
    }
}

// The same layouts on disk: the template is taken from wherever the layout put it, the
// installed data folder first.
TEST(DataFolder, FindsTheTemplateInEachLayout)
{
    struct Case {
        const char* what;
        const char* executable;
        std::vector<const char*> files;
        const char* expected;
    };
    const Case cases[] = {
        {"build tree", "build/bin/sortwell", {"build/bin/app/config.template.json"}, "build/bin/app/config.template.json"},
        {"installed prefix", "usr/bin/sortwell", {"usr/share/sortwell/config.template.json"},
         "usr/share/sortwell/config.template.json"},
        {"relocated prefix", "opt/moved/bin/sortwell", {"opt/moved/share/sortwell/config.template.json"},
         "opt/moved/share/sortwell/config.template.json"},
        {"installed data folder wins over a stray build copy", "p/bin/sortwell",
         {"p/bin/app/config.template.json", "p/share/sortwell/config.template.json"},
         "p/share/sortwell/config.template.json"},
        {"nowhere: where the installed one was expected", "q/bin/sortwell", {}, "q/share/sortwell/config.template.json"},
        {"a folder of that name is not the template", "r/bin/sortwell",
         {"r/share/sortwell/config.template.json/x", "r/bin/app/config.template.json"}, "r/bin/app/config.template.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        for (const char* f : c.files) {
            fs::create_directories((root.path() / f).parent_path());
            write_file(root.path() / f, "{}");
        }
        const fs::path found =
            find_data_file(data_folder_candidates(root.path() / c.executable, "../share/sortwell"), "config.template.json");
        EXPECT_EQ(found, root.path() / c.expected);
    }
}

TEST(DataFolder, NoCandidatesLeavesTheBareName)
{
    EXPECT_EQ(find_data_file({}, "config.template.json"), fs::path("config.template.json"));
}

// This test program runs from the build tree's bin folder, where the build puts the template.
TEST(DataFolder, TheBuildTreeTemplateIsFound)
{
    EXPECT_EQ(configured_relative_data_dir(), fs::path("../share/sortwell"));
    const fs::path tmpl = backend::config_template_path();
    EXPECT_EQ(tmpl.parent_path().filename(), "app");
    EXPECT_TRUE(fs::is_regular_file(tmpl)) << tmpl;
}

}  // namespace
}  // namespace sortwell
