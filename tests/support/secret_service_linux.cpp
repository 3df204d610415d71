/*
 * Builds a throwaway Secret Service from two child daemons and drives it with gdbus commands.
 * start_once makes a temporary folder, starts the bus, reads its address from a pipe, starts the
 * keyring daemon on that address, and adds a watchdog shell that cleans up. It then sets this
 * process's DBUS_SESSION_BUS_ADDRESS, which the commands of run_command inherit, so the lock and
 * delete helpers reach the private bus only after a start. The folder is shared through g_dir,
 * where the prompter script leaves the notes that keyring_prompts counts.
 */
#include "support/secret_service.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace sortwell::testing {
namespace {

// One budget for the whole start: waiting for the bus address and for the keyring draw on the same
// deadline.
constexpr auto START_TIMEOUT = std::chrono::seconds(20);

// Both ends are close-on-exec, so a child gets only the end that spawn duplicates onto a standard
// stream. A stray copy of a write end in some child would keep the reader from ever seeing
// end-of-file. There is no destructor: whoever makes a Pipe closes its ends. Both stay -1 when the
// pipe cannot be made.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
};

// Starts `argv` with the given environment and standard streams; returns its pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
            const std::string& out_file, int out_fd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not carry the close-on-exec flag, so the child keeps it as
    // its standard input.
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error goes to the file even when standard output goes to a pipe. Appending lets
    // both daemons share one log without overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 2, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

    std::vector<char*> args;
    // The pointers refer to the strings of the caller's vectors, which outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The "p" variant looks up plain names such as dbus-daemon in PATH.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// This process's environment with some variables replaced.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Inherited entries with an overridden name are dropped before the new ones are appended,
        // so the name does not occur twice: with HOME overridden, the old "HOME=..." goes and only
        // the new one remains.
        for (const auto& [k, v] : overrides) replaced = replaced || k == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    return env;
}

// Does not block: waitpid gives 0 while the child runs. A true result also reaps the child, so it
// comes only once per pid; start_once returns at the first one.
bool exited(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string file_text(const std::filesystem::path& p)
{
    // A file that cannot be opened reads as empty text, which suits its use in error messages.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads one line from `fd`, waiting at most until `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At least 1 ms, because a negative timeout would make poll wait without limit if the
        // deadline passed just after the loop's check. A timeout or an interrupted wait goes back
        // to that check.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        // End-of-file returns what has come so far, which is empty when the writer ended without a
        // word.
        if (n <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// The folder of the running service; empty before it started.
std::filesystem::path g_dir;

void write_text(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A session bus whose only activatable services are the prompter stand-ins: each notes that it
// was asked, then fails, which gnome-keyring takes as a dismissed prompt.
std::string write_bus_config(const std::filesystem::path& dir)
{
    const auto services = dir / "services";
    std::filesystem::create_directories(services);
    const auto prompter = dir / "refusing-prompter";
    // Each launch adds one line to "prompts", and keyring_prompts counts those lines.
    write_text(prompter, "#!/bin/sh\necho asked >> '" + (dir / "prompts").string() + "'\nexit 1\n");
    ::chmod(prompter.c_str(), 0700);
    // The bus runs the Exec line of a service file when somebody asks for the name in it, so both
    // prompter names lead to the script.
    for (const char* name : {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"})
        write_text(services / (std::string(name) + ".service"),
                   std::string("[D-BUS Service]\nName=") + name + "\nExec=" + prompter.string() + "\n");
    const auto config = dir / "bus.conf";
    // Only the folder made above is listed as a service directory, so services installed on the
    // machine cannot be activated on this bus.
    write_text(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" + (dir / "bus").string() + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <servicedir>" + services.string() + "</servicedir>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    return config.string();
}

// The object path of the default keyring, "/" when there is none, "" when the service did not say.
std::string default_keyring_path()
{
    const CommandResult alias = run_command(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null");
    // gdbus prints the reply as a tuple, and the path is the text between the first two quotes.
    // For "(objectpath '/a/b',)" open is 12 and close is 17, so 4 characters from 13 on are taken:
    // /a/b.
    const auto open = alias.output.find('\'');
    const auto close = open == std::string::npos ? open : alias.output.find('\'', open + 1);
    if (alias.status != 0 || close == std::string::npos) return {};
    return alias.output.substr(open + 1, close - open - 1);
}

std::string start_once()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/sortwell-keyring-XXXXXX";
    if (!::mkdtemp(tmpl)) return "cannot create a folder for the keyring";
    const std::filesystem::path dir = tmpl;
    for (const char* sub : {"home", "data", "config", "cache", "run"}) {
        std::filesystem::create_directories(dir / sub);
        ::chmod((dir / sub).c_str(), 0700);
    }
    const std::string log = (dir / "daemons.log").string();
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;

    Pipe address_pipe;
    const std::vector<std::string> bus_env = environment_with({{"HOME", (dir / "home").string()}});
    // With --print-address=1 the bus writes its address to standard output, which is the pipe
    // here.
    pid_t bus = spawn({"dbus-daemon", "--config-file=" + write_bus_config(dir), "--nofork", "--nopidfile",
                       "--print-address=1"},
                      bus_env, -1, log, address_pipe.write);
    ::close(address_pipe.write);
    if (bus < 0) return "dbus-daemon could not be started (is the dbus package installed?)";
    // This process has closed its write end by now, so a bus that dies before printing gives
    // end-of-file at once instead of using up the deadline.
    const std::string address = read_line(address_pipe.read, deadline);
    ::close(address_pipe.read);
    if (address.empty()) return "dbus-daemon printed no address: " + file_text(log);

    // The keyring daemon needs the address just read, hence the order of the two starts. The XDG
    // folders keep it away from the user's own keyrings.
    const std::vector<std::string> keyring_env = environment_with({
        {"DBUS_SESSION_BUS_ADDRESS", address},
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir / "run").string()},
    });
    Pipe password;
    pid_t keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyring_env,
                          password.read, log);
    ::close(password.read);
    if (keyring >= 0) {
        std::string_view pw = TEST_KEYRING_PASSWORD;
        // Sent without a newline, which would count as part of the password; closing the write end
        // marks where it stops.
        [[maybe_unused]] ssize_t n = ::write(password.write, pw.data(), pw.size());
    }
    ::close(password.write);
    if (keyring < 0) return "gnome-keyring-daemon could not be started (is gnome-keyring installed?)";

    // The watchdog: a shell that waits for end-of-file on a pipe only this process holds open,
    // then ends the daemons and removes the folder, when this process ends in whatever way.
    Pipe watch;
    // Built after both starts because it needs their pids. The daemons get a second to end on the
    // plain kill before kill -9, and the folder goes last, when nothing writes to it any more.
    const std::string script = "read _; kill " + std::to_string(bus) + " " + std::to_string(keyring)
        + " 2>/dev/null; sleep 1; kill -9 " + std::to_string(bus) + " " + std::to_string(keyring)
        + " 2>/dev/null; rm -rf '" + dir.string() + "'";
    pid_t watchdog = spawn({"/bin/sh", "-c", script}, environment_with({}), watch.read, "/dev/null");
    ::close(watch.read);
    if (watchdog < 0) return "the keyring watchdog could not be started";
    // watch.write stays open, close-on-exec, until this process ends.

    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Set before the service is ready, so prompts are counted even if the wait below fails.
    g_dir = dir;

    // Ready when the keyring owns the service name (asked without activating it) and the
    // default collection is unlocked.
    while (std::chrono::steady_clock::now() < deadline) {
        // A dead daemon is reported at once with the log, not after the full wait.
        if (exited(bus)) return "dbus-daemon ended early: " + file_text(log);
        if (exited(keyring)) return "gnome-keyring-daemon ended early: " + file_text(log);
        CommandResult owner = run_command(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null");
        // gdbus prints "(true,)" here and "(<false>,)" for the property below. A call that fails
        // prints nothing to standard output, so it counts as not ready yet and is asked again.
        if (owner.output.find("true") != std::string::npos) {
            CommandResult locked = run_command(
                "gdbus call --session --dest org.freedesktop.secrets "
                "--object-path /org/freedesktop/secrets/aliases/default "
                "--method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null");
            if (locked.output.find("false") != std::string::npos) return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the Secret Service did not become ready in time: " + file_text(log);
}

}  // namespace

std::string start_secret_service()
{
    static std::once_flag once;
    static std::string outcome;
    // Callers on other threads wait here until the first start has finished, then read the same
    // outcome.
    std::call_once(once, [] { outcome = start_once(); });
    return outcome;
}

CommandResult run_command(const std::string& shell_command)
{
    CommandResult r;
    // The text goes through the shell, so callers quote their arguments themselves. Standard error
    // is captured only if the command redirects it.
    FILE* f = ::popen(shell_command.c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
    int status = ::pclose(f);
    // A command the shell cannot find gives 127; one ended by a signal gives -1, as does a failed
    // popen.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int keyring_prompts()
{
    // With an empty folder the path below would be a relative "prompts" in the working directory.
    // If nothing was asked yet the file does not exist, and the count is 0.
    if (g_dir.empty()) return 0;
    std::ifstream in(g_dir / "prompts");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

std::string lock_default_keyring()
{
    const std::string path = default_keyring_path();
    if (path.empty()) return "the Secret Service did not name its default keyring";
    if (path == "/") return {};  // none: nothing to lock
    const CommandResult locked = run_command(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.Lock \"[objectpath '" + path + "']\" 2>&1");
    // Lock replies with the objects it locked, so a call can succeed without locking this one.
    // Only the path in the reply proves it.
    if (locked.status != 0 || locked.output.find(path) == std::string::npos)
        return "the default keyring was not locked: " + locked.output;
    return {};
}

std::string delete_default_keyring()
{
    const std::string path = default_keyring_path();
    if (path.empty()) return "the Secret Service did not name its default keyring";
    if (path == "/") return {};
    const CommandResult deleted = run_command("gdbus call --session --dest org.freedesktop.secrets --object-path '"
                                              + path + "' --method org.freedesktop.Secret.Collection.Delete 2>&1");
    if (deleted.status != 0) return "the default keyring was not removed: " + deleted.output;
    // Delete may answer with a prompt instead of deleting, so success is judged by the default
    // alias, which must now lead nowhere.
    return default_keyring_path() == "/" ? "" : "the default keyring is still there";
}

void use_no_session_bus()
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sortwell-no-bus", 1);
    // Without a display there is no way to start a bus on demand either.
    ::unsetenv("DISPLAY");
}

}  // namespace sortwell::testing
