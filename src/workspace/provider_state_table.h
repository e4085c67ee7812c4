#pragma once
// The column list of provider_state, shared by the main schema and the owner
// authority migration so the two cannot drift apart.
#include <string_view>

namespace orvel {

inline constexpr std::string_view kProviderStateColumns = R"sql((
    id TEXT NOT NULL CHECK (id = 'default'),
    configured INTEGER NOT NULL,
    provider TEXT NOT NULL,
    method TEXT NOT NULL,
    owner_account_id INTEGER NOT NULL CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0),
    credential_ref TEXT,
    oauth_auth_url TEXT,
    oauth_redirect_uri TEXT,
    oauth_scopes_json TEXT NOT NULL DEFAULT '[]',
    oauth_error TEXT,
    status TEXT NOT NULL,
    assistant_available INTEGER NOT NULL,
    state_revision INTEGER NOT NULL CHECK (typeof(state_revision) = 'integer' AND state_revision > 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_id, id)
))sql";

}  // namespace orvel
