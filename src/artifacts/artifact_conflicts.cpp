#include "artifacts/artifact_conflicts.h"

#include <algorithm>

#include <fmt/format.h>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_owner.h"

namespace orvel::artifacts {

namespace {

const std::string kListConflicts = fmt::format(
    "SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 ORDER BY created_at DESC, conflict_id ASC",
    kArtifactConflictColumns);
const std::string kSelectConflict = fmt::format(
    "SELECT {} FROM artifact_conflicts WHERE owner_account_ref = ?1 AND conflict_id = ?2", kArtifactConflictColumns);

Result<ArtifactRecord> resolve_in_transaction(ArtifactStore& store, const std::string& owner,
                                              std::string_view conflict_id, ArtifactConflictResolution resolution,
                                              std::string_view resolved_at) {
    // Only the row being resolved is read, so an unreadable other row of the
    // account cannot block this resolution.
    const auto conflict =
        TRY(store.connection.query_optional(kSelectConflict, read_artifact_conflict_row, owner, conflict_id));
    if (!conflict) return fail("artifact conflict was not found for the active account");
    if (conflict->status != "open") return fail("artifact conflict has already been resolved");
    const auto current = TRY(load_artifact_record(store, conflict->artifact_id, owner));
    if (!current) return fail("conflicted artifact was not found");
    const auto base = std::max(current->revision, conflict->incoming_revision);

    ArtifactRecord next;
    if (resolution == ArtifactConflictResolution::apply_incoming_as_new_revision) {
        if (!conflict->incoming_record) return fail("artifact conflict has no retained incoming candidate");
        next = *conflict->incoming_record;
        if (next.owner_account_ref != std::optional<std::string>(owner))
            return fail("artifact conflict candidate owner binding is invalid");
        // A candidate carried over from an older schema may name another
        // artifact; applying it would overwrite that one.
        if (next.artifact_id != conflict->artifact_id)
            return fail("artifact conflict candidate does not belong to the conflicted artifact");
    } else {
        next = *current;
    }
    next.created_at = current->created_at;
    next.updated_at = std::string(resolved_at);
    // The record stays "conflicted" while another conflict of it is still open.
    const auto open = TRY(count_open_artifact_conflicts(store.connection, owner, conflict->artifact_id));
    next.conflict_state = open > 1 ? "conflicted" : "clean";
    next.revision = TRY(next_artifact_revision(base));
    next.content_hash = TRY(compute_artifact_content_hash(next));
    TRY(persist_artifact_record(store, owner, next));

    TRY(store.connection.run(
        "UPDATE artifact_conflicts SET status = 'resolved', resolution = ?1, resolved_at = ?2 "
        "WHERE owner_account_ref = ?3 AND conflict_id = ?4 AND status = 'open'",
        artifact_conflict_resolution_text(resolution), resolved_at, owner, conflict_id));
    if (store.connection.changes() != 1)
        return fail("artifact conflict changed before the resolution could be committed");
    if (TRY(count_open_artifact_conflicts(store.connection, owner, next.artifact_id)) == 0)
        TRY(store.connection.run(
            "UPDATE artifact_records SET conflict_state = 'clean' WHERE owner_account_ref = ?1 AND artifact_id = ?2",
            owner, next.artifact_id));
    auto resolved = TRY(load_artifact_record(store, next.artifact_id, owner));
    if (!resolved) return fail("resolved artifact was not found");
    return std::move(*resolved);
}

}  // namespace

Result<std::vector<ArtifactConflict>> list_artifact_conflicts(ArtifactStore& store, const ArtifactOwner& owner) {
    const auto checked = TRY(require_artifact_owner(owner));
    return store.connection.query_all(kListConflicts, read_artifact_conflict_row, checked);
}

Result<std::int64_t> count_open_artifact_conflicts(db::Connection& connection, std::string_view owner,
                                                   std::string_view artifact_id) {
    return connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM artifact_conflicts WHERE owner_account_ref = ?1 AND artifact_id = ?2 AND status = 'open'",
        owner, artifact_id);
}

Result<ArtifactRecord> resolve_artifact_conflict_in_store(ArtifactStore& store, std::string_view conflict_id,
                                                          ArtifactConflictResolution resolution,
                                                          std::string_view resolved_at, const ArtifactOwner& owner) {
    const auto checked = TRY(require_artifact_owner(owner));
    auto transaction = db::Transaction::immediate(store.connection);
    if (!transaction) return fail("unable to begin artifact conflict resolution: " + transaction.error());
    auto record = TRY(resolve_in_transaction(store, checked, conflict_id, resolution, resolved_at));
    if (auto committed = transaction->commit(); !committed)
        return fail("unable to commit artifact conflict resolution: " + committed.error());
    return record;
}

}  // namespace orvel::artifacts
