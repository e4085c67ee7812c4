/*
 * Passes the background companion's shared state, and for updates the decoded settings, to the
 * companion's own functions and returns their answer or error.
 */
#include "commands/background/background_commands.h"

#include "background/background_companion.h"

namespace orvel {

Result<CommandValue> read_background_companion_status_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<BackgroundCompanionState>(1);
    return CommandValue(TRY(read_background_companion_status(state)));
}

Result<CommandValue> update_background_companion_settings_command(const CommandContext&,
                                                                  DecodedParameters& parameters) {
    auto& state = parameters.state<BackgroundCompanionState>(1);
    // Borrowed from the decoded parameters, not copied, so the reference is good only while they
    // live, which covers this direct call.
    const auto& input = parameters.record<UpdateBackgroundCompanionSettingsInput>(2);
    return CommandValue(TRY(update_background_companion_settings(state, input)));
}

}  // namespace orvel
