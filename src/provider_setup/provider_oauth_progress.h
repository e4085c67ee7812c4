#pragma once
// Where a provider OAuth login stands, as the sign-in commands answer it: the
// window command, the callback poll that completes a captured callback, and the
// progress derived from the stored provider state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/shell/command_shell.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_state.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

struct ProviderOAuthProgress {
    WorkspaceSnapshot state;
    std::string phase;
    std::string message;
    bool retryable = false;
};

// {"state", "phase", "message", "retryable"} in that order.
nlohmann::ordered_json provider_oauth_progress_to_json(const ProviderOAuthProgress& progress);

std::string default_provider_oauth_connected_message();
std::string default_provider_oauth_disconnected_message();

// The snapshot every answer carries, read only while the state is still the
// expected one, with the login's expiry and an optional error shown on it.
Result<WorkspaceSnapshot> build_provider_oauth_progress_snapshot(const std::filesystem::path& root,
                                                                 const AccountBoundProviderState& expected,
                                                                 std::optional<std::int64_t> expiry,
                                                                 const std::optional<std::string>& error);

// The state is unchanged; otherwise the login's in-memory part is discarded and
// the check's error returned.
Status check_pending_provider_oauth_unchanged(const std::filesystem::path& root,
                                              const AccountBoundProviderState& expected,
                                              const ProviderOAuthPendingSecret& pending);

// The progress of the signed-in account's stored state.
Result<ProviderOAuthProgress> read_provider_oauth_progress(const std::filesystem::path& root);

// IPC poll_provider_oauth_callback: completes a captured callback (one completer
// per login), or reports where the login stands.
Result<ProviderOAuthProgress> poll_provider_oauth_callback();

// IPC open_provider_oauth_authorization: opens the app-owned sign-in window for
// the pending login; a window that cannot open answers "browser_error".
Result<ProviderOAuthProgress> open_provider_oauth_authorization(CommandShell& app);

}  // namespace orvel
