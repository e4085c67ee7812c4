#pragma once
// One connection to the workspace database with the artifact schema at its last
// version, and the canonical blob storage root; opened by one operation, never
// shared between threads, closed when dropped.
#include <filesystem>
#include <optional>

#include "artifacts/artifact_record.h"
#include "artifacts/artifact_result_forms.h"
#include "core/database.h"
#include "core/result.h"

namespace orvel::artifacts {

struct ArtifactStore {
    db::Connection connection;
    std::filesystem::path blob_root;
};

// ROOT/system/orvel.db and ROOT/files/.artifact-blobs.
Result<ArtifactStore> open_artifact_store(const std::filesystem::path& workspace_root);
// Opens (read-write, create, no internal mutex), turns foreign keys on, waits up
// to 5 s for locks, writes ahead, brings the schema up and makes the blob root.
Result<ArtifactStore> open_artifact_store_at(const std::filesystem::path& database,
                                             const std::filesystem::path& blob_root);

// The 18 record columns, in the order read_artifact_record_row reads them.
inline constexpr std::string_view kArtifactRecordColumns =
    "artifact_id, kind, title, project_id, tags_json, document_type, blocks_json, provenance_json, "
    "authoring_agent_id, local_path, blob_id, content_hash, revision, tombstone, conflict_state, created_at, "
    "updated_at, owner_account_ref";
// The 13 conflict columns, in the order read_artifact_conflict_row reads them.
inline constexpr std::string_view kArtifactConflictColumns =
    "conflict_id, artifact_id, incoming_revision, existing_hash, incoming_hash, winner_hash, rule, created_at, "
    "status, resolution, resolved_at, incoming_record_json, owner_account_ref";

// Strict readers: a value of another stored type is a type error (a null title
// is not ""), a JSON column that does not read is a conversion error naming its
// position.
Result<ArtifactRecord> read_artifact_record_row(const db::Statement& row);
Result<ArtifactConflict> read_artifact_conflict_row(const db::Statement& row);

// Binds the parameters (a count that differs from the statement's is an error),
// steps once and reads the row; no row is none, distinct from every error.
template <class... Args>
Result<std::optional<ArtifactRecord>> query_single_artifact_record(db::Statement& statement, const Args&... args) {
    TRY(statement.bind_all(args...));
    if (!TRY(statement.step())) return std::optional<ArtifactRecord>();
    return std::optional<ArtifactRecord>(TRY(read_artifact_record_row(statement)));
}

}  // namespace orvel::artifacts
