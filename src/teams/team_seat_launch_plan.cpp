/*
 * Checks a seat's runtime kind, model and remote host, then builds the argument list that would
 * start its command-line agent. The authority summary is read back from that finished list, so the
 * list has to be complete before the switches are looked for. Nothing is started here.
 */
#include "teams/team_seat_launch_plan.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text.h"

namespace orvel {

namespace {

constexpr std::array<std::string_view, 4> kAdaptedRuntimes = {"codex", "hermes", "grok-cli", "claude-code"};

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is the
// bytes C3 A9, and only C3 is counted.
std::size_t count_scalars(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// [user@]host of letters, digits, ".", "-" and "_", never starting with "-",
// so the target cannot be read by ssh as an option.
bool is_ssh_target(std::string_view target) {
    if (target.empty() || target.size() > 255 || target.front() == '-') return false;
    const auto at = target.find('@');
    // Refuses "@host", "user@" and "user@-x". Only the first "@" is examined, which is enough
    // because the count at the end refuses a second one.
    if (at != std::string_view::npos && (at == 0 || at + 1 == target.size() || target[at + 1] == '-')) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_' || c == '@';
    }) && std::count(target.begin(), target.end(), '@') <= 1;
}

}  // namespace

TeamDispatchAuthority dispatch_authority_from_launch_command(std::string runtime_kind, bool remote,
                                                             const std::vector<std::string>& argv) {
    std::string joined;
    for (const auto& argument : argv) joined += (joined.empty() ? "" : " ") + argument;
    const auto has = [&joined](std::string_view needle) { return joined.find(needle) != std::string::npos; };
    // The two words are looked for separately, so "--permission-mode bypassPermissions" and
    // "--permission-mode=bypassPermissions" both match.
    const bool bypass = (has("--permission-mode") && has("bypassPermissions")) ||
                        has("--dangerously-skip-permissions") || has("--dangerously-bypass-approvals-and-sandbox");
    return {std::move(runtime_kind), remote, bypass, bypass, has("--dangerously-bypass-hook-trust")};
}

Result<TeamSeatLaunchPlan> build_team_seat_launch_plan(const TeamSeatRecord& seat, const std::string& runtime_name,
                                                       const std::string& executable_path) {
    if (std::find(kAdaptedRuntimes.begin(), kAdaptedRuntimes.end(), seat.runtime) == kAdaptedRuntimes.end())
        return fail("Teams runtime " + seat.runtime + " has no execution adapter");
    const auto model = trim_unicode_whitespace(seat.model);
    const auto model_length = count_scalars(model);
    // The limit is in characters, not bytes: 160 two-byte letters take 320 bytes and still pass.
    if (model_length < 1 || model_length > 160) return fail("Teams seat model must be 1 to 160 characters");
    // A remote host that is present but empty is refused here, not taken to mean this computer.
    if (seat.remote_host && !is_ssh_target(*seat.remote_host))
        return fail("Teams seat remote host is not a valid SSH target");

    TeamSeatLaunchPlan plan;
    // The "--" ends ssh's own options, so the next word can only be read as the host.
    if (seat.remote_host) plan.argv = {"ssh", "--", *seat.remote_host};
    plan.argv.insert(plan.argv.end(), {executable_path, "--model", std::string(model)});

    const auto flags = dispatch_authority_from_launch_command(seat.runtime, seat.remote_host.has_value(), plan.argv);
    plan.authority.summary = runtime_name + ": " + seat.runtime + (seat.remote_host ? " over SSH" : " on this computer");
    plan.authority.is_remote = seat.remote_host.has_value();
    plan.authority.bypasses_permission_prompts = flags.approvals_disabled;
    plan.authority.bypasses_approvals_and_sandbox = flags.sandbox_disabled;
    plan.authority.bypasses_hook_trust = flags.hook_review_disabled;
    return plan;
}

}  // namespace orvel
