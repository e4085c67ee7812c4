#pragma once
// Optimistic record writes. The writer proposes a whole record with its own
// revision and content hash, and the revision or hash it expects stored; one
// immediate transaction then inserts, replaces, recognises a repeat, or records
// a conflict and decides which side stays. Every stored state is also kept as
// a revision row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_command_inputs.h"
#include "artifacts/artifact_owner.h"
#include "artifacts/artifact_record.h"
#include "artifacts/artifact_result_forms.h"
#include "artifacts/artifact_store.h"
#include "core/result.h"

namespace orvel::artifacts {

inline constexpr std::string_view kOptimisticCheckFailed = "optimistic-check-failed";
inline constexpr std::string_view kRevisionHashOrder = "revision-hash-order";

// The owner's record with that id (matched exactly), or none.
Result<std::optional<ArtifactRecord>> load_artifact_record(ArtifactStore& store, std::string_view artifact_id,
                                                           const ArtifactOwner& owner);
// Ordered by project (none first), title, then id, in byte order.
Result<std::vector<ArtifactRecord>> list_artifact_records(ArtifactStore& store, bool include_tombstones,
                                                          const ArtifactOwner& owner);

struct ArtifactRecordPage {
    std::vector<ArtifactRecord> records;
    std::uint64_t active_count = 0;
    std::uint64_t deleted_count = 0;
};
// The owner's records newest updatedAt first (then id, in byte order),
// tombstones included, from offset on, at most limit; with the owner's counts.
Result<ArtifactRecordPage> list_newest_artifact_records(ArtifactStore& store, const ArtifactOwner& owner,
                                                        std::uint64_t offset, std::uint64_t limit);

// Runs its own transaction; the caller must have none open on the store.
Result<ArtifactWriteOutcome> apply_artifact_write(ArtifactStore& store, ArtifactWriteRequest request,
                                                  const ArtifactOwner& owner);
// The same inside the caller's immediate transaction (a phone's push applying
// its artifact events with the push), which commits or rolls back.
Result<ArtifactWriteOutcome> apply_artifact_write_in_transaction(ArtifactStore& store, ArtifactWriteRequest request,
                                                                 const ArtifactOwner& owner);
// The stored record again at the next revision with the tombstone set, written
// against the loaded content hash, so a concurrent change records a conflict.
Result<ArtifactWriteOutcome> tombstone_stored_artifact(ArtifactStore& store, std::string_view artifact_id,
                                                       std::int64_t expected_revision, std::string_view updated_at,
                                                       const ArtifactOwner& owner);

// Inside the caller's transaction.
Status persist_artifact_record(ArtifactStore& store, std::string_view owner, const ArtifactRecord& record);
Result<ArtifactWriteOutcome> record_artifact_conflict(ArtifactStore& store, std::string_view owner,
                                                      const ArtifactRecord& stored, const ArtifactRecord& incoming,
                                                      std::string_view rule, bool incoming_wins);
Status mark_artifact_record_conflicted(ArtifactStore& store, std::string_view owner, std::string_view artifact_id);

// The revision-hash order: a tombstone wins at an equal or higher revision, a
// stored tombstone loses only to a higher one, else the higher revision, and at
// equal revisions the greater hash in byte order (the stored side on a tie).
bool incoming_artifact_wins(const ArtifactRecord& stored, const ArtifactRecord& incoming);

// "conflict.artifact." and the first 24 hex digits of
// SHA-256("<artifact id>:<incoming revision>:<stored hash>:<incoming hash>").
std::string artifact_conflict_id(std::string_view artifact_id, std::int64_t incoming_revision,
                                 std::string_view stored_hash, std::string_view incoming_hash);

// The revision after `revision`, refused at the largest one rather than wrapping.
Result<std::int64_t> next_artifact_revision(std::int64_t revision);

}  // namespace orvel::artifacts
