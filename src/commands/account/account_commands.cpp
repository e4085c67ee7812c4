#include "commands/account/account_commands.h"

#include "commands/snapshot_value.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "quarn/quarn_command_state.h"
#include "session/reconnect.h"
#include "session/sign_out.h"
#include "session/workspace_bootstrap.h"

namespace orvel {

Parameters account_change_states() {
    return {state<MemoryCommandState>("memoryState", "MemoryCommandState"),
            state<QuarnCommandState>("quarnState", "QuarnCommandState"),
            state<PellionRuntime>("pellionState", "PellionRuntime")};
}

Result<CommandValue> bootstrap_workspace_command(const CommandContext&, DecodedParameters&) {
    return snapshot_value(bootstrap_workspace());
}

Result<CommandValue> sign_out_account_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(sign_out_account(parameters.state<MemoryCommandState>(0),
                                           parameters.state<QuarnCommandState>(1),
                                           parameters.state<PellionRuntime>(2)));
}

Result<CommandValue> reconnect_account_command(const CommandContext&, DecodedParameters& parameters) {
    return snapshot_value(reconnect_account(parameters.state<MemoryCommandState>(0),
                                            parameters.state<QuarnCommandState>(1),
                                            parameters.state<PellionRuntime>(2)));
}

}  // namespace orvel
