#pragma once
// Bodies of the commands whose work is the command layer's own.
#include <string>
#include <vector>

#include "commands/command_table.h"

namespace orvel {

// The outcome of setup, registered as shared state when setup ends and never changed.
struct WorkspaceRepairStatus {
    std::string message;
    std::vector<std::string> details;
    bool required = false;
};

// Answers the registered status, members in the order `required`, `message`, `details`.
Result<CommandValue> read_workspace_repair_status_command(const CommandContext&, DecodedParameters& parameters);
// Asks the shell to restart; sends no reply, the calling page goes away with the process.
Result<CommandValue> restart_app_command(const CommandContext&, DecodedParameters& parameters);

}  // namespace orvel
