#pragma once
// Finding the coding CLIs on this computer and the command lines they are started with.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_event_parser.h"
#include "platform/private_folder.h"

namespace orvel {

// A command line is read by every user of the computer (/proc/<pid>/cmdline), so a
// task never goes on one. Claude Code and Codex read theirs on standard input; Grok
// CLI and Hermes are started with a sentence naming this file, which holds the task,
// only this user can read (0600 in a 0700 folder), and goes with the last holder.
class PellionTaskFile {
public:
    static Result<std::shared_ptr<const PellionTaskFile>> write(std::string_view task);

    const std::filesystem::path& path() const { return path_; }
    // The words the CLI is started with instead of its task.
    std::string prompt() const { return prompt_for(path_.string()); }
    // Also said by a remote shell, which names its own file.
    static std::string prompt_for(std::string_view path);

private:
    PellionTaskFile(platform::TemporaryPrivateFolder folder, std::filesystem::path path)
        : folder_(std::move(folder)), path_(std::move(path)) {}
    platform::TemporaryPrivateFolder folder_;
    std::filesystem::path path_;
};

// Claude Code and Codex: the task is written to standard input, which is then closed.
bool pellion_runtime_reads_task_on_stdin(PellionRuntimeKind kind);

// A program with its leading arguments; callers append their own.
struct PellionCliCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    std::vector<std::pair<std::string, std::string>> environment;
    // The task file its arguments name, kept as long as the command is.
    std::shared_ptr<const PellionTaskFile> task_file;
    bool operator==(const PellionCliCommand&) const = default;
};

// The one lookup of a runtime on this computer, for the survey, the Pellion host and Teams
// alike: the ORVEL_PELLION_*_BIN variable, then the ORVEL_*_BIN one, the fixed places,
// PATH, ~/.local/bin and the npm global prefix's bin folder. Only regular files this user
// may run count; nothing says why none was found.
std::optional<std::filesystem::path> locate_pellion_runtime_binary(PellionRuntimeKind kind);
std::optional<std::filesystem::path> locate_pellion_grok_hermes_binary(PellionRuntimeKind kind);

// A Windows-style "codex.cmd" shim starts node with the package script beside it, or
// goes through the shell; anything else starts itself.
PellionCliCommand new_pellion_cli_command(const std::filesystem::path& path);

// `prompt`: the words the run starts with, the sentence naming a task file for a task.
std::vector<std::string> build_grok_cli_args(std::string_view model_id, std::string_view prompt);

// A Grok CLI or Hermes run of `task` started with `executable`: the task in its file, the
// arguments naming it; no working folder or environment.
Result<PellionCliCommand> build_pellion_file_task_command(const std::filesystem::path& executable,
                                                          PellionRuntimeKind kind, std::string_view model_id,
                                                          std::string_view task);

// Claude Code, Codex and Hermes runs; the instruction goes to standard input (Hermes:
// "-z" with no words of its own).
PellionCliCommand build_pellion_runtime_exec_args(const std::filesystem::path& executable, PellionRuntimeKind kind,
                                                  std::string_view model_id,
                                                  const std::optional<std::string>& native_session_id,
                                                  const std::filesystem::path& working_directory,
                                                  std::string_view session_id, std::string_view job_dir);
// A fresh Claude Code or Codex run: "{id} CLI is not installed or not on PATH." when missing.
Result<PellionCliCommand> build_pellion_runtime_command(PellionRuntimeKind kind, std::string_view model_id,
                                                        const std::filesystem::path& working_directory,
                                                        std::string_view session_id, std::string_view job_dir);

struct PellionRuntimeReadiness {
    std::string message;
    bool installed = false;
    bool signed_in = false;
    // False when the status command was given up at its bound: whether it is signed in is not known.
    bool answered = true;
};
// A CLI's status command is given this long: a Node or Python program that a busy computer
// may take several seconds to start, and still a bound that cuts a hung one off.
inline constexpr std::chrono::milliseconds kPellionStatusCommandBound = std::chrono::seconds(10);

// Claude Code and Codex: runs the CLI's own status command within the bound. Grok CLI and
// Hermes are handed to probe_pellion_cli_runtime with the same bound.
PellionRuntimeReadiness probe_pellion_runtime_readiness(PellionRuntimeKind kind,
                                                        std::chrono::milliseconds bound = kPellionStatusCommandBound);

// Grok CLI ("grok models": its phrases and model ids) and Hermes ("hermes auth list":
// its "#" credential lines; the profile count goes into the message), each within the
// bound. Claude Code and Codex go to probe_pellion_runtime_readiness.
PellionRuntimeReadiness probe_pellion_cli_runtime(PellionRuntimeKind kind,
                                                  std::chrono::milliseconds bound = kPellionStatusCommandBound);
// What "grok models" printed, lowered: signed in, and the catalog ids it names.
struct PellionGrokModelsAnswer {
    bool signed_in = false;
    std::vector<std::string> model_ids;
};
PellionGrokModelsAnswer read_pellion_grok_models_answer(std::string_view output);
// Whether "hermes auth list" names one credential line ("#...") that is not failing.
bool read_pellion_hermes_auth_answer(std::string_view output);
// The Grok models the last signed-in probe saw (replaced whole by each probe).
void store_cached_grok_model_ids(std::vector<std::string> model_ids);
std::vector<std::string> cached_grok_model_ids();

}  // namespace orvel
