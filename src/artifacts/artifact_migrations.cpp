#include "artifacts/artifact_migrations.h"

namespace orvel {

Status migrate_artifact_store(WorkspaceDatabase&) { return {}; }

}  // namespace orvel
