#include "pellion/pellion_discovery.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/directory_walk.h"
#include "core/text.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "platform/process.h"
#include "platform/platform_words.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> home_folder() {
    if (auto home = environment_text("HOME"); home && !home->empty()) return fs::path(*home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return fs::path(entry->pw_dir);
    return std::nullopt;
}

// Metadata read through links; any error counts as "not a file".
bool is_regular_file_at(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    return !error && fs::is_regular_file(status);
}

// A file this user may not run is passed over too: it would only fail at the start,
// and a later place may hold one that runs.
bool is_accepted_candidate(const fs::path& path) { return is_regular_file_at(path) && ::access(path.c_str(), X_OK) == 0; }

// npm's global prefix: the configured one, else the default beside a system node.
std::optional<fs::path> npm_global_prefix(const std::optional<fs::path>& home) {
    for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"})
        if (auto value = environment_text(name); value && !value->empty()) return fs::path(*value);
    if (home) {
        std::ifstream npmrc(*home / ".npmrc");
        std::string line;
        while (std::getline(npmrc, line)) {
            std::string_view text = trim_unicode_whitespace(line);
            if (!text.starts_with("prefix")) continue;
            text.remove_prefix(6);
            text = trim_unicode_whitespace(text);
            if (!text.starts_with("=")) continue;
            text.remove_prefix(1);
            text = trim_unicode_whitespace(text);
            if (text.empty()) continue;
            if (text.starts_with("~/")) return *home / fs::path(std::string(text.substr(2)));
            return fs::path(std::string(text));
        }
    }
    return fs::path("/usr/local");
}

// One search per runtime, read alike by the survey, the Pellion host and a Teams dispatch,
// so whether and where a runtime is installed has one answer. Both documented variables
// name the program: the Pellion host's, then the one Teams shares with it.
struct SearchPlan {
    std::vector<const char*> override_variables;
    std::vector<fs::path> fixed;
    std::vector<std::string> names;
};

SearchPlan plan_for(PellionRuntimeKind kind, const std::optional<fs::path>& home) {
    SearchPlan plan;
    auto under_home = [&](std::initializer_list<const char*> parts) {
        if (!home) return;
        fs::path path = *home;
        for (const char* part : parts) path /= part;
        plan.fixed.push_back(path);
    };
    switch (kind) {
        case PellionRuntimeKind::claude_code:
            plan.override_variables = {"ORVEL_PELLION_CLAUDE_BIN", "ORVEL_CLAUDE_BIN"};
            under_home({".local", "bin", "claude.exe"});
            under_home({".local", "bin", "claude"});
            plan.names = {"claude.exe", "claude.cmd", "claude"};
            break;
        case PellionRuntimeKind::codex:
            plan.override_variables = {"ORVEL_PELLION_CODEX_BIN", "ORVEL_CODEX_BIN"};
            if (auto nvm_bin = environment_text("NVM_BIN"); nvm_bin && !nvm_bin->empty())
                plan.fixed.push_back(fs::path(*nvm_bin) / "codex");
            under_home({".local", "bin", "codex.exe"});
            under_home({".local", "bin", "codex"});
            plan.names = {"codex.exe", "codex.cmd", "codex"};
            break;
        case PellionRuntimeKind::grok_cli:
            plan.override_variables = {"ORVEL_PELLION_GROK_BIN", "ORVEL_GROK_BIN"};
            under_home({".grok", "bin", "grok.exe"});
            under_home({".grok", "bin", "grok"});
            plan.names = {"grok.exe", "grok.cmd", "grok"};
            break;
        case PellionRuntimeKind::hermes:
            plan.override_variables = {"ORVEL_PELLION_HERMES_BIN", "ORVEL_HERMES_BIN"};
            under_home({".local", "bin", "mason"});
            under_home({".local", "bin", "tarsk"});
            under_home({".local", "bin", "hermes"});
            under_home({".hermes", "hermes-agent", "venv", "bin", "hermes"});
            plan.names = {"tarsk.exe", "tarsk.cmd", "hermes.exe", "hermes.cmd", "hermes"};
            break;
    }
    return plan;
}

std::optional<fs::path> locate(PellionRuntimeKind kind) {
    auto home = home_folder();
    SearchPlan plan = plan_for(kind, home);
    for (const char* variable : plan.override_variables)
        if (auto value = environment_text(variable); value && !value->empty())
            if (is_accepted_candidate(*value)) return fs::path(*value);
    for (const auto& candidate : plan.fixed)
        if (is_accepted_candidate(candidate)) return candidate;
    if (auto path = environment_text("PATH")) {
        std::string_view folders = *path;
        while (true) {
            auto colon = folders.find(':');
            std::string_view folder = folders.substr(0, colon);
            // An empty element would mean the current folder, which nobody chose for a runtime.
            if (!folder.empty())
                for (const auto& name : plan.names) {
                    fs::path candidate = fs::path(std::string(folder)) / name;
                    if (is_accepted_candidate(candidate)) return candidate;
                }
            if (colon == std::string_view::npos) break;
            folders.remove_prefix(colon + 1);
        }
    }
    // Where user-level and npm-global installs land even when PATH misses them.
    std::vector<fs::path> late;
    if (home) late.push_back(*home / ".local" / "bin");
    if (auto prefix = npm_global_prefix(home)) late.push_back(*prefix / "bin");
    for (const auto& folder : late)
        for (const auto& name : plan.names)
            if (is_accepted_candidate(folder / name)) return folder / name;
    return std::nullopt;
}

bool has_cmd_extension(const fs::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string extension = name.substr(dot + 1);
    return extension.size() == 3 && lower_ascii(extension) == "cmd";
}

}  // namespace

std::optional<fs::path> locate_pellion_runtime_binary(PellionRuntimeKind kind) {
    if (kind == PellionRuntimeKind::grok_cli) return locate_pellion_grok_hermes_binary(kind);
    return locate(kind);
}

std::optional<fs::path> locate_pellion_grok_hermes_binary(PellionRuntimeKind kind) { return locate(kind); }

PellionCliCommand new_pellion_cli_command(const fs::path& path) {
    PellionCliCommand command;
    if (!has_cmd_extension(path)) {
        command.program = path;
        return command;
    }
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path node = folder / "node.exe";
    fs::path script = folder / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    if (is_accepted_candidate(node) && is_regular_file_at(script)) {
        command.program = node;
        command.arguments = {script.string()};
        return command;
    }
    // The Linux form of "cmd.exe /d /s /c <wrapper>": what callers append after the
    // wrapper must reach it as its own arguments.
    command.program = "/bin/sh";
    command.arguments = {"-c", "exec \"$0\" \"$@\"", path.string()};
    return command;
}

Result<std::shared_ptr<const PellionTaskFile>> PellionTaskFile::write(std::string_view task) {
    auto folder = TRY(platform::TemporaryPrivateFolder::create("orvel-task-"));
    auto path = folder.path() / "task.md";
    TRY(platform::write_new_private_file(path, task));
    return std::shared_ptr<const PellionTaskFile>(new PellionTaskFile(std::move(folder), std::move(path)));
}

std::string PellionTaskFile::prompt_for(std::string_view path) {
    return "Your task is written in the file " + std::string(path) +
           ". Read all of that file first, then carry out the task it gives, exactly as written there.";
}

bool pellion_runtime_reads_task_on_stdin(PellionRuntimeKind kind) {
    return kind == PellionRuntimeKind::claude_code || kind == PellionRuntimeKind::codex;
}

Result<PellionCliCommand> build_pellion_file_task_command(const fs::path& executable, PellionRuntimeKind kind,
                                                          std::string_view model_id, std::string_view task) {
    if (pellion_runtime_reads_task_on_stdin(kind))
        return fail(std::string(pellion_runtime_kind_id(kind)) + " reads its task on standard input.");
    PellionCliCommand command;
    command.program = executable;
    command.task_file = TRY(PellionTaskFile::write(task));
    const auto prompt = command.task_file->prompt();
    if (kind == PellionRuntimeKind::grok_cli)
        command.arguments = build_grok_cli_args(model_id, prompt);
    else
        command.arguments = {"-z", prompt};
    return command;
}

std::vector<std::string> build_grok_cli_args(std::string_view model_id, std::string_view prompt) {
    std::string model = model_id == "grok-4.5" ? "grok-4.5" : "grok-4.6";
    std::vector<std::string> arguments = {"-p", std::string(prompt), "--output-format", "plain", "--permission-mode",
                                          "bypassPermissions", "--no-subagents", "--model", model};
    if (model == "grok-4.6") {
        arguments.push_back("--max-turns");
        arguments.push_back("240");
    }
    return arguments;
}

PellionCliCommand build_pellion_runtime_exec_args(const fs::path& executable, PellionRuntimeKind kind,
                                                  std::string_view model_id,
                                                  const std::optional<std::string>& native_session_id,
                                                  const fs::path& working_directory, std::string_view session_id,
                                                  std::string_view job_dir) {
    PellionCliCommand command;
    std::vector<std::string> arguments;
    switch (kind) {
        case PellionRuntimeKind::claude_code:
            command.program = executable;
            arguments = {"-p",        "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                         "--dangerously-skip-permissions", "--model", pellion_claude_model_alias(model_id)};
            if (native_session_id) {
                arguments.push_back("--resume");
                arguments.push_back(*native_session_id);
            } else {
                arguments.push_back("--no-session-persistence");
            }
            break;
        case PellionRuntimeKind::codex:
            command = new_pellion_cli_command(executable);
            arguments = {"exec"};
            if (native_session_id) arguments.push_back("resume");
            arguments.push_back("--json");
            if (!native_session_id) arguments.push_back("--ephemeral");
            for (const char* flag : {"--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust",
                                     "--skip-git-repo-check", "-m"})
                arguments.push_back(flag);
            arguments.push_back(pellion_claude_model_alias(model_id));
            if (native_session_id) arguments.push_back(*native_session_id);
            arguments.push_back("-");
            break;
        case PellionRuntimeKind::grok_cli:
            command.program = executable;
            arguments = build_grok_cli_args(model_id, "");
            break;
        case PellionRuntimeKind::hermes:
            command.program = executable;
            arguments = {"-z", ""};
            break;
    }
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    command.working_directory = working_directory;
    command.environment = {{"ORVEL_SESSION_ID", std::string(session_id)}, {"ORVEL_JOB_DIR", std::string(job_dir)}};
    return command;
}

Result<PellionCliCommand> build_pellion_runtime_command(PellionRuntimeKind kind, std::string_view model_id,
                                                        const fs::path& working_directory,
                                                        std::string_view session_id, std::string_view job_dir) {
    auto executable = locate_pellion_runtime_binary(kind);
    if (!executable) return fail(std::string(pellion_runtime_kind_id(kind)) + " CLI is not installed or not on PATH.");
    return build_pellion_runtime_exec_args(*executable, kind, model_id, std::nullopt, working_directory, session_id,
                                           job_dir);
}

namespace {

std::mutex grok_model_ids_mutex;
std::vector<std::string> grok_model_ids;

std::string not_discoverable_message(PellionRuntimeKind kind) {
    return platform::on_this_platform(std::string(pellion_runtime_kind_label(kind)) +
                                      " is not installed or is not discoverable on this PC.");
}

std::string installed_message(PellionRuntimeKind kind, bool signed_in, std::optional<std::uint64_t> profiles = {}) {
    std::string text = std::string(pellion_runtime_kind_label(kind)) + " is installed";
    if (profiles && *profiles != 0)
        text += " with " + std::to_string(*profiles) + (*profiles == 1 ? " profile" : " profiles");
    return text + (signed_in ? ", signed in, and ready for P.E.L.L.I.O.N." : " but needs an interactive sign-in.");
}

// Folders in ~/.hermes/profiles (links not counted) plus the default profile.
std::optional<std::uint64_t> hermes_profile_count() {
    auto home = home_folder();
    if (!home) return std::nullopt;
    std::uint64_t count = 1;
    const auto error = walk_directory(*home / ".hermes" / "profiles", [&](const fs::directory_entry& entry) {
        std::error_code type_error;
        if (entry.is_directory(type_error) && !entry.is_symlink(type_error)) ++count;
        return WalkStep::next;
    });
    if (error) return std::nullopt;
    return count;
}

// A probe that hangs is killed at once at the bound: its answer no longer matters.
Result<platform::ProcessResult> run_status_command(const fs::path& executable, std::vector<std::string> arguments,
                                                   std::chrono::milliseconds bound) {
    platform::ProcessSpec spec;
    spec.argv = {executable.string()};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.timeout = bound;
    spec.kill_grace = std::chrono::milliseconds(0);
    return platform::run_process(spec);
}

// A slow answer is no sign-out: the user is not sent to sign in again for it.
PellionRuntimeReadiness not_answered_in_time(PellionRuntimeKind kind) {
    PellionRuntimeReadiness readiness;
    readiness.installed = true;
    readiness.answered = false;
    readiness.message = std::string(pellion_runtime_kind_label(kind)) + " did not answer `" +
                        std::string(pellion_runtime_verify_command(kind)) + "` in time.";
    return readiness;
}

}  // namespace

PellionGrokModelsAnswer read_pellion_grok_models_answer(std::string_view output) {
    std::string text = lower_ascii(output);
    auto has = [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
    PellionGrokModelsAnswer answer;
    for (const char* id : {"grok-4.6", "grok-4.5"})
        if (has(id)) answer.model_ids.emplace_back(id);
    bool model_list = has("available models") || has("default model");
    bool logged_in = has("you are logged in") || has("logged in with");
    answer.signed_in = logged_in || !answer.model_ids.empty() || (model_list && !has("you are not authenticated"));
    return answer;
}

bool read_pellion_hermes_auth_answer(std::string_view output) {
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with('#')) continue;
        std::string lowered = lower_ascii(line);
        bool failing = false;
        for (const char* word : {"auth failed", "re-auth", "exhausted", "invalid", "expired"})
            failing = failing || lowered.find(word) != std::string::npos;
        if (!failing) return true;
    }
    return false;
}

void store_cached_grok_model_ids(std::vector<std::string> model_ids) {
    std::lock_guard lock(grok_model_ids_mutex);
    grok_model_ids = std::move(model_ids);
}

std::vector<std::string> cached_grok_model_ids() {
    std::lock_guard lock(grok_model_ids_mutex);
    return grok_model_ids;
}

PellionRuntimeReadiness probe_pellion_cli_runtime(PellionRuntimeKind kind, std::chrono::milliseconds bound) {
    if (kind != PellionRuntimeKind::grok_cli && kind != PellionRuntimeKind::hermes)
        return probe_pellion_runtime_readiness(kind);
    PellionRuntimeReadiness readiness;
    std::optional<std::uint64_t> profiles;
    if (kind == PellionRuntimeKind::hermes) profiles = hermes_profile_count();
    auto executable = locate_pellion_grok_hermes_binary(kind);
    if (!executable) {
        readiness.message = not_discoverable_message(kind);
        return readiness;
    }
    readiness.installed = true;
    if (kind == PellionRuntimeKind::grok_cli) {
        auto result = run_status_command(*executable, {"models"}, bound);
        // Not known either way: the model ids last read stay.
        if (result && result->timed_out) return not_answered_in_time(kind);
        std::string output;
        if (result && (result->exit_code || result->term_signal))
            output = lossy_utf8(result->standard_output) + "\n" + lossy_utf8(result->standard_error);
        auto answer = read_pellion_grok_models_answer(output);
        readiness.signed_in = answer.signed_in;
        store_cached_grok_model_ids(answer.signed_in ? std::move(answer.model_ids) : std::vector<std::string>{});
    } else {
        auto result = run_status_command(*executable, {"auth", "list"}, bound);
        if (result && result->timed_out) return not_answered_in_time(kind);
        readiness.signed_in = result && result->exit_code == 0 && read_pellion_hermes_auth_answer(result->standard_output);
    }
    readiness.message = installed_message(kind, readiness.signed_in, profiles);
    return readiness;
}

PellionRuntimeReadiness probe_pellion_runtime_readiness(PellionRuntimeKind kind, std::chrono::milliseconds bound) {
    if (kind == PellionRuntimeKind::grok_cli || kind == PellionRuntimeKind::hermes)
        return probe_pellion_cli_runtime(kind, bound);
    PellionRuntimeReadiness readiness;
    auto executable = locate_pellion_runtime_binary(kind);
    if (!executable) {
        readiness.message = not_discoverable_message(kind);
        return readiness;
    }
    readiness.installed = true;
    PellionCliCommand command = kind == PellionRuntimeKind::codex ? new_pellion_cli_command(*executable)
                                                                   : PellionCliCommand{.program = *executable};
    if (kind == PellionRuntimeKind::codex) {
        command.arguments.push_back("login");
        command.arguments.push_back("status");
    } else {
        command.arguments.push_back("auth");
        command.arguments.push_back("status");
    }
    platform::ProcessSpec spec;
    spec.argv = {command.program.string()};
    spec.argv.insert(spec.argv.end(), command.arguments.begin(), command.arguments.end());
    spec.timeout = bound;
    // A status command that overruns is ended hard: its answer no longer matters.
    spec.kill_grace = std::chrono::milliseconds(100);
    spec.on_stdout = [](std::string_view) {};
    spec.on_stderr = [](std::string_view) {};
    auto result = platform::run_process(spec);
    if (result && result->timed_out) return not_answered_in_time(kind);
    readiness.signed_in = result && result->succeeded();
    readiness.message = installed_message(kind, readiness.signed_in);
    return readiness;
}

}  // namespace orvel
