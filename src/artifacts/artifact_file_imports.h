#pragma once
// The checks a file import makes around the blob store: the artifact it names,
// the scope handed back with each step, the committed record against that
// scope, and the answer of its first step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/artifact_import_scope.h"
#include "artifacts/artifact_record.h"
#include "artifacts/artifact_result_forms.h"
#include "artifacts/artifact_store.h"
#include "core/result.h"

namespace orvel::artifacts {

inline constexpr std::string_view kImportScopeChanged =
    "account_authority_changed: restart file import under the current account";
inline constexpr std::string_view kImportRecordMismatch =
    "artifact_import_invalid: record does not match the verified file import";

// The id without surrounding white space, 1 to 256 bytes long.
Result<std::string> trimmed_import_artifact_id(std::string_view artifact_id);

// The scope must carry exactly the current account and authority revision.
Status check_import_scope_authority(const ArtifactImportAuthorityContract& scope, std::string_view account_ref,
                                    std::int64_t authority_revision);

// The record must name the scope's artifact and blob, byte for byte.
Status check_import_record_matches_scope(const ArtifactImportAuthorityContract& scope, const ArtifactRecord& record);

// Only a blob whose content was assembled and verified may be committed: a
// record naming a blob that never became "complete" would point at nothing.
Status require_verified_import_blob(ArtifactStore& store, std::string_view owner, std::string_view blob_id);

// {"scope":..,"resume":..,"existingRecord":.. or null}.
std::string ArtifactFileImportStart_write_json(const ArtifactImportAuthorityContract& scope,
                                               const ArtifactBlobStatus& resume,
                                               const std::optional<ArtifactRecord>& existing_record);

}  // namespace orvel::artifacts
