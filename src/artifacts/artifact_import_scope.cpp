/*
 * Converts an import scope to and from JSON; both directions name the same four keys in the same
 * order and must change together.
 */
#include "artifacts/artifact_import_scope.h"

#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel::artifacts {

Result<ArtifactImportAuthorityContract> ArtifactImportAuthorityContract_deserialize_value(const nlohmann::json& value) {
    ArtifactImportAuthorityContract scope;
    // The order here is also the order of the array form, so moving an entry changes what an array
    // means.
    ValueField fields[] = {
        value_text_field("accountRef", scope.account_ref),
        value_i64_field("authorityRevision", scope.authority_revision),
        value_text_field("blobId", scope.blob_id),
        value_text_field("artifactId", scope.artifact_id),
    };
    // A failed read returns here, so a partly filled scope never reaches the caller.
    TRY(read_value_record(value, "ArtifactImportAuthorityContract", fields, false, true));
    return scope;
}

std::string ArtifactImportAuthorityContract_write_json(const ArtifactImportAuthorityContract& scope) {
    return JsonRecordWriter()
        .text("accountRef", scope.account_ref)
        .integer("authorityRevision", scope.authority_revision)
        .text("blobId", scope.blob_id)
        .text("artifactId", scope.artifact_id)
        .finish();
}

}  // namespace orvel::artifacts
