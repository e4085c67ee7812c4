/*
 * Ends a sign-in whose window failed to open: it logs, drops the pending login, then returns the
 * user to the main window.
 */
#include "providers/provider_oauth_window_finish.h"

#include <cstdio>
#include <string>

#include "providers/provider_connection_utilities.h"

namespace orvel {

void finish_provider_oauth_window(CommandShell& app, std::string_view url,
                                  const std::function<void()>& cancel_pending_login) {
    std::string line = "ORVEL provider authorization window failed: " + url_origin_and_path(url) + "\n";
    std::fputs(line.c_str(), stderr);
    // An empty std::function throws when called, so a caller may pass none.
    if (cancel_pending_login) cancel_pending_login();
    show_and_focus_main_window(app);
    app.events().emit(platform::kProviderSignInCompletedEvent, "null");
}

void show_and_focus_main_window(CommandShell& app) { app.show_and_focus_main_window(); }

}  // namespace orvel
