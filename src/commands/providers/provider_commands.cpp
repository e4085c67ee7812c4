/*
 * Passes provider setup requests to the setup operations and encodes the outcome. Verification has
 * its own result type and unwraps its error here; the other operations hand their whole result,
 * failure included, to snapshot_value. Only saving reads an input, and only disconnecting needs
 * the shell.
 */
#include "commands/providers/provider_commands.h"

#include "commands/snapshot_value.h"
#include "platform/shell/command_shell.h"
#include "provider_setup/provider_disconnect.h"
#include "provider_setup/provider_login_recovery.h"
#include "provider_setup/provider_setup.h"
#include "provider_setup/provider_verification.h"

namespace orvel {

Result<CommandValue> save_provider_setup_command(const CommandContext& context, DecodedParameters& parameters) {
    // The input is decoded here, not by the dispatcher. A failure is reported under the key
    // "input" with the command's name, and nothing is saved.
    auto input = decode_provider_input(parameters.value(0));
    if (!input) return fail(invalid_args_text(context.command, "input", input.error()));
    return snapshot_value(save_provider_setup(*input));
}

Result<CommandValue> skip_provider_setup_command(const CommandContext&, DecodedParameters&) {
    return snapshot_value(skip_provider_setup());
}

Result<CommandValue> disconnect_provider_command(const CommandContext&, DecodedParameters& parameters) {
    // The sign-in window goes first, so no callback it captures lands on the setup
    // being removed; its close handling cancels a login still pending.
    parameters.shell(0).close_provider_sign_in_window();
    return snapshot_value(disconnect_provider());
}

Result<CommandValue> verify_quarn_provider_command(const CommandContext&, DecodedParameters&) {
    auto result = verify_quarn_provider();
    if (!result) return fail(result.error());
    return CommandValue(provider_verification_result_to_json(*result));
}

Result<CommandValue> refresh_provider_recovery_state_command(const CommandContext&, DecodedParameters&) {
    return snapshot_value(refresh_provider_recovery_state());
}

}  // namespace orvel
