#include "artifacts/artifact_result_forms.h"

#include "core/json_record_writer.h"

namespace orvel::artifacts {

namespace {

template <class T, class Write>
std::string list_text(const std::vector<T>& items, Write write) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const auto& item : items) texts.push_back(write(item));
    return json_array_text(texts);
}

}  // namespace

std::string ArtifactWriteOutcome_write_json(const ArtifactWriteOutcome& outcome) {
    return JsonRecordWriter()
        .boolean("applied", outcome.applied)
        .boolean("idempotent", outcome.idempotent)
        .optional_text("conflictId", outcome.conflict_id)
        .raw("record", ArtifactRecord_write_json(outcome.record))
        .finish();
}

std::string ArtifactSyncedWriteOutcome_write_json(const ArtifactWriteOutcome& outcome,
                                                  const std::optional<ArtifactOutboxReceipt>& sync) {
    return JsonRecordWriter()
        .raw("write", ArtifactWriteOutcome_write_json(outcome))
        .raw("sync", sync ? ArtifactOutboxReceipt_write_json(*sync) : "null")
        .finish();
}

std::string ArtifactOutboxReceipt_write_json(const ArtifactOutboxReceipt& receipt) {
    return JsonRecordWriter()
        .text("receiptId", receipt.receipt_id)
        .text("eventId", receipt.event_id)
        .text("artifactId", receipt.artifact_id)
        .integer("revision", receipt.revision)
        .text("status", receipt.status)
        .text("eventType", receipt.event_type)
        .text("dispatchDependency", receipt.dispatch_dependency)
        .optional_text("syncReceiptId", receipt.sync_receipt_id)
        .text("updatedAt", receipt.updated_at)
        .optional_text("ownerAccountRef", receipt.owner_account_ref)
        .finish();
}

std::string ArtifactConflict_write_json(const ArtifactConflict& conflict) {
    return JsonRecordWriter()
        .text("conflictId", conflict.conflict_id)
        .text("artifactId", conflict.artifact_id)
        .integer("incomingRevision", conflict.incoming_revision)
        .text("existingHash", conflict.existing_hash)
        .text("incomingHash", conflict.incoming_hash)
        .text("winnerHash", conflict.winner_hash)
        .text("rule", conflict.rule)
        .text("createdAt", conflict.created_at)
        .text("status", conflict.status)
        .optional_text("resolution", conflict.resolution)
        .optional_text("resolvedAt", conflict.resolved_at)
        .raw("incomingRecord", conflict.incoming_record ? ArtifactRecord_write_json(*conflict.incoming_record) : "null")
        .optional_text("ownerAccountRef", conflict.owner_account_ref)
        .finish();
}

std::string ArtifactBlobStatus_write_json(const ArtifactBlobStatus& status) {
    std::vector<std::string> indexes;
    indexes.reserve(status.missing_chunk_indexes.size());
    for (const auto index : status.missing_chunk_indexes) indexes.push_back(std::to_string(index));
    return JsonRecordWriter()
        .text("blobId", status.blob_id)
        .raw("missingChunkIndexes", json_array_text(indexes))
        .boolean("complete", status.complete)
        .finish();
}

std::string ArtifactBlobManifestSummary_write_json(const ArtifactBlobManifestSummary& summary) {
    return JsonRecordWriter()
        .text("blobId", summary.blob_id)
        .text("sha256", summary.sha256)
        .integer("byteLength", summary.byte_length)
        .integer("chunkCount", summary.chunk_count)
        .text("status", summary.status)
        .text("transport", summary.transport)
        .text("updatedAt", summary.updated_at)
        .optional_text("ownerAccountRef", summary.owner_account_ref)
        .finish();
}

namespace {

JsonRecordWriter snapshot_lists(const ArtifactSnapshot& snapshot) {
    JsonRecordWriter writer;
    writer.raw("records", list_text(snapshot.records, ArtifactRecord_write_json))
        .raw("conflicts", list_text(snapshot.conflicts, ArtifactConflict_write_json))
        .raw("blobs", list_text(snapshot.blobs, ArtifactBlobManifestSummary_write_json))
        .raw("outbox", list_text(snapshot.outbox, ArtifactOutboxReceipt_write_json));
    return writer;
}

}  // namespace

std::string ArtifactSnapshot_write_json(const ArtifactSnapshot& snapshot) { return snapshot_lists(snapshot).finish(); }

std::string ArtifactSnapshot_write_json(const ArtifactSnapshot& snapshot, const ArtifactSnapshotPage& page) {
    return snapshot_lists(snapshot)
        .unsigned_integer("total", page.total)
        .unsigned_integer("activeCount", page.active_count)
        .unsigned_integer("deletedCount", page.deleted_count)
        .unsigned_integer("offset", page.offset)
        .optional_unsigned_integer("nextOffset", page.next_offset)
        .finish();
}

}  // namespace orvel::artifacts
