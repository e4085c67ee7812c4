#pragma once
// The artifact changes the front end makes, each queued for the phone in the
// same call: the store writes first, then the outbox queues the stored record
// in a transaction of its own. The callers hold the account authority
// transition lock throughout and pass the authority they read under it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "account/account_authority.h"
#include "artifacts/artifact_command_inputs.h"
#include "artifacts/artifact_result_forms.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct ArtifactContinuityWrite {
    artifacts::ArtifactWriteOutcome write;
    // None when a conflict kept the change from being applied.
    std::optional<artifacts::ArtifactOutboxReceipt> sync;
};

// Before the store is touched the account's outbox must read and the
// installation's identity and signing key load: a change stored but never
// queued would not reach the phone. A write recorded as a conflict that
// applied nothing is not queued.
Result<ArtifactContinuityWrite> write_artifact_record_with_continuity(const std::filesystem::path& root,
                                                                      WorkspaceDatabase& db,
                                                                      LocalContinuityAppendKeys keys,
                                                                      const AccountAuthority& authority,
                                                                      artifacts::ArtifactWriteRequest request,
                                                                      const Clock& clock = system_clock());

Result<ArtifactContinuityWrite> tombstone_artifact_with_continuity(const std::filesystem::path& root,
                                                                   WorkspaceDatabase& db,
                                                                   LocalContinuityAppendKeys keys,
                                                                   const AccountAuthority& authority,
                                                                   std::string_view artifact_id,
                                                                   std::int64_t expected_revision,
                                                                   const Clock& clock = system_clock());

// The resolved record is always queued; the answer's write is applied, not a
// repeat, without a conflict.
Result<ArtifactContinuityWrite> resolve_artifact_conflict_with_continuity(
    const std::filesystem::path& root, WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
    const AccountAuthority& authority, const artifacts::ArtifactConflictResolutionInput& input,
    const Clock& clock = system_clock());

}  // namespace orvel
