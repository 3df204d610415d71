#include "control_panel/backend.h"


#include <algorithm>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/paths.h"
#include "support/file_mode.h"
#include "support/state_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::ojson;
using sortwell::testing::DataDirTest;
using sortwell::testing::read_file;
using sortwell::testing::write_file;

namespace sortwell::backend {
namespace {

const ojson kValid = ojson::parse(R"({
  "mode": "live",
  "people": {"zoe": {"name": "Zoë", "email": "zoe@example.com", "active": true}},
  "rules": [{"type": "round_robin"}]
})");

std::shared_ptr<FixedClock> clock_at(int y, int mo, int d, int h, int mi, int s, double fraction)
{
    LocalDateTime local{y, mo, d, h, mi, s, 0};
    FixedClock base = FixedClock::at_local(local);
    return std::make_shared<FixedClock>(base.unix_seconds() + fraction, local);
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class BackendTest : public DataDirTest {};

TEST_F(BackendTest, FirstStartCopiesTheTemplateIntoANewDataDirectory)
{
    const fs::path tmpl = config_template_path();
    ASSERT_TRUE(fs::exists(tmpl)) << "the build copies the template next to the programs";
    const fs::path cfg_path = tmp / "fresh" / "config.json";
    ojson cfg = load_config(cfg_path);
    EXPECT_EQ(cfg, ojson::parse(read_file(tmpl)));
    EXPECT_EQ(read_file(cfg_path), read_file(tmpl));
    EXPECT_EQ(fs::last_write_time(cfg_path), fs::last_write_time(tmpl));
    sortwell::testing::expect_permissions(tmp / "fresh", 0700);
}

TEST_F(BackendTest, DefaultPathIsTheDataDirectorysConfig)
{
    write_file(tmp / "config.json", kValid.dump());
    EXPECT_EQ(load_config(), kValid);
}

TEST_F(BackendTest, LoadFailures)
{
    // No document and no template.
    try {
        load_config(tmp / "config.json", tmp / "no-template.json");
        FAIL() << "expected ConfigError";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Config not found: " + (tmp / "config.json").string());
    }
    EXPECT_FALSE(fs::exists(tmp / "config.json"));

    write_file(tmp / "config.json", "{\"people\": ");
    EXPECT_THROW(load_config(tmp / "config.json"), ojson::parse_error);
    // Refused like invalid JSON: the validators' rule-type text would otherwise recurse into it.
    write_file(tmp / "config.json",
               R"({"people": {}, "rules": [{"type": )" + std::string(100000, '[') + std::string(100000, ']') + "}]}");
    EXPECT_THROW(load_config(tmp / "config.json"), ojson::parse_error);

    write_file(tmp / "config.json", R"({"people": {}, "rules": [{"type": "nope"}]})");
    try {
        load_config(tmp / "config.json");
        FAIL() << "expected ConfigValidationError";
    } catch (const ConfigValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("people must be a non-empty object\n"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("rules[0].type 'nope' is not supported"), std::string::npos);
    }
}

TEST_F(BackendTest, SaveWritesTheDocumentAsTheUserWroteIt)
{
    ojson cfg = ojson::object();
    cfg["rules"] = ojson::array({{{"type", "round_robin"}}});
    cfg["people"] = {{"zoe", {{"name", "Zoë 🔴"}}}, {"amy", ojson::object()}};
    cfg["mode"] = "live";
    save_config(cfg);
    EXPECT_EQ(read_file(config_path()),
              "{\n"
              "  \"rules\": [\n"
              "    {\n"
              "      \"type\": \"round_robin\"\n"
              "    }\n"
              "  ],\n"
              "  \"people\": {\n"
              "    \"zoe\": {\n"
              "      \"name\": \"Zo\\u00eb \\ud83d\\udd34\"\n"
              "    },\n"
              "    \"amy\": {}\n"
              "  },\n"
              "  \"mode\": \"live\"\n"
              "}");
    EXPECT_EQ(load_config(), cfg);
    sortwell::testing::expect_permissions(config_path(), 0600);
}

TEST_F(BackendTest, FirstSaveNamesABackupItDidNotCreate)
{
    ScopedClock clock(clock_at(2024, 3, 5, 7, 8, 9, 0.012345));
    fs::path backup = save_config(kValid);
    EXPECT_EQ(backup, tmp / "backups" / "config.json.bak.20240305-070809-012345");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(fs::is_directory(tmp / "backups"));
    EXPECT_EQ(load_config(), kValid);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"backups", "config.json"}));
}

TEST_F(BackendTest, SavesWithinOneSecondKeepEveryBackup)
{
    write_file(config_path(), "version 0 (not even JSON)");
    ojson v1 = kValid, v2 = kValid, v3 = kValid;
    v1["mode"] = "one";
    v2["mode"] = "two";
    v3["mode"] = "three";
    fs::path b1, b2, b3;
    {
        ScopedClock clock(clock_at(2024, 3, 5, 7, 8, 9, 0.25));
        b1 = save_config(v1);
    }
    {
        ScopedClock clock(clock_at(2024, 3, 5, 7, 8, 9, 0.75));
        b2 = save_config(v2);
        b3 = save_config(v3);  // the very same microsecond
    }
    EXPECT_EQ(b1.filename(), "config.json.bak.20240305-070809-250000");
    EXPECT_EQ(b2.filename(), "config.json.bak.20240305-070809-750000");
    EXPECT_EQ(b3.filename(), "config.json.bak.20240305-070809-750000-1");
    EXPECT_EQ(read_file(b1), "version 0 (not even JSON)");
    EXPECT_EQ(ojson::parse(read_file(b2))["mode"], "one");
    EXPECT_EQ(ojson::parse(read_file(b3))["mode"], "two");
    EXPECT_EQ(load_config()["mode"], "three");
}

TEST_F(BackendTest, InvalidDocumentLeavesEveryFileAsItWas)
{
    save_config(kValid);
    save_config(kValid);
    const std::string before = read_file(config_path());
    const auto backups = names_in(tmp / "backups");
    ojson bad = kValid;
    bad["people"] = ojson::array();
    EXPECT_THROW(save_config(bad), ConfigValidationError);
    ojson unwritable = kValid;
    unwritable["mode"] = std::string("\xff");  // not UTF-8: cannot be written as JSON
    EXPECT_ANY_THROW(save_config(unwritable));
    EXPECT_EQ(read_file(config_path()), before);
    EXPECT_EQ(names_in(tmp / "backups"), backups);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"backups", "config.json"}));
}

TEST_F(BackendTest, RuntimeStatusReadsAsAnObjectWhateverIsOnDisk)
{
    EXPECT_EQ(load_runtime_status(), ojson::object());
    for (const char* content : {"", "[1]", "{broken", "null"}) {
        SCOPED_TRACE(content);
        write_file(paths::runtime_status(), content);
        EXPECT_EQ(load_runtime_status(), ojson::object());
    }
    write_file(paths::runtime_status(), R"({"engine_state": "running", "engine_note": "", "last_error": "x"})");
    ojson status = load_runtime_status();
    EXPECT_EQ(status.dump(), R"({"engine_state":"running","engine_note":"","last_error":"x"})");
}

}  // namespace
}  // namespace sortwell::backend
