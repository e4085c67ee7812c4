#pragma once
// The closing steps of the provider sign-in window flow, and the return to the
// main window that the flow's ends share.
#include <functional>
#include <string_view>

#include "platform/shell/command_shell.h"

namespace orvel {

// The sign-in window could not be opened after the opening had started: writes
// "ORVEL provider authorization window failed: " and the URL's origin and path (never
// its query) to standard error, cancels the pending login (`cancel_pending_login`,
// outcome dropped), shows and focuses the main window and emits
// "provider://oauth-completed" with a null payload.
void finish_provider_oauth_window(CommandShell& app, std::string_view url,
                                  const std::function<void()>& cancel_pending_login);

// Shows and focuses the window "main"; a missing window and failures are ignored.
void show_and_focus_main_window(CommandShell& app);

}  // namespace orvel
