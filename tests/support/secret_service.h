#pragma once
// A private Secret Service for tests: its own D-Bus session bus with gnome-keyring-daemon,
// whose login keyring (in a temporary folder, never the user's) is unlocked with a known test
// password. This process's DBUS_SESSION_BUS_ADDRESS is pointed at it. The daemons are ended
// and the folder removed when the test process ends, however it ends.
//
// The bus offers no prompter but a stand-in that notes each time it is asked and then fails,
// so every keyring prompt is dismissed, as when the user cancels it, and none ever reaches a
// screen.

#include <string>

namespace sortwell::testing {

inline constexpr const char* TEST_KEYRING_PASSWORD = "test";

// Starts the session once per process (later calls return the first outcome). Returns "" when
// the Secret Service answers with an unlocked default collection, else what went wrong.
std::string start_secret_service();

// Runs a command with this process's environment; returns its exit status and standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::string& shell_command);

// How many keyring prompts were asked for so far (each one dismissed).
int keyring_prompts();

// Locks the default keyring, as after a log-in that did not unlock it; "" or what went wrong.
std::string lock_default_keyring();
// Removes the default keyring, as before anybody made one; "" or what went wrong.
std::string delete_default_keyring();

// Points this process at a session bus that does not exist, as on a bare session without any
// Secret Service. Call before anything has connected to D-Bus.
void use_no_session_bus();

}  // namespace sortwell::testing
