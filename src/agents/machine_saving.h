#pragma once
// The write of save_machine: the input cleaned, the machine it updates found,
// the sudo password put in the OS credential store (never in the database),
// then the row and its receipt.
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_command_inputs.h"
#include "core/result.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

// "machine:<id>:sudo", the credential-store user of a machine's sudo password.
std::string machine_sudo_locator(const std::string& machine_id);

// The machine a save updates, in `machines` (listed by name): by id when one is
// given, else by SSH target, else by trimmed, lower-cased name.
const MachineRecord* find_machine_to_update(const std::vector<MachineRecord>& machines, const MachineInput& input,
                                            const std::optional<std::string>& ssh_target);

// Checks first (target, credential store), then the credential, the upsert and
// the "Save Machine" receipt. A machine moved to another target without a new
// password loses its saved password: it belonged to the old host.
Status save_machine_row(WorkspaceDatabase& db, const MachineInput& input, const std::string& now);

}  // namespace orvel
