#pragma once
// Schema steps of provider setup that the workspace initialisation runs.
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Rebuilds an older provider_state into the owner-keyed form, once: rows that
// cannot be bound to an owner go to provider_state_quarantine. A table already in
// the current form is left alone.
Status migrate_provider_state_authority(WorkspaceDatabase& db);

// Creates provider_oauth_sealed_secrets when missing; the sealed OAuth storage
// arrives with the OAuth login flow, so nothing is created yet.
Status ensure_provider_oauth_sealed_secrets_table(WorkspaceDatabase& db);

}  // namespace orvel
