#include "vault/vault_migrations.h"

namespace orvel {

Status migrate_api_vault_store(WorkspaceDatabase&) { return {}; }

}  // namespace orvel
