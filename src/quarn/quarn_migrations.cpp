/*
 * Succeeds at once without touching the database or reading the flag.
 */
#include "quarn/quarn_migrations.h"

namespace orvel {

Status migrate_quarn_store(WorkspaceDatabase&, bool) { return {}; }

}  // namespace orvel
