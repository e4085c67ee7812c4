#pragma once
// The process's spine: the run routine that builds the shell with its handlers,
// and the run-event handler with the exit sequence.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/state_registry.h"
#include "platform/shell/shell.h"

namespace orvel {

// What the command line asks for: a run, or only the usage text or the version.
enum class LaunchRequest { run, help, version };

struct ApplicationOptions {
    LaunchRequest request = LaunchRequest::run;
    // The browser shell: with --browser-shell, or when neither DISPLAY nor
    // WAYLAND_DISPLAY is set.
    bool browser_shell = false;
    // --port N for the browser shell; nothing: the workspace's last port, else any free.
    std::optional<std::uint16_t> port;
    // --background: a login launch, no window at start.
    bool background = false;
    // ORVEL_BROWSER_SHELL_TEST_EVENTS=1: the browser shell's event test hook.
    bool allow_test_emit = false;
    std::vector<std::string> arguments;  // without the program name
};

// Reads the launch arguments and the display environment. An unknown option, a
// stray argument or a missing or wrong value fails with a one-line reason;
// --help / -h and --version end the reading where they stand.
Result<ApplicationOptions> parse_application_options(const std::vector<std::string>& arguments);

// The --help text: how to start the program and every option it takes.
std::string application_usage_text();

// Builds and runs the shell; returns the process exit code (101 when the
// generated application context cannot be built).
int run_application(int argc, char** argv);

// The exit sequence, on the exit-requested and on the exit event; every step
// tolerates a repeat.
void handle_run_event(platform::Shell& shell, StateRegistry& states, platform::RunEvent event);
// How many times the exit sequence ran in this process.
unsigned exit_sequence_count_for_testing();

// Drops every claimed OAuth completion and raises the stop signal of every
// pending provider login; a poisoned registry is left as it is.
void discard_pending_provider_oauth_at_exit();

// A second launch redirected here: "--background" does nothing, anything else
// shows and focuses the main window.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& arguments);

}  // namespace orvel
