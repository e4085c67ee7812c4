#pragma once
// The verified API key a pending login keeps, as a route: while that login is
// pending the key still serves ORVEL Core, so starting a new login takes nothing
// away until it connects. The row names the login it belongs to; once the
// provider state is no longer that login, the row serves nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct KeptApiKeyRoute {
    std::string provider;
    std::string credential_ref;
};

// Replaces the owner's row.
Status keep_api_key_route(WorkspaceDatabase& db, std::int64_t owner_account_id, std::string_view login_credential_ref,
                          const KeptApiKeyRoute& route);

// Removes the owner's row, if any.
Status drop_kept_api_key_route(WorkspaceDatabase& db, std::int64_t owner_account_id);

// The route kept for that pending login of the owner; none for any other login.
Result<std::optional<KeptApiKeyRoute>> read_kept_api_key_route(WorkspaceDatabase& db, std::int64_t owner_account_id,
                                                               std::string_view login_credential_ref);

}  // namespace orvel
