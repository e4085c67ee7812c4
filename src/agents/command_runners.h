#pragma once
// One command on a configured machine through the ssh client, or on this
// computer through /bin/sh: one child a call, no prompt, no retry, no shared
// connection. A non-zero exit is a record, never an error; what it means is the
// caller's to decide.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvel {

struct SshCommandOutput {
    std::string standard_output;  // trimmed, except for run_ssh_command_bytes
    bool success = false;         // exit code 0
    std::string standard_error;   // trimmed
    std::optional<int> exit_code;    // when the child exited
    std::optional<int> term_signal;  // when a signal ended it (a time-out's included)
};

// "exit code: N" or "signal: N", as proofs state how a command ended.
std::string describe_exit_status(const SshCommandOutput& output);

// A hung command or a chatty one would otherwise hold its IPC thread, or all
// memory, for ever: past the deadline the child's group is ended and the
// time-out noted in standard_error; past the cap on either stream the call fails.
struct CommandRunnerLimits {
    std::chrono::milliseconds deadline{std::chrono::seconds{120}};
    std::size_t stream_cap = std::size_t{16} << 20;
};

// ssh -o BatchMode=yes -o ConnectTimeout=8 -o NumberOfPasswordPrompts=0
// -o StrictHostKeyChecking=accept-new <target> <command>, standard input empty.
// Start failure: "Unable to run ssh for <target>: <error>".
Result<SshCommandOutput> run_ssh_command(std::string_view target, std::string_view command,
                                         const CommandRunnerLimits& limits = {});
// The same, with the standard output kept whole (file contents, documents to parse).
Result<SshCommandOutput> run_ssh_command_bytes(std::string_view target, std::string_view command,
                                               const CommandRunnerLimits& limits = {});
// The same as run_ssh_command, with `input` as the remote command's standard input,
// closed after it. Collecting failures: "Unable to collect ssh output for <target>: <error>";
// a client that stops taking the input and does not fail on its own at once (its record says
// why then) is ended: "Unable to write stdin for ssh <target>: <error>".
Result<SshCommandOutput> run_ssh_command_with_input(std::string_view target, std::string_view command,
                                                    std::string_view input, const CommandRunnerLimits& limits = {});
// The same, for a "sudo -S" command fed its password line: a sudo whose rights are
// cached or need no password never reads it, and the command's own status stands
// however much of the line the client took.
Result<SshCommandOutput> run_ssh_sudo_command(std::string_view target, std::string_view command,
                                              std::string_view password_line, const CommandRunnerLimits& limits = {});
// /bin/sh -c <text> on this computer, in `working_folder` when given.
// Start failure: "Unable to run local command: <error>".
Result<SshCommandOutput> run_local_shell_command(const std::optional<std::filesystem::path>& working_folder,
                                                 std::string_view text, const CommandRunnerLimits& limits = {});
// A program of this computer from its argv (looked up on PATH), standard input empty.
// Start failure: "Unable to run local command: <error>".
Result<SshCommandOutput> run_local_program(std::vector<std::string> argv, const CommandRunnerLimits& limits = {});

// One single-quoted word for a remote POSIX shell; a quote inside becomes '"'"'.
std::string quote_posix_shell_argument(std::string_view text);

// "auth failed", "host unresolved", "host unreachable", "host key rejected" or
// "ssh failed", from what a failed ssh run wrote to standard error.
std::string classify_ssh_failure(std::string_view error_output);

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8_text(std::string_view bytes);

}  // namespace orvel
