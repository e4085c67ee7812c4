#include "artifacts/artifact_file_imports.h"

#include "core/json_record_writer.h"
#include "core/text.h"

namespace orvel::artifacts {

Result<std::string> trimmed_import_artifact_id(std::string_view artifact_id) {
    const auto trimmed = trim_unicode_whitespace(artifact_id);
    if (trimmed.empty() || trimmed.size() > 256) return fail("artifact_import_invalid: artifact identity is invalid");
    return std::string(trimmed);
}

Status check_import_scope_authority(const ArtifactImportAuthorityContract& scope, std::string_view account_ref,
                                    std::int64_t authority_revision) {
    if (scope.account_ref != account_ref || scope.authority_revision != authority_revision)
        return fail(std::string(kImportScopeChanged));
    return {};
}

Status check_import_record_matches_scope(const ArtifactImportAuthorityContract& scope, const ArtifactRecord& record) {
    if (record.artifact_id != scope.artifact_id || !record.blob_id || *record.blob_id != scope.blob_id)
        return fail(std::string(kImportRecordMismatch));
    return {};
}

Status require_verified_import_blob(ArtifactStore& store, std::string_view owner, std::string_view blob_id) {
    auto statement = TRY(store.connection.prepare(
        "SELECT status FROM artifact_blob_manifests WHERE owner_account_ref = ? AND blob_id = ?"));
    TRY(statement.bind_all(std::string(owner), std::string(blob_id)));
    if (!TRY(statement.step())) return fail(std::string(kImportRecordMismatch));
    if (statement.column_text(0) != "complete") return fail(std::string(kImportRecordMismatch));
    return {};
}

std::string ArtifactFileImportStart_write_json(const ArtifactImportAuthorityContract& scope,
                                               const ArtifactBlobStatus& resume,
                                               const std::optional<ArtifactRecord>& existing_record) {
    return JsonRecordWriter()
        .raw("scope", ArtifactImportAuthorityContract_write_json(scope))
        .raw("resume", ArtifactBlobStatus_write_json(resume))
        .raw("existingRecord", existing_record ? ArtifactRecord_write_json(*existing_record) : "null")
        .finish();
}

}  // namespace orvel::artifacts
