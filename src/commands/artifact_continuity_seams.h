#pragma once
// Where the artifact commands meet the artifact continuity bridge. Until the
// bridge lands these stand in for it: the snapshot lists no outbox receipts,
// and an import's commit applies its write with nothing queued ("sync" null).
// Each is one call to replace with the bridge's own function.
#include <filesystem>
#include <vector>

#include "account/account_authority.h"
#include "artifacts/artifact_command_inputs.h"
#include "artifacts/artifact_result_forms.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Becomes read_artifact_outbox_receipts(db, authority).
Result<std::vector<artifacts::ArtifactOutboxReceipt>> read_artifact_snapshot_outbox(WorkspaceDatabase& db,
                                                                                   const AccountAuthority& authority);

struct ArtifactSyncedWrite {
    artifacts::ArtifactWriteOutcome write;
    std::optional<artifacts::ArtifactOutboxReceipt> sync;
};

// Becomes write_artifact_record_with_continuity(root, db, authority, request):
// the write applied under the authority's account, then the authority checked
// again (its failure returned while the write stays applied).
Result<ArtifactSyncedWrite> write_artifact_import_record(const std::filesystem::path& root, WorkspaceDatabase& db,
                                                         const AccountAuthority& authority,
                                                         artifacts::ArtifactWriteRequest request);

}  // namespace orvel
