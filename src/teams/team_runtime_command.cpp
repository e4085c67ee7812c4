#include "teams/team_runtime_command.h"

#include <algorithm>

#include "core/shell_single_quote.h"
#include "core/text.h"
#include "pellion/pellion_discovery.h"

namespace orvel {

namespace {

constexpr std::string_view kNoAdapter =
    "Teams does not have a proven execution adapter for this runtime. Choose a ready Claude Code, Codex, Grok CLI, or "
    "Hermes seat and try again.";
constexpr std::string_view kNoModel =
    "The selected Teams seat has no valid model. Choose a model for the seat, then retry; ORVEL will not silently "
    "substitute one.";
constexpr std::string_view kBadSshTarget =
    "The selected runtime host is not a valid SSH target. Fix the machine SSH host and try again.";
constexpr std::string_view kNoWorkingDirectory =
    "The task working directory does not exist. Choose an existing project folder and try again.";

// The survey the Teams page reads finds runtimes with the same lookup, so a seat it
// calls executable is one a dispatch can start.
std::optional<std::string> find_program(std::string_view kind) {
    const auto runtime = pellion_runtime_kind_from_id(kind);
    if (!runtime) return std::nullopt;
    auto found = locate_pellion_runtime_binary(*runtime);
    if (!found) return std::nullopt;
    return found->string();
}

// A host is ssh's first argument: one that starts with "-" would be read as an
// option (a jump host, a config file), and so would a machine name after "user@".
// ssh takes the name after the last "@", so none may start with "-".
bool is_ssh_target(std::string_view host) {
    if (host.empty() || host.size() > 240 || host.front() == '-') return false;
    if (host.find("@-") != std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '@' || c == '_';
    });
}

// A Grok CLI or Hermes run: the shell takes the task from standard input into a file only
// this user can read (mktemp's folder is 0700, the umask makes the file 0600), runs the
// CLI with a sentence naming it (as "$d/task.md"), and removes both when it ends.
std::string task_file_script(std::string_view invocation) {
    return "umask 077 && d=$(mktemp -d) || exit 1; trap 'rm -rf \"$d\"' EXIT; trap 'exit 129' HUP INT TERM; "
           "cat > \"$d/task.md\" || exit 1; " +
           std::string(invocation);
}

std::string task_file_prompt_word() {
    return "\"" + PellionTaskFile::prompt_for("$d/task.md") + "\"";
}

std::string grok_invocation(std::string_view program_word, std::string_view model_word) {
    return std::string(program_word) + " -p " + task_file_prompt_word() +
           " --output-format plain --permission-mode bypassPermissions --no-subagents --model " +
           std::string(model_word) + " --max-turns 240";
}

// The task is read on standard input, which ssh carries to the remote command.
std::string remote_command_line(std::string_view kind, std::string_view folder, std::string_view model) {
    const std::string cd = "cd " + std::string(folder) + " && ";
    const auto quoted_model = shell_single_quote(model);
    if (kind == "claude-code")
        return cd + "exec claude -p --output-format text --permission-mode bypassPermissions "
                    "--no-session-persistence --model " +
               quoted_model;
    if (kind == "codex")
        return cd +
               "exec codex exec --ephemeral --dangerously-bypass-approvals-and-sandbox --dangerously-bypass-hook-trust "
               "--skip-git-repo-check --color never --model " +
               quoted_model + " -";
    if (kind == "grok-cli") return cd + task_file_script(grok_invocation("grok", quoted_model));
    const auto prompt = task_file_prompt_word();
    return cd + task_file_script("if command -v tarsk >/dev/null 2>&1; then tarsk -z " + prompt +
                                 "; elif command -v hermes >/dev/null 2>&1; then hermes -z " + prompt +
                                 "; else exit 127; fi");
}

// Claude Code and Codex read the task on standard input; Grok CLI and Hermes are started
// by the same script as over ssh, with the program and the model as its "$0" and "$1".
TeamRuntimeCommand local_command(std::string_view kind, std::string program, const std::string& model) {
    TeamRuntimeCommand command;
    if (kind == "claude-code") {
        command.program = std::move(program);
        command.arguments = {"-p", "--output-format", "text", "--permission-mode", "bypassPermissions",
                             "--no-session-persistence", "--model", model};
    } else if (kind == "codex") {
        command.program = std::move(program);
        command.arguments = {"exec", "--ephemeral", "--dangerously-bypass-approvals-and-sandbox",
                             "--dangerously-bypass-hook-trust", "--skip-git-repo-check", "--color", "never",
                             "--model", model, "-"};
    } else {
        const auto invocation = kind == "grok-cli" ? grok_invocation("\"$0\"", "\"$1\"")
                                                   : "\"$0\" -z " + task_file_prompt_word();
        command.program = "/bin/sh";
        command.arguments = {"-c", task_file_script(invocation), std::move(program), model};
    }
    return command;
}

}  // namespace

std::vector<std::string> TeamRuntimeCommand::argv() const {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

Result<TeamRuntimeLaunch> build_team_runtime_command(const TeamTaskExecutionRequest& request, std::string_view prompt,
                                                     const std::optional<std::string>& program_path) {
    const auto& kind = request.runtime_kind;
    if (std::find(std::begin(kTeamAdapterRuntimeKinds), std::end(kTeamAdapterRuntimeKinds), kind) ==
        std::end(kTeamAdapterRuntimeKinds))
        return fail(std::string(kNoAdapter));
    const auto trimmed_model = trim_unicode_whitespace(request.model_id);
    if (trimmed_model.empty() || trimmed_model.size() > 160) return fail(std::string(kNoModel));

    TeamRuntimeLaunch launch;
    const bool remote = request.ssh_host && !trim_unicode_whitespace(*request.ssh_host).empty();
    if (remote) {
        const auto& host = *request.ssh_host;
        if (!is_ssh_target(host)) return fail(std::string(kBadSshTarget));
        const auto& folder = request.working_directory;
        const std::string folder_word = trim_unicode_whitespace(folder).empty() || folder == "$HOME"
                                            ? std::string("$HOME")
                                            : shell_single_quote(folder);
        launch.command.program = "ssh";
        launch.command.arguments = {host, "bash", "-lc",
                                    shell_single_quote(remote_command_line(kind, folder_word, request.model_id))};
    } else {
        auto program = program_path ? program_path : find_program(kind);
        if (!program)
            return fail(request.runtime_label + " is not on this computer's runtime PATH. Install or expose the CLI, run `" +
                        runtime_auth_status_command(kind) + "`, then try again.");
        launch.command = local_command(kind, std::move(*program), request.model_id);
        if (const auto folder = trim_unicode_whitespace(request.working_directory); !folder.empty()) {
            std::error_code error;
            if (!std::filesystem::is_directory(folder, error)) return fail(std::string(kNoWorkingDirectory));
            launch.command.working_directory = folder;
        }
    }
    // Never on a command line, which every user of either computer may read.
    launch.command.standard_input = std::string(prompt);
    auto flags = launch.command.arguments;
    // The script's own words; the program and the model after them are no flags.
    if (!remote && launch.command.program == "/bin/sh") flags.resize(2);
    launch.authority = build_dispatch_authority(kind, remote, flags);
    return launch;
}

TeamDispatchAuthority build_dispatch_authority(std::string runtime_kind, bool remote,
                                               const std::vector<std::string>& arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? " " : "") + arguments[i];
    const auto has = [&joined](std::string_view needle) { return joined.find(needle) != std::string::npos; };
    const bool bypass = (has("--permission-mode") && has("bypassPermissions")) ||
                        has("--dangerously-skip-permissions") || has("--dangerously-bypass-approvals-and-sandbox");
    return {std::move(runtime_kind), remote, bypass, bypass, has("--dangerously-bypass-hook-trust")};
}

std::string runtime_auth_status_command(std::string_view runtime_kind) {
    if (runtime_kind == "claude-code") return "claude auth status";
    if (runtime_kind == "codex") return "codex login status";
    if (runtime_kind == "grok-cli") return "grok models";
    return "hermes auth list";
}

std::string format_runtime_start_failure(std::string_view runtime_kind, std::string_view runtime_label,
                                         std::string_view system_error) {
    return std::string(runtime_label) + " could not start (" + std::string(system_error) + "). Verify the CLI with `" +
           runtime_auth_status_command(runtime_kind) + "` and try again.";
}

}  // namespace orvel
