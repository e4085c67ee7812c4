#include "commands/providers/provider_oauth_cancel_command.h"

#include "commands/snapshot_value.h"
#include "platform/shell/command_shell.h"
#include "provider_setup/pending_provider_login_cancellation.h"

namespace orvel {

Result<CommandValue> cancel_provider_oauth_command(const CommandContext&, DecodedParameters& parameters) {
    auto cancelled = cancel_pending_provider_oauth();
    // The user asked to stop: the window goes whatever the outcome. Its close
    // handling finds nothing pending any more after a successful cancellation.
    parameters.shell(0).close_provider_sign_in_window();
    return snapshot_value(std::move(cancelled));
}

}  // namespace orvel
