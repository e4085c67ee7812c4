#pragma once
// The answers artifact commands give besides the record itself, written only
// (the core never reads them back): compact text, keys in declared order, every
// key present, absent optional values as null.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifacts/artifact_record.h"

namespace orvel::artifacts {

struct ArtifactWriteOutcome {
    bool applied = false;
    bool idempotent = false;
    std::optional<std::string> conflict_id;
    ArtifactRecord record;

    bool operator==(const ArtifactWriteOutcome&) const = default;
};

struct ArtifactOutboxReceipt {
    std::string receipt_id;
    std::string event_id;
    std::string artifact_id;
    std::int64_t revision = 0;
    std::string status;
    std::string event_type;
    std::string dispatch_dependency;
    std::optional<std::string> sync_receipt_id;
    std::string updated_at;
    std::optional<std::string> owner_account_ref;
};

struct ArtifactConflict {
    std::string conflict_id;
    std::string artifact_id;
    std::int64_t incoming_revision = 0;
    std::string existing_hash;
    std::string incoming_hash;
    std::string winner_hash;
    std::string rule;
    std::string created_at;
    std::string status;
    std::optional<std::string> resolution;
    std::optional<std::string> resolved_at;
    std::optional<ArtifactRecord> incoming_record;
    std::optional<std::string> owner_account_ref;

    bool operator==(const ArtifactConflict&) const = default;
};

struct ArtifactBlobStatus {
    std::string blob_id;
    std::vector<std::uint64_t> missing_chunk_indexes;
    bool complete = false;
};

struct ArtifactBlobManifestSummary {
    std::string blob_id;
    std::string sha256;
    std::int64_t byte_length = 0;
    std::int64_t chunk_count = 0;
    std::string status;
    std::string transport = "local-content-addressed";
    std::string updated_at;
    std::optional<std::string> owner_account_ref;
};

struct ArtifactSnapshot {
    std::vector<ArtifactRecord> records;
    std::vector<ArtifactConflict> conflicts;
    std::vector<ArtifactBlobManifestSummary> blobs;
    std::vector<ArtifactOutboxReceipt> outbox;
};

// Where a page of the snapshot sits among the owner's records.
struct ArtifactSnapshotPage {
    std::uint64_t total = 0;
    std::uint64_t active_count = 0;
    std::uint64_t deleted_count = 0;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;
};

std::string ArtifactWriteOutcome_write_json(const ArtifactWriteOutcome& outcome);
// {"write": outcome, "sync": receipt or null}.
std::string ArtifactSyncedWriteOutcome_write_json(const ArtifactWriteOutcome& outcome,
                                                  const std::optional<ArtifactOutboxReceipt>& sync);
std::string ArtifactOutboxReceipt_write_json(const ArtifactOutboxReceipt& receipt);
std::string ArtifactConflict_write_json(const ArtifactConflict& conflict);
std::string ArtifactBlobStatus_write_json(const ArtifactBlobStatus& status);
std::string ArtifactBlobManifestSummary_write_json(const ArtifactBlobManifestSummary& summary);
std::string ArtifactSnapshot_write_json(const ArtifactSnapshot& snapshot);
// The four lists, then total, activeCount, deletedCount, offset and nextOffset.
std::string ArtifactSnapshot_write_json(const ArtifactSnapshot& snapshot, const ArtifactSnapshotPage& page);

}  // namespace orvel::artifacts
