/*
 * Fixes the exact JSON text of the result types that wrap or accompany an artifact record: write
 * outcomes, conflicts, blob status and manifest summaries, outbox receipts and snapshots. The
 * tests build values in memory and compare the writers' output as strings, so member order,
 * explicit nulls and empty lists are all part of what is checked. One small record and its
 * expected text are shared by the cases that nest a record.
 */
#include "artifacts/artifact_result_forms.h"

#include <gtest/gtest.h>

namespace orvel::artifacts {
namespace {

// Sets the fields without a useful default and leaves the others alone, which is why
// kSmallRecordText shows null, [] and false for them. The two must be changed together.
ArtifactRecord small_record() {
    ArtifactRecord record;
    record.artifact_id = "a";
    record.kind = ArtifactKind::file;
    record.title = "t";
    record.provenance.source_kind = "s";
    record.content_hash = "h";
    record.revision = 1;
    record.created_at = "c";
    record.updated_at = "u";
    return record;
}

constexpr std::string_view kSmallRecordText =
    R"({"artifactId":"a","ownerAccountRef":null,"kind":"file","title":"t","projectId":null,"tags":[],)"
    R"("documentType":null,"blocks":[],"provenance":{"sourceKind":"s","sourceId":null,"sourceMessageIds":[],)"
    R"("metadata":null},"authoringAgentId":null,"localPath":null,"blobId":null,"contentHash":"h","revision":1,)"
    R"("tombstone":false,"conflictState":"clean","createdAt":"c","updatedAt":"u"})";

TEST(ArtifactResultForms, WrittenByteForByte) {
    const ArtifactWriteOutcome outcome{true, false, std::nullopt, small_record()};
    EXPECT_EQ(ArtifactWriteOutcome_write_json(outcome),
              std::string(R"({"applied":true,"idempotent":false,"conflictId":null,"record":)") +
                  std::string(kSmallRecordText) + "}");
    // The synced form nests the plain outcome's text unchanged, and an absent sync is written as
    // null, not left out.
    EXPECT_EQ(ArtifactSyncedWriteOutcome_write_json(outcome, std::nullopt),
              "{\"write\":" + ArtifactWriteOutcome_write_json(outcome) + ",\"sync\":null}");

    // Members are filled by position, so the differing one-letter hashes reveal two that have been
    // swapped.
    ArtifactConflict conflict{"conflict.artifact.x", "a", 3, "e", "i", "w", "revision-hash-order", "t", "open",
                              std::nullopt, std::nullopt, std::nullopt, "account.1"};
    EXPECT_EQ(ArtifactConflict_write_json(conflict),
              R"({"conflictId":"conflict.artifact.x","artifactId":"a","incomingRevision":3,"existingHash":"e",)"
              R"("incomingHash":"i","winnerHash":"w","rule":"revision-hash-order","createdAt":"t","status":"open",)"
              R"("resolution":null,"resolvedAt":null,"incomingRecord":null,"ownerAccountRef":"account.1"})");
    conflict.incoming_record = small_record();
    // The opening brace in the searched text shows that the record is nested as an object and not
    // as a quoted string.
    EXPECT_NE(ArtifactConflict_write_json(conflict).find(R"("incomingRecord":{"artifactId":"a",)"), std::string::npos);

    EXPECT_EQ(ArtifactBlobStatus_write_json({"b", {}, true}), R"({"blobId":"b","missingChunkIndexes":[],"complete":true})");
    // The index is 2^64 - 1, which would come out negative or rounded if it passed through a
    // signed integer or a double.
    EXPECT_EQ(ArtifactBlobStatus_write_json({"b", {0, 18446744073709551615ull}, false}),
              R"({"blobId":"b","missingChunkIndexes":[0,18446744073709551615],"complete":false})");
    EXPECT_EQ(ArtifactBlobManifestSummary_write_json({"b", "s", 3, 2, "pending", "local-content-addressed", "u", std::nullopt}),
              R"({"blobId":"b","sha256":"s","byteLength":3,"chunkCount":2,"status":"pending",)"
              R"("transport":"local-content-addressed","updatedAt":"u","ownerAccountRef":null})");
    EXPECT_EQ(ArtifactOutboxReceipt_write_json({"r", "e", "a", 2, "queued", "t",
                                                "Waiting for an authenticated Ombrel pull and matching signed acknowledgement",
                                                std::nullopt, "u", "account.1"}),
              R"({"receiptId":"r","eventId":"e","artifactId":"a","revision":2,"status":"queued","eventType":"t",)"
              R"("dispatchDependency":"Waiting for an authenticated Ombrel pull and matching signed acknowledgement",)"
              R"("syncReceiptId":null,"updatedAt":"u","ownerAccountRef":"account.1"})");
    EXPECT_EQ(ArtifactSnapshot_write_json({}), R"({"records":[],"conflicts":[],"blobs":[],"outbox":[]})");
    // Two equal records show the comma between elements; the three lists left empty still appear
    // as [].
    ArtifactSnapshot two;
    two.records = {small_record(), small_record()};
    EXPECT_EQ(ArtifactSnapshot_write_json(two), "{\"records\":[" + std::string(kSmallRecordText) + "," +
                                                    std::string(kSmallRecordText) +
                                                    R"(],"conflicts":[],"blobs":[],"outbox":[]})");
}

}  // namespace
}  // namespace orvel::artifacts
