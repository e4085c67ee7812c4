#pragma once
// The connection a pending login keeps, as a route: while that login is pending
// the verified API key or the connected OAuth token it replaces still serves
// ORVEL Core, so starting a new login takes nothing away until it connects. The
// row names the login it belongs to; once the provider state is no longer that
// login, the row serves nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct KeptProviderRoute {
    std::string provider;
    std::string method;  // "api_key" or "oauth"
    std::string credential_ref;

    bool operator==(const KeptProviderRoute&) const = default;
};

// Replaces the owner's row.
Status keep_provider_route(WorkspaceDatabase& db, std::int64_t owner_account_id, std::string_view login_credential_ref,
                           const KeptProviderRoute& route);

// Removes the owner's row, if any.
Status drop_kept_provider_route(WorkspaceDatabase& db, std::int64_t owner_account_id);

// The route kept for that pending login of the owner; none for any other login.
Result<std::optional<KeptProviderRoute>> read_kept_provider_route(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                                                  std::string_view login_credential_ref);

// The route that still serves the owner whose provider state has this status and
// credential: the kept row while that state is its pending login, else none.
Result<std::optional<KeptProviderRoute>> route_kept_by_login(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                                             std::string_view status,
                                                             const std::optional<std::string>& credential_ref);

}  // namespace orvel
