#pragma once
// Saving and skipping the signed-in account's provider setup.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "providers/provider_input.h"
#include "snapshot/workspace_snapshot.h"

namespace orvel {

// A JSON object (other keys ignored) or an array of the ten values in order.
Result<ProviderInput> decode_provider_input(const nlohmann::json& value);

// API key: the trimmed key goes to the OS credential store under a fresh
// account-scoped reference; the state becomes "stored_unverified". The replaced
// setup's secret is removed after the commit.
// OAuth: a login with PKCE starts; its pending transaction is stored sealed and
// the state becomes "oauth_pending" with the authorization URL (an earlier
// pending login is discarded; a connected token stays until the new login
// completes). Answers the refreshed snapshot.
Result<WorkspaceSnapshot> save_provider_setup(const ProviderInput& input);

// "skipped", keeping the account binding; refused while an OAuth login is pending.
Result<WorkspaceSnapshot> skip_provider_setup();

}  // namespace orvel
