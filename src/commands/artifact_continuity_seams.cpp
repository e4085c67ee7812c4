/*
 * Gives the artifact commands an empty outbox list and a plain import write, both tied to an
 * authority check on the workspace database.
 */
#include "commands/artifact_continuity_seams.h"

#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"

namespace orvel {

Result<std::vector<artifacts::ArtifactOutboxReceipt>> read_artifact_snapshot_outbox(WorkspaceDatabase& db,
                                                                                   const AccountAuthority& authority) {
    // The list is empty either way, but a changed authority still makes the call fail.
    TRY(require_unchanged_account_authority(db, authority));
    return std::vector<artifacts::ArtifactOutboxReceipt>();
}

Result<ArtifactSyncedWrite> write_artifact_import_record(const std::filesystem::path& root, WorkspaceDatabase& db,
                                                         const AccountAuthority& authority,
                                                         artifacts::ArtifactWriteRequest request) {
    ArtifactSyncedWrite written;
    {
        // The inner block closes the store before the authority is checked again.
        auto store = TRY(artifacts::open_artifact_store(root));
        written.write = TRY(artifacts::apply_artifact_write(store, std::move(request), authority.active_account_ref));
    }
    // `sync` has not been set at this point, so a successful result carries the write outcome
    // without a receipt.
    TRY(require_unchanged_account_authority(db, authority));
    return written;
}

}  // namespace orvel
