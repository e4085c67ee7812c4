/*
 * Hands paths and addresses to the desktop's opener and window colours to the companion's app
 * handle, passing any error on to the caller.
 */
#include "commands/background/desktop_commands.h"

#include "background/companion_notifications.h"
#include "background/shell_actions.h"
#include "background/window_chrome.h"

namespace orvel {

Result<CommandValue> open_local_path_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(TRY(open_local_path(desktop_opener(), parameters.value(0).get<std::string>())));
}

Result<CommandValue> reveal_local_path_command(const CommandContext&, DecodedParameters& parameters) {
    return CommandValue(TRY(reveal_local_path(desktop_opener(), parameters.value(0).get<std::string>())));
}

Result<CommandValue> open_external_url_command(const CommandContext&, DecodedParameters& parameters) {
    // Index 0 is the app parameter, so the address is at 1. Success carries no value, unlike the
    // two path commands, which return what the opener call answered.
    TRY(open_external_url(desktop_opener(), parameters.value(1).get<std::string>()));
    return CommandValue();
}

Result<CommandValue> apply_window_chrome_command(const CommandContext&, DecodedParameters& parameters) {
    // The windows are reached through the handle the companion's setup keeps.
    auto windows = companion_app_handle();
    // Without a handle there is no window to colour, so the call fails before the colours are
    // read.
    if (!windows) return fail("main window is not available");
    TRY(apply_window_chrome(*windows, parameters.value(1).get<std::string>(), parameters.value(2).get<std::string>()));
    return CommandValue();
}

}  // namespace orvel
