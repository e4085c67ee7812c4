#pragma once
// Bodies of the commands whose work is the command layer's own.
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"

namespace orvel {

// The outcome of setup, registered as shared state when setup ends and never changed.
struct WorkspaceRepairStatus {
    std::string message;
    std::vector<std::string> details;
    bool required = false;
};

inline constexpr std::string_view kWorkspaceReadyMessage = "ORVEL OS workspace is ready.";
inline constexpr std::string_view kWorkspacePendingWorkMessage =
    "ORVEL OS started safely. Some preserved account or legacy repair work remains pending.";
inline constexpr std::string_view kWorkspaceRepairModeMessage =
    "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.";

bool is_repair_mode(const WorkspaceRepairStatus& status);
// What a call refused in repair mode answers: the status's message and the reason
// the start stopped, as the start printed them. The refusal's own text may name a
// table, a row or a state the page has no use for.
std::string repair_mode_refusal_text(const WorkspaceRepairStatus& status);

// Answers the registered status, members in the order `required`, `message`, `details`.
Result<CommandValue> read_workspace_repair_status_command(const CommandContext&, DecodedParameters& parameters);
// Asks the shell to restart; sends no reply, the calling page goes away with the process.
Result<CommandValue> restart_app_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
