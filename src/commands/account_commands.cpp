#include "commands/account_commands.h"

#include "account/workspace_bootstrap.h"
#include "commands/snapshot_value.h"

namespace orvel {

Result<CommandValue> bootstrap_workspace_command(const CommandContext&, DecodedParameters&) {
    return snapshot_value(bootstrap_workspace());
}

}  // namespace orvel
