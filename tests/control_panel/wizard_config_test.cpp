// The setup wizard's answers and the first configuration written from them: the id and address
// checks, the people keys and dots, the written text, the backup and the atomic replace.
#include <gtest/gtest.h>

#include <filesystem>

#include "control_panel/wizard_config.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::wizard;
using sortwell::testing::read_file;
using sortwell::testing::TempDir;
using sortwell::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Returns the keys in the order they are stored. That order is part of what is tested, as ojson
// keeps members in the order they were inserted and does not sort them.
std::vector<std::string> keys_of(const ojson& people)
{
    std::vector<std::string> out;
    for (auto it = people.begin(); it != people.end(); ++it) out.push_back(it.key());
    return out;
}

// Builds members that differ only in name. They share one address and have no colour, so keys
// depend on the name and dots on the position.
std::vector<TeamMember> named(std::initializer_list<const char*> names)
{
    std::vector<TeamMember> out;
    for (const char* n : names) out.push_back({n, "x@y.example", true, std::nullopt});
    return out;
}

// The bakery of the expected file: nine members, so the dots go round once and start again.
WizardData bakery()
{
    WizardData d;
    d.signed_in_email = "manager@bakery.example";
    d.shared_inbox = "orders@bakery.example";
    // The ids have blanks, a tab and capitals around and in them, as pasted text may, while
    // is_guid itself accepts no surrounding white space.
    d.azure_client_id = "  0b1c2d3e-4f50-4a6b-9c8d-aabbccddeeff ";
    d.azure_tenant_id = "\t7F3C1D2E-0A4B-4C5D-8E9F-112233445566";
    d.move_to_allocated = false;
    d.colour_code_original = true;
    // The names are chosen to collide: the first three all reduce to "amybaker" and the two
    // Chinese names to "user". "Cara 2" comes before "Cara", so a key that looks numbered is taken
    // before the plain one.
    d.team_members = {
        {"Amy Baker", "amy@bakery.example", true, std::nullopt},
        {"amy-baker", "amy.b@bakery.example", false, std::nullopt},
        {"AMY BAKER!", "amy3@bakery.example", true, std::nullopt},
        {"\u674E\u96F7", "li@bakery.example", true, std::nullopt},
        {"\u738B\u82B3", "wang@bakery.example", true, std::nullopt},
        {"Ben O'Neil", "ben@bakery.example", true, std::nullopt},
        {"Cara 2", "cara2@bakery.example", true, std::nullopt},
        {"Cara", "cara@bakery.example", false, std::nullopt},
        {"Dan", "dan@bakery.example", true, std::nullopt},
    };
    return d;
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no guaranteed order, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Each text goes through both checks, so a row also shows that an id is not taken for an address
// or the reverse.
TEST(WizardIds, GuidAndEmailChecks)
{
    struct Row {
        const char* text;
        bool guid;
        bool email;
    };
    // The address check is about shape only: one "@" with something before it, no white space
    // including the Unicode kinds, and a dot after the "@" with text on both sides. That is why
    // "a@b..c" passes. Letters outside ASCII are allowed.
    const Row rows[] = {
        {"0b1c2d3e-4f50-4a6b-9c8d-aabbccddeeff", true, false},
        {"0B1C2D3E-4F50-4A6B-9C8D-AABBCCDDEEFF", true, false},
        {"0b1c2d3e-4f50-4a6b-9c8d-aabbccddeefg", false, false},   // g is no hex digit
        {"0b1c2d3e-4f50-4a6b-9c8d-aabbccddeef", false, false},    // 11 in the last group
        {"0b1c2d3e4f50-4a6b-9c8d-aabbccddeeff-", false, false},   // hyphen in the wrong place
        {"{0b1c2d3e-4f50-4a6b-9c8d-aabbccddeeff}", false, false},
        {" 0b1c2d3e-4f50-4a6b-9c8d-aabbccddeeff", false, false},  // the page trims first
        {"", false, false},
        {"amy@bakery.example", false, true},
        {"a@b.c", false, true},
        {"a@b..c", false, true},
        {"o'neil+orders@sub.bakery.example", false, true},
        {"amy@bakery", false, false},          // no dot after the "@"
        {"amy@.example", false, false},        // nothing before the dot
        {"amy@bakery.", false, false},         // nothing after it
        {"@bakery.example", false, false},
        {"amy@@bakery.example", false, false},
        {"amy@bak@ery.example", false, false},
        {"amy baker@bakery.example", false, false},
        {"amy@bakery.example\n", false, false},
        {"amy\u00A0baker@bakery.example", false, false},  // no-break space
        {"amy@bakery\u3000.example", false, false},       // ideographic space
        {"\u00FCber@b\u00E4ckerei.example", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(is_guid(row.text), row.guid);
        EXPECT_EQ(is_email(row.text), row.email);
    }
}

TEST(WizardPeople, KeysFromNamesMadeUnique)
{
    struct Row {
        const char* name;
        const char* slug;
    };
    // A key keeps only ASCII letters and digits, in lower case. Other characters are dropped, not
    // transliterated, so the accented letter at the end of the fifth name disappears. If nothing
    // remains, the key is "user".
    const Row slugs[] = {
        {"Amy Baker", "amybaker"}, {"AMY-BAKER!", "amybaker"}, {"  amy.baker ", "amybaker"}, {"R2 D2", "r2d2"},
        {"Zo\u00EB", "zo"},        {"\u674E\u96F7", "user"},     {"", "user"},                {"!!!", "user"},
    };
    for (const auto& row : slugs) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(slugify_name(row.name), row.slug);
    }

    struct Team {
        std::vector<TeamMember> members;
        std::vector<std::string> keys;
    };
    // A taken key gets the first free number from 2 upwards after its own base. In the third team
    // the last "Amy" finds "amy" and "amy2" in use and becomes "amy3". In the fourth, "Amy 2" has
    // the base "amy2", which is taken, so it becomes "amy22".
    const Team teams[] = {
        {named({"Amy Baker", "amy baker", "A.M.Y. Baker!"}), {"amybaker", "amybaker2", "amybaker3"}},
        {named({"\u674E\u96F7", "\u738B\u82B3", "???"}), {"user", "user2", "user3"}},
        // A name that spells a numbered key takes it first; the copy then counts on from its own base.
        {named({"Amy2", "Amy", "Amy"}), {"amy2", "amy", "amy3"}},
        {named({"Amy", "Amy", "Amy 2"}), {"amy", "amy2", "amy22"}},
    };
    for (const auto& team : teams) {
        SCOPED_TRACE(team.keys.front());
        EXPECT_EQ(keys_of(build_people(team.members)), team.keys);
    }
}

// There are eight dots, handed out by position, so the ninth member gets the first one again.
TEST(WizardPeople, DotsByPositionUnlessAColourIsGiven)
{
    std::vector<TeamMember> members = named({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    // The tenth member would get the second dot by position; the given colour must win over it.
    members[9].colour = "\U0001F7E4";
    const ojson people = build_people(members);
    const char* expected[] = {"\U0001F534", "\U0001F535", "\U0001F7E1", "\U0001F7E2", "\U0001F7E3",
                              "\U0001F7E0", "\u26AB",     "\u26AA",     "\U0001F534", "\U0001F7E4"};
    int i = 0;
    for (const auto& [key, person] : people.items()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(person["dot"], expected[i++]);
    }
    // Guards the loop above, which would pass without comparing anything if the people were empty.
    EXPECT_EQ(i, 10);
}

TEST(WizardConfigFile, WrittenTextIsTheExpectedDocument)
{
    TempDir dir;
    // Neither folder exists yet, so the write has to create both before it can place the file.
    const fs::path path = dir / "new" / "folder" / "config.json";
    write_config_atomically(build_config(bakery()), path, path.parent_path() / "config.wizard.backup.json");

    // The expected text is read from the source tree and compared as a whole, so spacing, member
    // order and line ends count too, not just the values. A deliberate change to the written
    // format needs that file updated with it.
    const std::string expected =
        read_file(fs::path(SORTWELL_SOURCE_DIR) / "tests/control_panel/expected/wizard_config.json");
    EXPECT_EQ(read_file(path), expected);
    // Nothing else: no backup without an earlier file, no temporary file left.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"config.json"});
}

// The backup is a copy of the earlier text and not a rewritten form of it, so its uneven layout
// and its non-ASCII key must come back unchanged.
TEST(WizardConfigFile, AnEarlierConfigurationIsBackedUpFirst)
{
    TempDir dir;
    const fs::path path = dir / "config.json";
    const fs::path backup = dir / "config.wizard.backup.json";
    const std::string earlier = "{\n  \"mode\": \"live\", \"people\": {\"z\u00E9\": 1}\n}";  // any text, kept as it is
    write_file(path, earlier);
    // A backup from a previous run is already there; it is replaced, so just the latest earlier
    // configuration is kept.
    write_file(backup, "an older backup");

    write_config_atomically(build_config(bakery()), path, backup);

    EXPECT_EQ(read_file(backup), earlier);
    EXPECT_EQ(ojson::parse(read_file(path))["shared_inbox"], "orders@bakery.example");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "config.wizard.backup.json"}));
}

TEST(WizardConfigFile, TheReplaceDoesNotGoThroughAFixedTemporaryName)
{
    // Something already sits at the fixed name: a write through it would fail or clobber it.
    TempDir dir;
    const fs::path path = dir / "config.json";
    // A directory is used because it cannot be opened as a file or replaced by one while it holds
    // something, and the file inside reveals whether it was cleared away.
    fs::create_directory(dir / "config.json.tmp");
    write_file(dir / "config.json.tmp" / "keep.txt", "kept");
    write_file(path, "{}");

    write_config_atomically(build_config(bakery()), path, dir / "config.wizard.backup.json");

    EXPECT_EQ(ojson::parse(read_file(path))["dry_run"], true);
    EXPECT_EQ(read_file(dir / "config.json.tmp" / "keep.txt"), "kept");
    // The directory is still there and no other temporary file is left beside the new
    // configuration and the backup.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"config.json", "config.json.tmp", "config.wizard.backup.json"}));
}
