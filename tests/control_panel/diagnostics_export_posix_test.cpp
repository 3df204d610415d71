#include "control_panel/diagnostics_export.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "control_panel/zip_writer.h"
#include "core/clock.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using sortwell::ojson;
using sortwell::testing::ScopedEnv;
using sortwell::testing::TempDir;
using sortwell::testing::write_file;

namespace sortwell::diagnostics {
namespace {

struct Entry {
    std::string name;
    std::string text;
};

// Every entry of the archive, in order, read back through libzip.
std::vector<Entry> read_archive(const fs::path& zip_path)
{
    int error = 0;
    zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
    if (!archive) throw std::runtime_error("cannot open " + zip_path.string());
    std::vector<Entry> entries;
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        std::string text(st.size, '\0');
        const zip_int64_t got = zip_fread(f, text.data(), st.size);
        zip_fclose(f);
        EXPECT_EQ(got, static_cast<zip_int64_t>(st.size)) << st.name;
        entries.push_back({st.name, text});
    }
    zip_close(archive);
    return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

const Entry* find_entry(const std::vector<Entry>& entries, const std::string& name)
{
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

std::vector<std::string> folder_names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// The secrets planted in every file, and how each appears in text written by the system.
const std::vector<std::string> SECRETS = {
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9",  // access token
    "0.AAAAREFRESHsecretTOKENvalue",          // refresh token
    "QWERT5678",                               // device sign-in code
    "customer.jones@example.org",              // an address
    "Boiler leaking again",                    // a subject
    "0f8fad5b-d9cb-469f-a165-70867728950e",    // client id
    "Hunter2Pass!",                            // a password
    "AAQkAGI2TG93AAAQAAAAplantedCONVERSATIONid",  // a conversation id
    "3f2a9c5e7b1d4c0a9f8e7d6c5b4a39281706f5e1",   // a rotation token
};

std::string secrets_json()
{
    return R"({"access_token": "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9", "refresh_token": "0.AAAAREFRESHsecretTOKENvalue",
      "auth_code": "QWERT5678", "user_code": "QWERT5678", "from": "customer.jones@example.org",
      "subject": "Boiler leaking again", "client_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "password": "Hunter2Pass!", "engine_state": "running", "ts": 1700000000})";
}

std::string secrets_console_text()
{
    return "LOGIN REQUIRED\nGo to: https://microsoft.com/devicelogin\nEnter code: QWERT5678\n"
           "To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code "
           "QWERT5678 to authenticate.\n"
           "Subject: Boiler leaking again\nFrom: customer.jones@example.org\n"
           "Authorization: Bearer eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9\n"
           "refresh_token=0.AAAAREFRESHsecretTOKENvalue client_id=0f8fad5b-d9cb-469f-a165-70867728950e\n"
           "Auth failed: {\"password\": \"Hunter2Pass!\"}\n"
           "Sortwell engine started.\n";
}

// Maps named by secrets, as the state files, the routing log and the configuration hold them
// (person ids, which the office manager chooses, are the one map whose names are kept).
std::string secret_named_map()
{
    return R"({"sender:customer.jones@example.org": {"assignee": "amy", "ts": 1700000000.5},
      "thread:AAQkAGI2TG93AAAQAAAAplantedCONVERSATIONid=": {"assignee": "amy", "ts": 1700000001},
      "thread:extracted:customer.jones@example.org": {"assignee": "ben", "ts": 1700000002},
      "thread:boiler|customer.jones@example.org": {"assignee": "ben", "ts": 1700000003},
      "3f2a9c5e7b1d4c0a9f8e7d6c5b4a39281706f5e1": {"created_ts": 1700000000},
      "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9": 1, "Enter code: QWERT5678": 2,
      "Bearer 0.AAAAREFRESHsecretTOKENvalue": 3, "0f8fad5b-d9cb-469f-a165-70867728950e": 4})";
}

// A registry entry as the engine writes it, every field holding something of the customer's.
std::string secret_registry_entry()
{
    return R"({"created_ts": 1700000000, "original_assignee": "amy", "original_reason": "RR",
      "original_sender": "customer.jones@example.org", "original_subject": "Boiler leaking again",
      "subject_key": "Boiler leaking again", "original_conversation_id": "AAQkAGI2TG93AAAQAAAAplantedCONVERSATIONid",
      "original_reply_target": "customer.jones@example.org", "original_cc": ["customer.jones@example.org"]})";
}

// A state document whose maps are named by secrets; the test-mode file holds the direct-copy
// registry in its older map form.
std::string secret_state(bool registry_as_map)
{
    const std::string entry = secret_registry_entry();
    const std::string direct = registry_as_map ? R"({"customer.jones@example.org": )" + entry + "}" : "[" + entry + "]";
    const std::string values = secrets_json();
    return values.substr(0, values.size() - 1) + R"(, "schema_version": 1, "state_revision": 4, "ptr": 1,
      "rr_next_general": "ben", "sticky": )" + secret_named_map() + R"(,
      "rr_groups": {"customer.jones@example.org": 1, "AAQkAGI2TG93AAAQAAAAplantedCONVERSATIONid": 2},
      "rotate_registry": {"3f2a9c5e7b1d4c0a9f8e7d6c5b4a39281706f5e1": )" + entry + R"(},
      "direct_copy_registry": )" + direct + "}";
}

// Routing log lines: a routing entry whose objects are named by secrets, and a manual one.
std::string secret_log_lines()
{
    const ojson routed = ojson::parse(R"({"ts": 1700000000, "matched_rule": "RR",
      "from": {"emailAddress": {"customer.jones@example.org": "Boiler leaking again"}}})");
    ojson entry = routed;
    entry["details"] = ojson::parse(secret_named_map());
    entry["action_warnings"] = ojson::array({ojson::parse(secret_named_map())});
    ojson manual = ojson::parse(R"({"ts": 1700000001, "ui_action": true})");
    manual["pool"] = ojson::parse(secret_named_map());
    return entry.dump() + "\n" + manual.dump() + "\n";
}

// Every secret in every file of a full data directory, in the form the system writes it there,
// plus the files that must never be read (with the secrets in plain text) and a link and a FIFO
// under logs.
void plant_everything(const fs::path& d)
{
    const std::string raw = secrets_console_text() + secrets_json() + "\n";
    const std::string with_maps = secrets_json().substr(0, secrets_json().size() - 1) + R"(, "extra": )" +
                                  secret_named_map() + R"(, "people": {"amy": {"name": "Amy", "notes": )" +
                                  secret_named_map() + "}}}";
    write_file(d / "config.json", with_maps);
    write_file(d / "runtime_status.json", with_maps);
    write_file(d / "state.json", secret_state(false));
    write_file(d / "state.dry_run.json", secret_state(true));
    write_file(d / "router.pid", "4242\n");
    for (auto name : {"token_cache.json", "config.wizard.backup.json", ".sortwell.stop", ".sortwell.lock",
                      "state.json.lock", "router_instance_id.txt", "token_cache.json.protected"})
        write_file(d / name, raw);
    fs::create_directories(d / "backups");
    write_file(d / "backups" / "x.json", raw);
    fs::create_directories(d / "exports");
    write_file(d / "exports" / "old.zip", raw);
    fs::create_directories(d / "logs" / "sub");
    write_file(d / "logs" / "router_errors.log", secrets_console_text());
    write_file(d / "logs" / "supervisor.log", "2026-03-02 09:15:00 | START ok | pid=4242 | state=running\n" + secrets_console_text());
    write_file(d / "logs" / "sortwell.log.jsonl", secrets_json() + "\n" + secret_log_lines() + secrets_json() + "\n");
    write_file(d / "logs" / "sub" / "router_errors.log", secrets_console_text());
    write_file(d / "logs" / "sub" / "extra.jsonl", secrets_json() + "\n" + secret_log_lines());
    // A log that is one document: its maps go through the document path, not the line path.
    write_file(d / "logs" / "sub" / "snapshot.json", secret_state(true));
    write_file(d / "logs" / "router.pid.lock", raw);
    fs::create_symlink("../token_cache.json", d / "logs" / "link");
    fs::create_directory_symlink("../backups", d / "logs" / "linked_folder");
    ASSERT_EQ(::mkfifo((d / "logs" / "fifo").c_str(), 0600), 0);
}

// The archive holds exactly `names`, none of the secrets, and what is kept.
void expect_clean_archive(const fs::path& zip_path, Variant variant, const std::vector<std::string>& names)
{
    const auto entries = read_archive(zip_path);
    EXPECT_EQ(names_of(entries), names);
    for (const auto& e : entries)
        for (const auto& secret : SECRETS) EXPECT_EQ(e.text.find(secret), std::string::npos) << e.name << ": " << secret;
    const Entry* config = find_entry(entries, variant == Variant::Strict ? "config.json.sanitized.json" : "config.json");
    ASSERT_TRUE(config);
    EXPECT_NE(config->text.find("\"engine_state\": \"running\""), std::string::npos);
    EXPECT_NE(config->text.find("1700000000"), std::string::npos);
    if (variant == Variant::Lenient) {
        // The shape is kept: every member of a map is still there, under its masked name.
        const ojson state = ojson::parse(find_entry(entries, "state.dry_run.json")->text);
        EXPECT_EQ(state["sticky"].size(), ojson::parse(secret_named_map()).size());
        EXPECT_TRUE(state["sticky"].contains("sender:[redacted-email]")) << state["sticky"].dump();
        EXPECT_EQ(state["direct_copy_registry"].size(), 1u);
        EXPECT_TRUE(ojson::parse(config->text)["people"].contains("amy"));
    }
}

TEST(DiagnosticsExportTest, NoPlantedSecretReachesEitherArchive)
{
    using namespace std::chrono_literals;
    using sortwell::testing::program_path;
    using sortwell::testing::run_program;
    TempDir dir;
    const fs::path data = dir.path() / "data";
    plant_everything(data);
    // The command-line tool is given the data directory through a link to it.
    fs::create_directory_symlink("data", dir.path() / "linked_data");
    ScopedEnv env("SORTWELL_DATA_DIR", (dir.path() / "linked_data").string());

    struct Row {
        Variant variant;
        const char* flag;
        std::vector<std::string> names;
    };
    const Row rows[] = {
        {Variant::Lenient,
         "--lenient",
         {"README.txt", "config.json", "runtime_status.json", "state.json", "state.dry_run.json", "router.pid",
          "logs/router_errors.log", "logs/sortwell.log.jsonl", "logs/supervisor.log", "logs/sub/extra.jsonl",
          "logs/sub/router_errors.log", "logs/sub/snapshot.json"}},
        {Variant::Strict,
         "--strict",
         {"README.txt", "config.json.sanitized.json", "runtime_status.json.sanitized.json", "state.json.sanitized.json",
          "state.dry_run.json.sanitized.json", "router.pid.sanitized.json", "logs/sortwell.log.jsonl.sanitized.json",
          "logs/supervisor.log.sanitized.json", "logs/router_errors.log.sanitized.json", "manifest.json"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flag);
        const fs::path zip_path = dir.path() / "out.zip";
        write_archive(data, zip_path, row.variant);
        expect_clean_archive(zip_path, row.variant, row.names);
        fs::remove(zip_path);

        auto run = run_program(program_path("sortwell-diagnostics"), {row.flag, "--out", zip_path.string()}, 60s);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        expect_clean_archive(zip_path, row.variant, row.names);
        fs::remove(zip_path);

        run = run_program(program_path("sortwell-diagnostics"), {row.flag}, 60s);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const fs::path written = run.output.substr(0, run.output.find('\n'));
        EXPECT_EQ(written.parent_path(), dir.path() / "linked_data" / "exports");
        expect_clean_archive(written, row.variant, row.names);
        fs::remove(written);
    }

    // A state file that is a link is never read, whatever it leads to.
    fs::create_directories(dir.path() / "elsewhere");
    write_file(dir.path() / "elsewhere" / "state.json", secret_state(true));
    fs::remove(data / "state.json");
    fs::create_symlink("../elsewhere/state.json", data / "state.json");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.flag) + " with a linked state file");
        std::vector<std::string> names = row.names;
        std::erase(names, row.variant == Variant::Strict ? "state.json.sanitized.json" : "state.json");
        const fs::path zip_path = dir.path() / "out.zip";
        const auto run = run_program(program_path("sortwell-diagnostics"), {row.flag, "--out", zip_path.string()}, 60s);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        expect_clean_archive(zip_path, row.variant, names);
        fs::remove(zip_path);
    }
}

TEST(DiagnosticsExportTest, StrictManifestStatuses)
{
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "elsewhere");
    write_file(data / "config.json", "{\"ts\": 1}");
    write_file(data / "elsewhere" / "state.json", "{\"ts\": 2}");
    fs::create_symlink("elsewhere/state.json", data / "state.json");
    fs::create_directory(data / "state.dry_run.json");  // a folder is absent
    // The whole logs folder is a link: every file below it is excluded without being read.
    fs::create_directories(data / "real_logs");
    write_file(data / "real_logs" / "supervisor.log", "x");
    fs::create_directory_symlink("real_logs", data / "logs");
    ASSERT_EQ(::mkfifo((data / "router.pid").c_str(), 0600), 0);

    write_archive(data, dir.path() / "s.zip", Variant::Strict);
    const auto entries = read_archive(dir.path() / "s.zip");
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"README.txt", "config.json.sanitized.json", "manifest.json"}));
    const ojson manifest = ojson::parse(entries.back().text);
    const auto config_time = fs::last_write_time(data / "config.json");
    const auto modified = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::file_clock::to_sys(config_time).time_since_epoch())
                               .count();
    const ojson expected = ojson::parse(R"([
        {"file": "config.json", "status": "sanitized", "size_bytes": 9, "modified_ts": )" + std::to_string(modified) + R"(},
        {"file": "runtime_status.json", "status": "absent"},
        {"file": "state.json", "status": "excluded_link"},
        {"file": "state.dry_run.json", "status": "absent"},
        {"file": "router.pid", "status": "absent"},
        {"file": "logs/router.pid", "status": "excluded_link"},
        {"file": "logs/sortwell.log.jsonl", "status": "excluded_link"},
        {"file": "logs/supervisor.log", "status": "excluded_link"},
        {"file": "logs/router_errors.log", "status": "excluded_link"}])");
    EXPECT_EQ(manifest, expected);
    EXPECT_EQ(entries.back().text, expected.dump(2, ' ', true) + "\n");
    EXPECT_EQ(entries.front().text,
              "Sortwell Windows support diagnostics\nOnly recognized support fields are retained. Raw logs, free text, "
              "customer identifiers and unknown fields are omitted.\nToken caches, backups and unlisted files are "
              "excluded.\n");
}

// What goes wrong when files cannot be read, as "" or a description of the failed checks. Runs
// in a child without root's rights when the tests run as root, so it reports in text.
std::string unreadable_file_problems(const fs::path& root)
{
    std::string problems;
    auto check = [&](bool ok, const char* what) {
        if (!ok) problems += std::string(what) + "; ";
    };
    const fs::path data = root / "data";
    fs::create_directories(data / "logs");
    write_file(data / "logs" / "supervisor.log", "x\n");
    write_file(data / "config.json", "{}");
    fs::permissions(data / "config.json", fs::perms::none);
    check(::access((data / "config.json").c_str(), R_OK) != 0, "permissions do not bind this user");

    // Strict: an unreadable file gives the omitted content, a folder that cannot be searched an
    // "unreadable" record; the archive is written.
    fs::permissions(data / "logs", fs::perms::owner_read);
    try {
        write_archive(data, root / "s.zip", Variant::Strict);
        const auto entries = read_archive(root / "s.zip");
        const Entry* config = find_entry(entries, "config.json.sanitized.json");
        check(config && config->text == "{\n  \"content\": \"[omitted: unreadable or malformed]\"\n}\n",
              "strict: unreadable config.json not omitted");
        const ojson manifest = ojson::parse(entries.back().text);
        check(manifest[6] == ojson{{"file", "logs/sortwell.log.jsonl"}, {"status", "unreadable"}},
              "strict: unsearchable logs folder not recorded as unreadable");
    } catch (const std::exception& e) {
        problems += std::string("strict export failed: ") + e.what() + "; ";
    }
    fs::permissions(data / "logs", fs::perms::owner_all);

    // Lenient: the unreadable file fails the export and no archive is left.
    const fs::path zip_path = root / "l.zip";
    bool threw = false;
    try {
        write_archive(data, zip_path, Variant::Lenient);
    } catch (const std::runtime_error&) {
        threw = true;
    }
    check(threw, "lenient export did not fail");
    check(!fs::exists(zip_path), "lenient export left an archive");
    fs::permissions(data / "config.json", fs::perms::owner_all);
    return problems;
}

TEST(DiagnosticsExportTest, UnreadableFiles)
{
    TempDir dir;
    if (::geteuid() != 0) {
        EXPECT_EQ(unreadable_file_problems(dir.path()), "");
        return;
    }
    // Root reads everything: the checks run as an unprivileged user in a child process.
    constexpr uid_t NOBODY = 65534;
    fs::permissions(dir.path(), fs::perms::all);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::string result;
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) result = "could not become an unprivileged user";
        else result = unreadable_file_problems(dir.path());
        if (result.empty()) result = "ok";
        const ssize_t written = ::write(fds[1], result.data(), result.size());
        ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(result, "ok");
}

// A producer that gives some bytes and then fails, as a read error halfway through a log does.
class FailingEntry final : public EntryProducer {
public:
    bool next(std::string& out) override
    {
        if (++calls_ > 3) throw std::runtime_error("read failed halfway");
        out.append(100000, 'x');
        return true;
    }

private:
    int calls_ = 0;
};

TEST(DiagnosticsExportTest, FailureHalfwayLeavesNoArchive)
{
    TempDir dir;
    const fs::path zip_path = dir.path() / "a.zip";
    {
        ZipWriter zip(zip_path);
        zip.add("README.txt", text_entry("hello\n"));
        zip.add("logs/big.log", std::make_unique<FailingEntry>());
        try {
            zip.commit();
            FAIL() << "commit succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("logs/big.log: read failed halfway"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(folder_names(dir.path()).empty()) << "neither the archive nor a temporary file is left";
}

TEST(DiagnosticsExportTest, DeepNestingAndFifoNeitherCrashNorHang)
{
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "logs");
    const std::string deep = std::string(100000, '{') + "\n" + std::string(100000, '[') + "\n{\"ts\": 3}\n";
    write_file(data / "logs" / "sortwell.log.jsonl", deep);
    write_file(data / "state.json", std::string(100000, '['));
    ASSERT_EQ(::mkfifo((data / "logs" / "router_errors.log").c_str(), 0600), 0);

    write_archive(data, dir.path() / "l.zip", Variant::Lenient);
    auto entries = read_archive(dir.path() / "l.zip");
    EXPECT_EQ(names_of(entries),
              (std::vector<std::string>{"README.txt", "state.json", "logs/sortwell.log.jsonl"}));
    EXPECT_EQ(entries[1].text, "[omitted: nested too deeply]\n");
    EXPECT_EQ(entries[2].text, "[omitted: nested too deeply]\n[omitted: nested too deeply]\n{\"ts\": 3}\n");

    write_archive(data, dir.path() / "s.zip", Variant::Strict);
    entries = read_archive(dir.path() / "s.zip");
    const Entry* log = find_entry(entries, "logs/sortwell.log.jsonl.sanitized.json");
    ASSERT_TRUE(log);
    EXPECT_EQ(ojson::parse(log->text), ojson::parse(R"({"records": [{"ts": 3}], "omitted_records": 2})"));
    const ojson manifest = ojson::parse(entries.back().text);
    EXPECT_EQ(manifest[8]["status"], "absent") << "a FIFO is not a regular file";
}

TEST(DiagnosticsExportTest, ExportsFolderNamesAndCollisions)
{
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    write_file(data / "config.json", "{}");
    ScopedClock clock(std::make_shared<FixedClock>(FixedClock::at_local({2026, 3, 2, 9, 5, 7, 0})));

    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 2;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    EXPECT_EQ(archive_name(tm), "Sortwell_Support_Diagnostics_SAFE_2026-03-02_09-05-07.zip");

    const std::string stem = "Sortwell_Support_Diagnostics_SAFE_2026-03-02_09-05-07";
    EXPECT_EQ(export_to_exports_dir(data, Variant::Lenient), data / "exports" / (stem + ".zip"));
    EXPECT_EQ(export_to_exports_dir(data, Variant::Strict), data / "exports" / (stem + " (2).zip"));
    EXPECT_EQ(export_to_exports_dir(data, Variant::Lenient), data / "exports" / (stem + " (3).zip"));
    EXPECT_EQ(read_archive(data / "exports" / (stem + " (2).zip")).back().name, "manifest.json");
    EXPECT_EQ(default_variant(), Variant::Lenient);
}

TEST(DiagnosticsExportTest, CommandLineTool)
{
    using namespace std::chrono_literals;
    using sortwell::testing::program_path;
    using sortwell::testing::run_program;
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "logs");
    write_file(data / "config.json", "{\"shared_inbox\": \"team@example.com\"}");
    ScopedEnv env("SORTWELL_DATA_DIR", data.string());

    auto run = run_program(program_path("sortwell-diagnostics"), {"--strict"}, 60s);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_EQ(sortwell::testing::count_of(run.output, "\n"), 1) << run.output;
    const fs::path written = run.output.substr(0, run.output.size() - 1);
    EXPECT_EQ(written.parent_path(), data / "exports");
    EXPECT_EQ(read_archive(written).back().name, "manifest.json");

    const fs::path out = dir.path() / "mine.zip";
    run = run_program(program_path("sortwell-diagnostics"), {"--lenient", "--out", out.string()}, 60s);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output, out.string() + "\n");
    EXPECT_EQ(names_of(read_archive(out)), (std::vector<std::string>{"README.txt", "config.json"}));

    run = run_program(program_path("sortwell-diagnostics"), {"--out", (dir.path() / "missing" / "x.zip").string()}, 60s);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(sortwell::testing::count_of(run.output, "\n"), 1) << run.output;
    EXPECT_TRUE(run.output.starts_with("error: diagnostics export failed: ")) << run.output;
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"--out"}, {"--strict", "--lenient"}}) {
        run = run_program(program_path("sortwell-diagnostics"), args, 60s);
        EXPECT_EQ(run.exit_code, 2) << args[0];
    }
}

}  // namespace
}  // namespace sortwell::diagnostics
