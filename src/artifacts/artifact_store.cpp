#include "artifacts/artifact_store.h"

#include <fmt/format.h>

#include "artifacts/artifact_blob_folders.h"
#include "artifacts/artifact_migrations.h"
#include "core/column_types.h"
#include "core/write_ahead_log.h"

namespace orvel::artifacts {

namespace {

namespace columns = account_columns;

// A JSON column that does not read names its position, its stored type and the reader's text.
template <class T>
Result<T> json_column(const db::Statement& row, int column, Result<T> (*read)(std::string_view)) {
    const auto text = TRY(columns::text(row, column));
    auto value = read(text);
    if (!value) return fail(fmt::format("Conversion error from type Text at index: {}, {}", column, value.error()));
    return std::move(*value);
}

}  // namespace

Result<ArtifactStore> open_artifact_store(const std::filesystem::path& workspace_root) {
    return open_artifact_store_at(workspace_root / "system" / "orvel.db", workspace_root / "files" / ".artifact-blobs");
}

Result<ArtifactStore> open_artifact_store_at(const std::filesystem::path& database,
                                             const std::filesystem::path& blob_root) {
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    auto connection = TRY(db::Connection::open(database, kFlags));
    TRY(connection.execute("PRAGMA foreign_keys = ON"));
    TRY(connection.set_busy_timeout(5000));
    TRY(enable_write_ahead_log(connection));
    TRY(initialize_schema(connection));
    auto root = TRY(ensure_artifact_blob_root(blob_root));
    return ArtifactStore{std::move(connection), std::move(root)};
}

Result<ArtifactRecord> read_artifact_record_row(const db::Statement& row) {
    ArtifactRecord record;
    record.artifact_id = TRY(columns::text(row, 0));
    record.kind = TRY(json_column<ArtifactKind>(row, 1, ArtifactKind_deserialize));
    record.title = TRY(columns::text(row, 2));
    record.project_id = TRY(columns::optional_text(row, 3));
    record.tags = TRY(json_column<std::vector<std::string>>(row, 4, artifact_tags_deserialize));
    record.document_type = TRY(columns::optional_text(row, 5));
    record.blocks = TRY(json_column<std::vector<ArtifactBlock>>(row, 6, artifact_blocks_deserialize));
    record.provenance = TRY(json_column<ArtifactProvenance>(row, 7, ArtifactProvenance_deserialize));
    record.authoring_agent_id = TRY(columns::optional_text(row, 8));
    record.local_path = TRY(columns::optional_text(row, 9));
    record.blob_id = TRY(columns::optional_text(row, 10));
    record.content_hash = TRY(columns::text(row, 11));
    record.revision = TRY(columns::integer(row, 12));
    record.tombstone = TRY(columns::integer(row, 13)) != 0;
    record.conflict_state = TRY(columns::text(row, 14));
    record.created_at = TRY(columns::text(row, 15));
    record.updated_at = TRY(columns::text(row, 16));
    record.owner_account_ref = TRY(columns::optional_text(row, 17));
    return record;
}

Result<ArtifactConflict> read_artifact_conflict_row(const db::Statement& row) {
    ArtifactConflict conflict;
    conflict.conflict_id = TRY(columns::text(row, 0));
    conflict.artifact_id = TRY(columns::text(row, 1));
    conflict.incoming_revision = TRY(columns::integer(row, 2));
    conflict.existing_hash = TRY(columns::text(row, 3));
    conflict.incoming_hash = TRY(columns::text(row, 4));
    conflict.winner_hash = TRY(columns::text(row, 5));
    conflict.rule = TRY(columns::text(row, 6));
    conflict.created_at = TRY(columns::text(row, 7));
    conflict.status = TRY(columns::text(row, 8));
    conflict.resolution = TRY(columns::optional_text(row, 9));
    conflict.resolved_at = TRY(columns::optional_text(row, 10));
    if (!row.is_null(11)) conflict.incoming_record = TRY(json_column<ArtifactRecord>(row, 11, ArtifactRecord_deserialize));
    conflict.owner_account_ref = TRY(columns::text(row, 12));
    return conflict;
}

}  // namespace orvel::artifacts
