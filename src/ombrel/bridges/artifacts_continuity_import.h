#pragma once
// Artifact events the phone pushed, merged into the artifact store: each
// becomes a whole record, every member taken from the event where it has one
// and from the stored record otherwise, and goes through the store's ordinary
// conflict-checked write. Nothing imported is queued back to the phone, a
// local path never comes from the phone, and the content hash is the
// desktop's own.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_record.h"
#include "artifacts/artifact_result_forms.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The member's texts, only when it is an array holding nothing but texts.
std::optional<std::vector<std::string>> json_object_string_list(const nlohmann::json& object, std::string_view name);

// The record an event makes, over the stored one (if any) and the account's
// manifest of the event's blob (if any).
Result<artifacts::ArtifactRecord> artifact_record_from_continuity_event(
    const ContinuityEventEnvelope& envelope, const std::optional<artifacts::ArtifactRecord>& existing,
    const std::optional<artifacts::ArtifactBlobManifestSummary>& manifest, std::string_view account_ref);

// The artifact events among `events`, in order, on the caller's connection and
// inside the caller's transaction (the push's): the first failure ends the
// import, and the caller's rollback takes the earlier ones back with it.
Status import_artifact_continuity_event(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> events,
                                        std::string_view account_ref);

// The artifacts' part of an accepted push.
Status import_artifact_continuity_events(const PushedEventBatch& batch);

}  // namespace orvel
