#pragma once
// An account's artifact changes as continuity events: one stream per account,
// "stream.orvel.artifacts.<account>", whatever the artifact's kind; the domain,
// event type and entity key follow the kind and the tombstone flag, and the
// payload data carries the record's content without its local path, conflict
// state or revision (the revision travels in the envelope).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_record.h"
#include "core/result.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kArtifactContinuityStreamPrefix = "stream.orvel.artifacts.";

struct ArtifactContinuityEventShape {
    std::string_view domain;
    std::string_view event_type;
    std::string_view entity_key;  // the data member holding the artifact id
};

// Documents are "folvane" ("document.tombstoned" once deleted), attachments
// "attachments", every other kind "files".
ArtifactContinuityEventShape artifact_continuity_event_shape(artifacts::ArtifactKind kind, bool tombstone);

// None for a stream that is not an artifact stream; the account of one, or
// "artifact owner account ref is invalid" for the bare prefix or anything after
// it that is not a canonical account reference.
Result<std::optional<std::string>> parse_artifact_continuity_stream_account(std::string_view stream_id);

// "event.orvel.artifact." and a fresh random id: repeats are recognised by the
// outbox's idempotency key, not by the event id.
std::string new_artifact_continuity_event_id();

// The payload data; members that would be null are left out. `blob_sha256` is
// the account's manifest hash for the record's blob, when there is one.
nlohmann::json build_artifact_continuity_data(const artifacts::ArtifactRecord& record, std::string_view account_ref,
                                              const std::optional<std::string>& blob_sha256);

// The event of a record for the shared append, occurring (and received) at
// `occurred_at`, whole seconds.
LocalContinuityChange artifact_continuity_change(const artifacts::ArtifactRecord& record,
                                                 std::string_view account_ref,
                                                 const std::optional<std::string>& blob_sha256,
                                                 std::string occurred_at);

// The manifest's sha256 for the account's blob; none without a row or a hash.
Result<std::optional<std::string>> read_artifact_blob_sha256(WorkspaceDatabase& db, std::string_view blob_id,
                                                             std::string_view account_ref);

}  // namespace orvel
