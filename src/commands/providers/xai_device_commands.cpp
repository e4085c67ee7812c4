/*
 * Runs the xAI device authorisation flow for the commands. Starting and polling each build a
 * transport for that one call, so no transport state carries over between polls. Starting and
 * cancelling also pass a callback through which the flow can close the sign-in window.
 */
#include "commands/providers/xai_device_commands.h"

#include "commands/command_input_records.h"
#include "commands/snapshot_value.h"
#include "platform/shell/command_shell.h"
#include "provider_setup/xai_device_authorization.h"

namespace orvel {

namespace {

// The flow chooses through the flag whether the login stays pending when the window closes. The
// shell is captured by reference and must outlive the callback.
ProviderSignInWindowCloser sign_in_window_closer(CommandShell& shell) {
    return [&shell](bool keep_login_pending) { shell.close_provider_sign_in_window(keep_login_pending); };
}

}  // namespace

Result<CommandValue> start_xai_device_authorization_command(const CommandContext&, DecodedParameters& parameters) {
    HttpXaiAuthorizationTransport transport;
    auto result = TRY(start_xai_device_authorization(transport, sign_in_window_closer(parameters.shell(0))));
    return CommandValue(xai_device_authorization_start_result_to_json(result));
}

Result<CommandValue> poll_xai_device_authorization_command(const CommandContext&, DecodedParameters&) {
    HttpXaiAuthorizationTransport transport;
    auto result = TRY(poll_xai_device_authorization(transport));
    return CommandValue(xai_device_authorization_poll_result_to_json(result));
}

Result<CommandValue> cancel_xai_device_authorization_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& attempt = parameters.record<XaiDeviceAuthorizationCancelInput>(1).attempt_id;
    return snapshot_value(cancel_xai_device_authorization(attempt, sign_in_window_closer(parameters.shell(0))));
}

}  // namespace orvel
