/*
 * Runs three kinds of artifact change through one sequence: check the outbox, open the store,
 * apply the change, queue the resulting record and confirm the account authority. The readiness
 * value obtained first is handed on to the queueing step. Nothing here takes the store's change
 * back when a later step fails, which is why whatever can be checked beforehand comes before the
 * store is opened.
 */
#include "ombrel/bridges/artifacts_continuity_commands.h"

#include "artifacts/artifact_conflicts.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"
#include "ombrel/bridges/artifacts_continuity_outbox.h"

namespace orvel {

namespace artifact_commands {

// Queues what the store answered unless a conflict kept it from applying.
Result<ArtifactContinuityWrite> queue_outcome(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                              const ArtifactOutboxReadiness& ready, const AccountAuthority& authority,
                                              artifacts::ArtifactWriteOutcome outcome, const Clock& clock) {
    std::optional<artifacts::ArtifactOutboxReceipt> sync;
    // Only a conflict that applied nothing is left out. An outcome with a conflict id that was
    // still applied is queued, and so is one without a conflict id even when applied is false.
    if (!outcome.conflict_id || outcome.applied)
        sync = TRY(queue_artifact_continuity_event(db, keys, ready, outcome.record, authority, clock));
    // Runs whether or not something was queued, so a changed authority turns even an unapplied
    // conflict into a failure.
    TRY(require_unchanged_account_authority(db, authority));
    // The outcome is moved only now, because the queueing above still reads its record.
    return ArtifactContinuityWrite{std::move(outcome), std::move(sync)};
}

}  // namespace artifact_commands

// The record's owner is taken from the authority's active account, the same authority the outbox
// is checked and the event queued with. A store failure returns before anything is queued.
Result<ArtifactContinuityWrite> write_artifact_record_with_continuity(const std::filesystem::path& root,
                                                                      WorkspaceDatabase& db,
                                                                      LocalContinuityAppendKeys keys,
                                                                      const AccountAuthority& authority,
                                                                      artifacts::ArtifactWriteRequest request,
                                                                      const Clock& clock) {
    const auto ready = TRY(check_artifact_outbox_ready(db, keys, authority));
    auto store = TRY(artifacts::open_artifact_store(root));
    auto outcome = TRY(artifacts::apply_artifact_write(store, std::move(request), authority.active_account_ref));
    return artifact_commands::queue_outcome(db, keys, ready, authority, std::move(outcome), clock);
}

// Passes the expected revision to the store along with the deletion time from the given clock. The
// outcome takes the same route as a write, so a deletion that ends as an unapplied conflict is
// returned without a sync receipt.
Result<ArtifactContinuityWrite> tombstone_artifact_with_continuity(const std::filesystem::path& root,
                                                                   WorkspaceDatabase& db,
                                                                   LocalContinuityAppendKeys keys,
                                                                   const AccountAuthority& authority,
                                                                   std::string_view artifact_id,
                                                                   std::int64_t expected_revision,
                                                                   const Clock& clock) {
    const auto ready = TRY(check_artifact_outbox_ready(db, keys, authority));
    auto store = TRY(artifacts::open_artifact_store(root));
    auto outcome = TRY(artifacts::tombstone_stored_artifact(store, artifact_id, expected_revision,
                                                            now_rfc3339_utc_millis(clock),
                                                            authority.active_account_ref));
    return artifact_commands::queue_outcome(db, keys, ready, authority, std::move(outcome), clock);
}

// The store answers with a bare record instead of an outcome, so this does its own queueing and
// builds the outcome by hand.
Result<ArtifactContinuityWrite> resolve_artifact_conflict_with_continuity(
    const std::filesystem::path& root, WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
    const AccountAuthority& authority, const artifacts::ArtifactConflictResolutionInput& input, const Clock& clock) {
    const auto ready = TRY(check_artifact_outbox_ready(db, keys, authority));
    auto store = TRY(artifacts::open_artifact_store(root));
    auto record = TRY(artifacts::resolve_artifact_conflict_in_store(store, input.conflict_id, input.resolution,
                                                                    now_rfc3339_utc_millis(clock),
                                                                    authority.active_account_ref));
    // The record must be queued before it is moved into the answer below.
    auto sync = TRY(queue_artifact_continuity_event(db, keys, ready, record, authority, clock));
    TRY(require_unchanged_account_authority(db, authority));
    // The fields are set by position: applied, repeat, conflict id and record, so a reordering of
    // the struct would change what this answer says.
    return ArtifactContinuityWrite{artifacts::ArtifactWriteOutcome{true, false, std::nullopt, std::move(record)},
                                   std::move(sync)};
}

}  // namespace orvel
