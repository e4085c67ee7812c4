/*
 * Builds valid artifact records and a signed-in workspace in which tests queue them and read back
 * what was queued. The two free functions give records with a matching content hash; a test that
 * edits such a record must hash it again before using it. The workspace takes the account
 * authority once during set-up and passes it to every queue and outbox read. Its row counts go
 * straight to the database and so do not depend on the outbox being readable.
 */
#pragma once
// A signed-in workspace (account.42) whose artifact changes are queued for the
// phone, and records whose content hash is right.
#include <optional>
#include <string>
#include <vector>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "ombrel/bridges/artifacts_continuity_outbox.h"

namespace orvel::testing {

// ledger_rows() below spells this stream out in its SQL, so the two have to be changed together.
inline constexpr std::string_view kArtifactStream = "stream.orvel.artifacts.account.42";

// A document of account.42 at `revision`, its hash computed.
inline artifacts::ArtifactRecord artifact_record(std::string artifact_id, std::int64_t revision = 1,
                                                 artifacts::ArtifactKind kind = artifacts::ArtifactKind::document,
                                                 bool tombstone = false) {
    artifacts::ArtifactRecord record;
    record.artifact_id = std::move(artifact_id);
    record.owner_account_ref = "account.42";
    record.kind = kind;
    record.title = "Notes " + record.artifact_id;
    record.provenance.source_kind = "user";
    record.revision = revision;
    record.tombstone = tombstone;
    record.created_at = "2026-02-01T10:00:00.123Z";
    // The last digit of the revision becomes the seconds: revision 2 gives 10:00:02.456Z. Only one
    // digit is used, so revision 12 gives that same time again.
    record.updated_at = "2026-02-01T10:00:0" + std::to_string(revision % 10) + ".456Z";
    // This comes last because the hash is computed from the fields as they stand at this point.
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    return record;
}

inline artifacts::ArtifactRecord rehashed(artifacts::ArtifactRecord record) {
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    return record;
}

class ArtifactContinuityWorkspace : public ContinuityLedgerWorkspace {
protected:
    // The base has to be set up first, since the authority is read from its database.
    void SetUp() override {
        ContinuityLedgerWorkspace::SetUp();
        authority_ = require_account_authority(db()).value();
    }

    Result<artifacts::ArtifactOutboxReceipt> queue(const artifacts::ArtifactRecord& record) {
        return queue_artifact_continuity_event(db(), keys(), record, authority_, clock_);
    }

    // For tests in which queueing is only a step on the way. A failure is reported, and the
    // default receipt lets the test run on; queue() is for tests that look at the error.
    artifacts::ArtifactOutboxReceipt queue_ok(const artifacts::ArtifactRecord& record) {
        auto receipt = queue(record);
        EXPECT_TRUE(receipt) << receipt.error();
        return receipt.value_or(artifacts::ArtifactOutboxReceipt{});
    }

    std::vector<ArtifactOutboxItem> items() {
        auto read = read_artifact_outbox_items(db(), data_keys_, authority_);
        EXPECT_TRUE(read) << read.error();
        return read.value_or(std::vector<ArtifactOutboxItem>{});
    }

    // Inserting each event at the front reverses the order of items(): a list c, b, a comes back
    // as a, b, c.
    std::vector<ContinuityEventEnvelope> artifact_events() {
        std::vector<ContinuityEventEnvelope> events;
        for (const auto& item : items()) events.insert(events.begin(), item.event);
        return events;
    }

    // A manifest row of account.42 for `blob_id`.
    void blob_manifest(const std::string& blob_id, const std::string& status, const std::string& sha256) {
        // The placeholders are numbered in the order blob id, hash, status, while the method takes
        // the status before the hash. Swapping the last two arguments would compile, as both are
        // strings.
        ASSERT_TRUE(db().run("INSERT INTO artifact_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, "
                             "chunk_size, chunk_count, manifest_json, status, created_at, updated_at) VALUES "
                             "('account.42', ?1, ?2, 3, 3, 1, '{}', ?3, '2026-01-01T00:00:00Z', "
                             "'2026-01-01T00:00:00Z')",
                             blob_id, sha256, status)
                        .has_value());
    }

    std::int64_t outbox_rows() {
        return count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'desktop-artifact-outbox'");
    }
    std::int64_t ledger_rows() {
        return count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id = "
                     "'stream.orvel.artifacts.account.42'");
    }

    // Valid only after SetUp(), and not refreshed if a test later changes the signed-in account.
    AccountAuthority authority_;
};

}  // namespace orvel::testing
