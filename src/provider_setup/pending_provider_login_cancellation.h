#pragma once
// Ends a pending provider OAuth login without completing it: the previous
// connection comes back (or the unconfigured state), a receipt is recorded and the
// login's secrets and claim are removed.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "providers/oauth_records/pending_provider_oauth_secret.h"
#include "providers/provider_state.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

inline constexpr std::string_view kPendingOAuthOwnershipChangedBeforeCancellation =
    "Pending OAuth transaction ownership changed before cancellation.";

// Acts on the signed-in account's provider state. Nothing pending: the snapshot,
// unchanged and without a receipt. A failure to remove the secrets after the
// commit is returned although the cancellation stays committed.
Result<WorkspaceSnapshot> cancel_pending_provider_oauth();

// The state to commit when a pending login ends without completing: the replaced
// connection restored when the login names one, else the owner's unconfigured state
// with the next revision.
Result<ProviderState> provider_state_after_login_abort(const ProviderState& state,
                                                       const ProviderOAuthPendingSecret& pending,
                                                       std::int64_t owner_account_id);

// The API-key setup as it was before a login replaced it.
ProviderState api_key_setup_of(const ReplacedApiKeySetup& replaced, std::int64_t owner_account_id,
                               std::int64_t state_revision);

// The setup a pending login keeps until it connects (an API key, or a connected
// login); none when the state is no pending login, or its login replaces none.
std::optional<ProviderState> setup_kept_by(const std::filesystem::path& root, const ProviderState& state);

// True when an aborted login gives back a connection it was replacing.
bool login_replaces_a_setup(const ProviderOAuthPendingSecret& pending);

}  // namespace orvel
