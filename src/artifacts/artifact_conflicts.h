#pragma once
// Conflict rows and their resolution: keep the current content, or apply the
// retained incoming candidate, either way as a new revision above both sides.
#include <cstdint>
#include <string_view>
#include <vector>

#include "artifacts/artifact_command_inputs.h"
#include "artifacts/artifact_result_forms.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"
#include "core/result.h"

namespace orvel::artifacts {

// Every row of the owner, open and resolved, newest first (equal times by id).
// One unreadable row fails the listing.
Result<std::vector<ArtifactConflict>> list_artifact_conflicts(ArtifactStore& store, const ArtifactOwner& owner);

Result<std::int64_t> count_open_artifact_conflicts(db::Connection& connection, std::string_view owner,
                                                   std::string_view artifact_id);

// The conflict id is compared exactly (the caller trims it). Runs its own
// transaction; returns the record as stored afterwards.
Result<ArtifactRecord> resolve_artifact_conflict_in_store(ArtifactStore& store, std::string_view conflict_id,
                                                          ArtifactConflictResolution resolution,
                                                          std::string_view resolved_at, const ArtifactOwner& owner);

}  // namespace orvel::artifacts
