#pragma once
// Turning the callback of a pending provider OAuth login into a stored,
// account-bound connection, or recording why that failed. The completion can be
// retried: a token stored before a later step failed is reused, so the
// single-use authorization code is never spent twice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_state.h"
#include "snapshot/workspace_snapshot.h"
#include "workspace/receipts.h"

namespace orvel {

enum class ProviderOAuthFailureKind { callback_error = 0, exchange_error = 1, credential_error = 2, bookkeeping_error = 3 };

struct ProviderOAuthFailure {
    ProviderOAuthFailureKind kind = ProviderOAuthFailureKind::callback_error;
    std::string message;
};

// "callback_error", "exchange_error", "credential_error", "bookkeeping_error".
std::string_view provider_oauth_failure_phase(ProviderOAuthFailureKind kind);

struct ProviderOAuthCompletion {
    WorkspaceSnapshot snapshot;
    std::optional<std::string> warning;
};

using ProviderOAuthCompletionResult = std::expected<ProviderOAuthCompletion, ProviderOAuthFailure>;

// The pending login the state points to, intact, owned by the state's owner and
// not expired at now_epoch_ms.
Result<ProviderOAuthPendingSecret> recover_pending_provider_oauth(const std::filesystem::path& root,
                                                                  const ProviderState& state,
                                                                  std::uint64_t now_epoch_ms);

// Seals the payload under the token reference and proves it reads back the same;
// a payload that does not is deleted again.
Status save_provider_oauth_token(const std::filesystem::path& root, std::string_view token_credential_ref,
                                 const nlohmann::json& payload);

// The state connected through the stored token: usable at once, with no login
// left pending and no error.
ProviderState oauth_connected_provider_state(ProviderState state, std::string token_credential_ref);

// Under the transition lock: the connected state and its receipt in one
// transaction, only when authority and revision are unchanged.
std::expected<ProviderState, ProviderOAuthFailure> commit_provider_oauth_completion(
    const std::filesystem::path& root, const AccountBoundProviderState& expected, ProviderState next,
    const Receipt& receipt);

// Writes the failed outcome: the previous connection kept when the login
// replaced one, else "oauth_error"; then removes the login's leftovers.
Result<WorkspaceSnapshot> record_provider_oauth_failure(const std::filesystem::path& root,
                                                        const AccountBoundProviderState& bound,
                                                        const ProviderOAuthPendingSecret& pending,
                                                        const ProviderOAuthFailure& failure);

// Captured-callback completion (the poll): on failure the outcome has already
// been recorded in the provider state.
ProviderOAuthCompletionResult complete_pending_provider_oauth(const std::filesystem::path& root,
                                                              const AccountBoundProviderState& bound,
                                                              const ProviderOAuthPendingSecret& pending,
                                                              std::string_view callback_url);

// The pasted callback (IPC complete_provider_oauth): every check before the
// token exchange leaves the pending login untouched; the warning is dropped.
Result<WorkspaceSnapshot> complete_provider_oauth(std::string_view code_or_callback);

// The warning of a completion whose snapshot files could not be rewritten.
std::optional<std::string> describe_snapshot_refresh_warning(const std::optional<std::string>& error);

}  // namespace orvel
