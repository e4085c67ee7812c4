#pragma once
// Runs commands on the user's other computers over ssh and reports which coding
// CLIs are installed and signed in there.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_host_views.h"

namespace orvel {

// The cleaned host ("ssh " words and spaces removed) or the message for the user.
Result<std::string> validate_pellion_ssh_host(std::string_view host);

struct PellionSshOutput {
    std::string standard_output;  // trimmed
    std::string standard_error;   // trimmed
    bool succeeded = false;
};
// Non-interactive ssh with an overall deadline, so a hung remote never blocks its caller.
Result<PellionSshOutput> run_pellion_ssh_command(std::string_view host, std::string_view remote_command,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(30));

// What ssh wrote to standard error as sentences: one per line, each ending with a
// full stop (unless it ends with one already), joined by a space.
std::string join_ssh_failure_lines(std::string_view standard_error);

// An unsigned decimal number from a remote answer, a leading "+" allowed; nothing for an
// empty field, a lone sign, any other text or an overflow.
std::optional<std::uint64_t> parse_pellion_unsigned_field(std::string_view field);

struct RemoteRuntimeCheck {
    PellionRuntimeKind kind = PellionRuntimeKind::claude_code;
    std::string detail;
    bool installed = false;
    bool signed_in = false;
};

std::string describe_remote_runtime_check(PellionRuntimeKind kind, const std::optional<std::string>& host,
                                          bool installed, bool signed_in, std::optional<std::uint64_t> profiles);
std::vector<RemoteRuntimeCheck> parse_remote_runtime_checks(std::string_view output, std::string_view host);
std::vector<PellionRuntimeConnection> collect_runtime_connection_checks(const std::vector<RemoteRuntimeCheck>& checks,
                                                                        std::string_view host);
// "claude auth status", ...: the command that proves a runtime's sign-in.
std::string_view pellion_runtime_verify_command(PellionRuntimeKind kind);
// "claude auth login", ...; Grok signs in by device code over SSH.
std::string_view pellion_runtime_login_command(PellionRuntimeKind kind, bool over_ssh);
// Empty when the runtime can run; else "native_runtime_user_error:" and what to do. Not
// `answered`: its status command was given up at its bound.
std::string describe_pellion_runtime_readiness_error(PellionRuntimeKind kind, bool installed, bool signed_in,
                                                     bool answered = true);

PellionRuntimeConnection describe_pellion_runtime_connection(PellionRuntimeKind kind, bool installed, bool signed_in,
                                                             std::string detail,
                                                             const std::optional<std::string>& ssh_host);

// Never fails: a failure is an unreachable report saying why. Answers from a one-minute
// cache per host unless forced, an unreachable answer as long as a reachable one; an
// asker that comes while the host is being probed waits for that probe, at most its
// own deadline. The cache keeps the answer of the probe that started last.
PellionRuntimeHost check_pellion_remote_host(std::string_view machine_id, std::string_view label,
                                             std::string_view ssh_host, bool force,
                                             std::chrono::milliseconds deadline = std::chrono::seconds(30));
// What an unforced check answers without waiting on the host: the refusal of a host
// that is no SSH target, the minute's cached answer, or an older answer with its time
// (`checked_at`, `checking_again`) while the host is checked again in the background;
// none when only a probe can tell.
std::optional<PellionRuntimeHost> pellion_remote_host_without_waiting(std::string_view machine_id,
                                                                      std::string_view label,
                                                                      std::string_view ssh_host);

// Tests only: makes every cached answer older by `by`.
void age_pellion_remote_host_answers_for_testing(std::chrono::seconds by);

}  // namespace orvel
