/*
 * Turns the registered repair status into a JSON reply and into refusal text, and passes a restart
 * request to the shell.
 */
#include "commands/application/application_commands.h"

#include "platform/shell/command_shell.h"

namespace orvel {

// Decided by the message text alone, not by `required`, so a status counts as repair mode exactly
// when it carries that constant.
bool is_repair_mode(const WorkspaceRepairStatus& status) { return status.message == kWorkspaceRepairModeMessage; }

std::string repair_mode_refusal_text(const WorkspaceRepairStatus& status) {
    std::string text = status.message;
    // Later details are left out here; with no details the text is the message alone.
    if (!status.details.empty()) text += " " + status.details.front();
    return text;
}

Result<CommandValue> read_workspace_repair_status_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& status = parameters.state<WorkspaceRepairStatus>(0);
    nlohmann::ordered_json out;
    out["required"] = status.required;
    out["message"] = status.message;
    out["details"] = status.details;
    return CommandValue(std::move(out));
}

Result<CommandValue> restart_app_command(const CommandContext&, DecodedParameters& parameters) {
    TRY(parameters.shell(0).restart_application());
    return CommandValue::no_reply();
}

}  // namespace orvel
