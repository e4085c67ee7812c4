#pragma once
// Which stored credential the built-in agent or a native lane calls a provider with:
// the owner's best active, verified, local vault entry of a core-route provider, or,
// for an owner whose vault holds no core-route entry but tombstones and keys never checked, the
// older provider state.
// Only the locator is answered, never the secret.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ResolvedProviderCredential {
    std::string provider_label;
    std::string credential_kind;  // api_key or oauth: the caller derives the service from it
    std::string secret_ref;
    std::string status;  // "verified" or "legacy_verified"
    bool legacy = false;

    bool operator==(const ResolvedProviderCredential&) const = default;
};

// `requested_provider`: none, blank or "inherit" (any case) asks for any core route.
Result<std::optional<ResolvedProviderCredential>> resolve_vault_provider_credential(
    WorkspaceDatabase& db, std::string_view owner_account_ref, std::optional<std::string_view> requested_provider);

Result<std::optional<ResolvedProviderCredential>> resolve_legacy_provider_credential(
    WorkspaceDatabase& db, std::string_view owner_account_ref, std::optional<std::string> route);

}  // namespace orvel
