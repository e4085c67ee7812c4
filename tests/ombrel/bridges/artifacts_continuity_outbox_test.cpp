// Artifact changes as signed events of the account's artifact stream, their
// sealed outbox items, and delivery on the phone's acknowledgement.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "artifacts_continuity_fixture.h"
#include "core/canonical_json.h"
#include "core/sha256.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "ombrel/bridges/artifacts_continuity_events.h"
#include "ombrel/projection/card_receipt_projections.h"
#include "ombrel/schema/companion_store_tables.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using artifacts::ArtifactKind;
using testing::artifact_record;
using testing::kArtifactStream;
using testing::rehashed;

// These tests turn an artifact record into a change, store it as a signed event on the account's
// stream together with a sealed outbox item, and follow that item until an acknowledgement marks
// it delivered. Queueing first reads the account's outbox, so an earlier item under the same key
// is answered again and a damaged row refuses the save. The ledger keeps its events when outbox
// rows are deleted, which is why the two are counted separately. The first fixture covers events
// and the second the outbox, both on the same workspace base. Plain tests without a database cover
// shapes, parsing and matching.
class ArtifactContinuity : public testing::ArtifactContinuityWorkspace {};
class ArtifactOutbox : public testing::ArtifactContinuityWorkspace {};

// The event type can't be put together from the domain: a document is upserted as
// "folvane.upserted" but removed as "document.tombstoned", and attachments are linked and unlinked
// rather than upserted. Image, receipt, task output, file and code export share one shape, so for
// them only the "kind" member of the payload still tells which one it was.
TEST(ArtifactContinuityShape, DomainTypeAndKeyFollowTheKindAndTombstone) {
    struct Case {
        ArtifactKind kind;
        bool tombstone;
        std::string_view domain, type, key;
    };
    const Case cases[] = {
        {ArtifactKind::document, false, "folvane", "folvane.upserted", "documentId"},
        {ArtifactKind::document, true, "folvane", "document.tombstoned", "documentId"},
        {ArtifactKind::attachment, false, "attachments", "attachment.linked", "attachmentId"},
        {ArtifactKind::attachment, true, "attachments", "attachment.unlinked", "attachmentId"},
        {ArtifactKind::image, false, "files", "file.upserted", "fileId"},
        {ArtifactKind::receipt, true, "files", "file.tombstoned", "fileId"},
        {ArtifactKind::task_output, false, "files", "file.upserted", "fileId"},
        {ArtifactKind::file, false, "files", "file.upserted", "fileId"},
        {ArtifactKind::code_export, false, "files", "file.upserted", "fileId"},
    };
    // The kind's name is streamed into each expectation because the loop would otherwise not say
    // which row of the table failed.
    for (const auto& c : cases) {
        const auto shape = artifact_continuity_event_shape(c.kind, c.tombstone);
        EXPECT_EQ(shape.domain, c.domain) << artifacts::artifact_kind_name(c.kind);
        EXPECT_EQ(shape.event_type, c.type) << artifacts::artifact_kind_name(c.kind);
        EXPECT_EQ(shape.entity_key, c.key) << artifacts::artifact_kind_name(c.kind);
    }
}

// Parsing has three outcomes. A stream of the artifact family with a good account gives the
// account, one of the family with a bad account is an error, and a stream outside the family gives
// an empty optional. A caller must therefore test for the error first and then for the empty
// value.
TEST(ArtifactContinuityShape, StreamIdsParseToTheirAccountOnly) {
    EXPECT_EQ(parse_artifact_continuity_stream_account("stream.orvel.artifacts.account.7").value(), "account.7");
    // These carry the artifact prefix but no acceptable account: a number with a leading zero,
    // nothing at all, "account." without a number, and a further segment after the number. None is
    // trimmed down to a valid account.
    for (const auto* invalid : {"stream.orvel.artifacts.account.07", "stream.orvel.artifacts.",
                                "stream.orvel.artifacts.account.", "stream.orvel.artifacts.account.7.device"}) {
        const auto parsed = parse_artifact_continuity_stream_account(invalid);
        ASSERT_FALSE(parsed) << invalid;
        EXPECT_EQ(parsed.error(), "artifact owner account ref is invalid") << invalid;
    }
    // "stream.orvel.artifact" stops short of the full prefix, so it counts as some other stream
    // and not as an artifact stream with a missing account.
    for (const auto* other : {"stream.orvel.schedules.account.7", "stream.orvel.artifact", ""})
        EXPECT_EQ(parse_artifact_continuity_stream_account(other).value(), std::nullopt) << other;
}

TEST(ArtifactContinuityShape, PayloadDataLeavesAbsentMembersOut) {
    auto bare = artifact_record("doc.bare");
    // The whole object is compared, so one extra member fails the test. That proves the unset
    // members, such as projectId, blobId and parentId, are left out and not written as null, while
    // provenance keeps its sourceId and metadata as explicit nulls.
    const auto data = build_artifact_continuity_data(bare, "account.42", std::nullopt);
    EXPECT_EQ(data, (nlohmann::json{{"documentId", "doc.bare"},
                                    {"title", "Notes doc.bare"},
                                    {"ownerAccountRef", "account.42"},
                                    {"status", "created"},
                                    {"kind", "document"},
                                    {"tags", nlohmann::json::array()},
                                    {"blocks", nlohmann::json::array()},
                                    {"provenance",
                                     {{"sourceKind", "user"},
                                      {"sourceId", nullptr},
                                      {"sourceMessageIds", nlohmann::json::array()},
                                      {"metadata", nullptr}}},
                                    {"artifactContentHash", bare.content_hash},
                                    {"createdAt", "2026-02-01T10:00:00.123Z"},
                                    {"updatedAt", "2026-02-01T10:00:01.456Z"}}));

    // Revision 4 makes the status "updated", where the first revision of the bare record reads
    // "created". The optional members are filled in here so that each one's name in the payload
    // can be checked.
    auto full = artifact_record("file.full", 4, ArtifactKind::image);
    full.project_id = "project.one";
    full.tags = {"a", "b"};
    full.document_type = "image/png";
    full.authoring_agent_id = "agent.quarn";
    full.blob_id = "blob.one";
    full.local_path = "/home/user/secret.png";
    full.conflict_state = "conflicted";
    full.blocks = {{"block.1", "paragraph", "Hello", true, {{"lang", "en"}}}};
    // The source id comes back as the payload's parentId and as the change's correlation id. Of
    // the two source messages the last, "m1", becomes the causation id.
    full.provenance = {"message", std::string("message.source"), {"m0", "m1"}, {{"k", 1}}};
    full = rehashed(full);
    // The blob's hash is passed in beside the record, which holds only the blob's id. It appears
    // as blobSha256 when given and is left out when the argument is empty, as in the change built
    // below from the same record.
    const auto rich = build_artifact_continuity_data(full, "account.42", std::string(64, 'c'));
    EXPECT_EQ(rich["fileId"], "file.full");
    EXPECT_EQ(rich["status"], "updated");
    EXPECT_EQ(rich["kind"], "image");
    EXPECT_EQ(rich["projectId"], "project.one");
    EXPECT_EQ(rich["tags"], (nlohmann::json{"a", "b"}));
    EXPECT_EQ(rich["documentType"], "image/png");
    EXPECT_EQ(rich["authoringAgentId"], "agent.quarn");
    EXPECT_EQ(rich["blobId"], "blob.one");
    EXPECT_EQ(rich["blobSha256"], std::string(64, 'c'));
    EXPECT_EQ(rich["parentId"], "message.source");
    EXPECT_EQ(rich["blocks"][0]["attributes"], (nlohmann::json{{"lang", "en"}}));
    // What stays on this desktop, and what the envelope carries instead.
    for (const auto* absent : {"localPath", "conflictState", "revision", "documentId"})
        EXPECT_FALSE(rich.contains(absent)) << absent;

    const auto change = artifact_continuity_change(full, "account.42", std::nullopt, "2026-03-01T08:00:00Z");
    EXPECT_EQ(change.correlation_id, "message.source");
    EXPECT_EQ(change.causation_id, "m1");
    EXPECT_FALSE(change.data.contains("blobSha256"));
    EXPECT_TRUE(change.event_id.starts_with("event.orvel.artifact."));
    // The id is the 21 characters of the prefix followed by 32 more, 53 in all. A different length
    // here would show that the way ids are made has changed.
    EXPECT_EQ(change.event_id.size(), std::string_view("event.orvel.artifact.").size() + 32);
    // A record with neither a source id nor source messages falls back on its own artifact id for
    // both correlation and causation, so neither is left empty.
    const auto plain = artifact_continuity_change(bare, "account.42", std::nullopt, "2026-03-01T08:00:00Z");
    EXPECT_EQ(plain.correlation_id, "doc.bare");
    EXPECT_EQ(plain.causation_id, "doc.bare");
    EXPECT_NE(plain.event_id, change.event_id);
    // The tombstone decides the status before the revision does: at revision 3 this record would
    // otherwise read "updated". The lambda changes a copy, so bare stays as the earlier
    // expectations used it.
    EXPECT_EQ(build_artifact_continuity_data(rehashed([&] {
                                                 auto gone = bare;
                                                 gone.revision = 3;
                                                 gone.tombstone = true;
                                                 return gone;
                                             }()),
                                             "account.42", std::nullopt)["status"],
              "deleted");
}

// Two saves of one artifact, an upsert at revision 1 and a tombstone at revision 3, show what
// queueing writes: the signed events, their place in the stream, the answered receipts and the
// stored rows. Stream sequence and artifact revision are separate counts, so the second event has
// sequence 2 and revision 3.
TEST_F(ArtifactContinuity, QueuedEventsChainOnTheAccountStream) {
    const auto first = queue_ok(artifact_record("doc.one"));
    auto gone = artifact_record("doc.one", 3);
    gone.tombstone = true;
    const auto second = queue_ok(rehashed(gone));
    const auto events = artifact_events();
    ASSERT_EQ(events.size(), 2u);
    // The explicit this-> is needed because the new variable has the same name as the method.
    // Without it the initializer would refer to the variable being declared.
    const auto identity = this->identity();

    EXPECT_EQ(events[0].stream_id, kArtifactStream);
    EXPECT_EQ(events[0].stream_sequence, 1);
    EXPECT_EQ(events[0].integrity.previous_event_hash, std::nullopt);
    EXPECT_EQ(events[0].payload.domain, "folvane");
    EXPECT_EQ(events[0].payload.event_type, "folvane.upserted");
    EXPECT_EQ(events[0].payload.data["status"], "created");
    EXPECT_EQ(events[1].stream_sequence, 2);
    // Each link is the content hash of the event before it, and the first event has none. Changing
    // how an event is hashed therefore also changes the link stored in its successor.
    EXPECT_EQ(events[1].integrity.previous_event_hash, events[0].integrity.content_hash);
    EXPECT_EQ(events[1].payload.event_type, "document.tombstoned");
    EXPECT_EQ(events[1].payload.data["status"], "deleted");
    EXPECT_EQ(events[1].revision, 3);
    EXPECT_TRUE(events[1].tombstone);

    // Whole seconds for the event; the record keeps the precision the store gave it.
    EXPECT_EQ(events[0].occurred_at, "2026-03-01T08:00:00Z");
    // The clock value repeats the event's own time with a counter of 0 and names this device.
    // Signature and origin below must name the same installation, since the outbox later compares
    // the origin's device with the row's device column.
    EXPECT_EQ(events[0].hlc, (ContinuityHlc{"2026-03-01T08:00:00Z", 0, identity.device_id}));
    EXPECT_EQ(events[0].origin, (ContinuityOrigin{"account.42", "orvel", identity.device_id, identity.runtime_id}));
    EXPECT_EQ(events[0].signature.key_id, identity.public_key.key_id);
    EXPECT_EQ(events[0].payload.data["createdAt"], "2026-02-01T10:00:00.123Z");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT received_at FROM ombrel_continuity_ledger WHERE event_id = ?1",
                                             events[0].event_id)
                  .value(),
              "2026-03-01T08:00:00Z");

    // The receipt id is derived and not random: the prefix plus the first 24 hex digits of the
    // SHA-256 of the event id. Whoever knows the event can work out its receipt.
    EXPECT_EQ(first.receipt_id, "receipt.artifact.outbox." + sha256_hex(events[0].event_id).substr(0, 24));
    EXPECT_EQ(first.event_id, events[0].event_id);
    EXPECT_EQ(first.artifact_id, "doc.one");
    EXPECT_EQ(first.revision, 1);
    EXPECT_EQ(first.status, "queued");
    EXPECT_EQ(first.event_type, "folvane.upserted");
    EXPECT_EQ(first.dispatch_dependency,
              "Waiting for an authenticated Ombrel pull and matching signed acknowledgement");
    EXPECT_EQ(first.sync_receipt_id, std::nullopt);
    EXPECT_EQ(first.updated_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(first.owner_account_ref, "account.42");
    EXPECT_EQ(second.event_type, "document.tombstoned");

    // The receipt row and its item, newest first.
    const auto stored = items();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].receipt_id, second.receipt_id);
    // The key joins artifact id, revision and content hash, here "artifact:doc.one:1:" and the
    // hash. The fingerprint below covers the whole record instead, so it also changes with members
    // that leave the key alone. Together they tell a true repeat from a reused key.
    EXPECT_EQ(stored[1].idempotency_key, "artifact:doc.one:1:" + artifact_record("doc.one").content_hash);
    EXPECT_EQ(stored[1].request_fingerprint,
              canonical_json_sha256_hex(artifacts::ArtifactRecord_to_json_value(artifact_record("doc.one"))).value());
    // The plain columns repeat part of what the sealed text holds: request_id is the artifact id,
    // and device_id is this installation. Reads check the device column against the item, so the
    // two must be written alike.
    EXPECT_EQ(db().query_scalar<std::string>(
                      "SELECT request_id || '|' || device_id || '|' || status || '|' || created_at FROM "
                      "ombrel_continuity_receipts WHERE receipt_id = ?1",
                      first.receipt_id)
                  .value(),
              "doc.one|" + identity.device_id + "|queued|2026-03-01T08:00:00Z");
    // Sealed at rest.
    EXPECT_TRUE(db().query_scalar<std::string>("SELECT receipt_json FROM ombrel_continuity_receipts WHERE "
                                               "receipt_id = ?1",
                                               first.receipt_id)
                    .value()
                    .starts_with("orvel-field:v3:"));
}

// An attachment's event must carry the hash of a completed blob. While the manifest is still
// pending the save is refused, and neither an event nor an outbox row remains from the attempt.
TEST_F(ArtifactContinuity, AnAttachmentWithoutAVerifiedBlobStoresNothing) {
    auto attachment = artifact_record("attachment.one", 1, ArtifactKind::attachment);
    attachment.blob_id = "blob.pending";
    attachment = rehashed(attachment);
    blob_manifest("blob.pending", "pending", std::string(64, 'a'));
    const auto refused = queue(attachment);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kAttachmentBlobUnverified);
    EXPECT_EQ(ledger_rows(), 0);
    EXPECT_EQ(outbox_rows(), 0);

    // Complete, its hash travels with the event.
    blob_manifest("blob.done", "complete", std::string(64, 'b'));
    // Only the blob id changes, from the pending manifest to the complete one. The payload's hash
    // is then the one stored in that manifest, which shows that queueing looks it up and does not
    // take it from the record.
    attachment.blob_id = "blob.done";
    queue_ok(rehashed(attachment));
    EXPECT_EQ(artifact_events().at(0).payload.data["blobSha256"], std::string(64, 'b'));
    EXPECT_EQ(artifact_events().at(0).payload.event_type, "attachment.linked");
}

// Saving an unchanged record twice is answered with the first receipt and event, and both tables
// stay at one row. A caller can repeat a save whose answer it lost without adding a second event
// to the stream.
TEST_F(ArtifactOutbox, TheSameRecordAgainAnswersTheFirstReceipt) {
    const auto record = artifact_record("doc.one");
    const auto first = queue_ok(record);
    const auto again = queue_ok(record);
    EXPECT_EQ(again.receipt_id, first.receipt_id);
    EXPECT_EQ(again.event_id, first.event_id);
    EXPECT_EQ(ledger_rows(), 1);
    EXPECT_EQ(outbox_rows(), 1);

    // The same id, revision and hash with anything else changed.
    for (const auto& change : {std::string("updatedAt"), std::string("conflictState")}) {
        // The copy keeps its content hash, so the idempotency key is the same as before while the
        // fingerprint of the whole record differs. That pair is refused: answering the old receipt
        // would drop the change without a word.
        auto other = record;
        if (change == "updatedAt") other.updated_at = "2026-02-01T11:00:00.000Z";
        else other.conflict_state = "conflicted";
        const auto refused = queue(other);
        ASSERT_FALSE(refused) << change;
        EXPECT_EQ(refused.error(), "Artifact idempotency key was reused with different content.") << change;
    }
    EXPECT_EQ(ledger_rows(), 1);
}

// Items of several devices can stand under one account, and the same record gives the same key on
// each. A repeat counts only against an item whose event came from this device, so a foreign one
// must not be answered as ours.
TEST_F(ArtifactOutbox, AnotherDevicesItemUnderTheSameKeyIsNoReplay) {
    const auto record = artifact_record("doc.one");
    queue_ok(record);
    auto foreign = items().at(0);
    foreign.receipt_id = "receipt.artifact.outbox.foreign";
    // The device is changed inside the event before the item is inserted, so the stored row agrees
    // with its own content. It reads without error and is passed over for its origin, not for
    // damage.
    foreign.event.origin.device_id = "device.other";
    foreign.request_fingerprint = std::string(64, '0');
    ASSERT_TRUE(insert_artifact_outbox_receipt(db(), data_keys_, "account.42", foreign));
    // The later date puts the foreign item in front of ours in a newest-first read, where a search
    // by key alone would meet it first.
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET created_at = '2027-01-01T00:00:00Z' WHERE "
                         "receipt_id = 'receipt.artifact.outbox.foreign'"));
    // Ours was deleted from the view: only the foreign one remains to be found.
    ASSERT_TRUE(db().run("DELETE FROM ombrel_continuity_receipts WHERE kind = 'desktop-artifact-outbox' AND "
                         "receipt_id <> 'receipt.artifact.outbox.foreign'"));
    const auto fresh = queue_ok(record);
    EXPECT_NE(fresh.receipt_id, "receipt.artifact.outbox.foreign");
    // The first event stays in the ledger although its outbox row was deleted, so queueing the
    // record anew brings the count to 2.
    EXPECT_EQ(ledger_rows(), 2);
}

// One row whose device column disagrees with its item makes the whole read fail, even though the
// other row is intact. Queueing an unrelated artifact and the readiness check fail with it, so no
// event is added while the outbox can't be read in full.
TEST_F(ArtifactOutbox, ReadsFailClosedOnAWronglyBoundRow) {
    const auto receipt = queue_ok(artifact_record("doc.one"));
    queue_ok(artifact_record("doc.two"));
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET device_id = 'device.other' WHERE receipt_id = ?1",
                         receipt.receipt_id));
    const auto read = read_artifact_outbox_receipts(db(), data_keys_, authority_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "continuity_data_unavailable: protected artifact outbox device binding failed");
    // Queueing for the account reads them too.
    const auto queued = queue(artifact_record("doc.three"));
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), read.error());
    EXPECT_FALSE(check_artifact_outbox_ready(db(), keys(), authority_));

    // Bound again, the rows read.
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET device_id = ?1", identity().device_id));
    ASSERT_TRUE(read_artifact_outbox_receipts(db(), data_keys_, authority_));
}

// For four kinds of damage to one of two rows, the plain read, the readiness check and a save must
// all give the same refusal. The text tells how far reading got: the device column, the form of
// the sealed text, its authentication under the row's binding, or the decoding of the opened item.
TEST_F(ArtifactOutbox, EveryReadFailsClosedOnADamagedRowWithThatRowsText) {
    const auto one = queue_ok(artifact_record("doc.one"));
    const auto two = queue_ok(artifact_record("doc.two"));
    // Builds a damage step from an SQL assignment in which ?1 is the other row's receipt id and ?2
    // the row to damage. The text is captured by value because the inner lambda outlives this
    // call; the receipts are captured by reference and last for the whole test.
    const auto set = [&](const std::string& assignment) {
        return [this, assignment, &one, &two] {
            ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET " + assignment + " WHERE receipt_id = ?2",
                                 two.receipt_id, one.receipt_id));
        };
    };
    struct Damage {
        std::string what;
        std::function<void()> make;
        std::string refusal;
    };
    const std::vector<Damage> damages{
        {"its device column changed", set("device_id = 'device.other' || ?1"),
         "continuity_data_unavailable: protected artifact outbox device binding failed"},
        {"a plain text where the sealed one was", set("receipt_json = '{}' || ?1"),
         std::string(kContinuityVerificationFailed)},
        {"another row's sealed text in it",
         set("receipt_json = (SELECT other.receipt_json FROM ombrel_continuity_receipts AS other WHERE "
             "other.receipt_id = ?1)"),
         std::string(kContinuityAuthenticationFailed)},
        {"sealed under its binding, but no item",
         [&] {
             // The text is sealed with the account, receipt id, kind and device that belong to
             // this row, so it opens without complaint. Only then does decoding find a number
             // where receiptId needs a string, which is the one way to reach the last refusal.
             ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET receipt_json = ?2 WHERE receipt_id = ?1",
                                  one.receipt_id,
                                  seal_field_at_rest(db(), data_keys_,
                                                     account_receipt_binding("account.42", one.receipt_id,
                                                                             kArtifactOutboxKind, identity().device_id),
                                                     R"({"receiptId":1})")
                                      .value()));
         },
         "Unable to decode protected desktop artifact outbox item."},
    };
    // The row is saved before the first damage, so every round can put back the original device
    // and sealed text. Without that the second case would still meet the damage of the first, and
    // its refusal would prove nothing.
    const auto kept = db().query_all(
        "SELECT receipt_id, device_id, receipt_json FROM ombrel_continuity_receipts WHERE receipt_id = ?1",
        [](const db::Statement& row) { return std::array{row.column_text(0), row.column_text(1), row.column_text(2)}; },
        one.receipt_id).value().at(0);
    for (const auto& damage : damages) {
        damage.make();
        const auto read = read_artifact_outbox_receipts(db(), data_keys_, authority_);
        ASSERT_FALSE(read) << damage.what;
        EXPECT_EQ(read.error(), damage.refusal) << damage.what;
        const auto ready = check_artifact_outbox_ready(db(), keys(), authority_);
        ASSERT_FALSE(ready) << damage.what;
        EXPECT_EQ(ready.error(), damage.refusal) << damage.what;
        const auto queued = queue(artifact_record("doc.three"));
        ASSERT_FALSE(queued) << damage.what;
        EXPECT_EQ(queued.error(), damage.refusal) << damage.what;
        ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET device_id = ?2, receipt_json = ?3 WHERE receipt_id = ?1",
                             kept[0], kept[1], kept[2]));
        // The row must read again before the next round. This also shows that a refused read
        // leaves nothing behind that spoils later ones.
        ASSERT_TRUE(read_artifact_outbox_receipts(db(), data_keys_, authority_)) << damage.what;
    }
    // Each round tried to queue a third artifact, yet only the first two events are there. A
    // refusal writes nothing to the ledger.
    EXPECT_EQ(ledger_rows(), 2);
}

// What the outbox reads as, by the names given to its receipts: each and its
// status, newest first, or the read's refusal.
class ProvenArtifactOutbox : public ArtifactOutbox {
protected:
    // The base set-up comes first because queueing needs its workspace. The closing view() does
    // more than check the order: it is the read that proves all three rows, so each test starts
    // with an outbox that has already been read and a change log that is in place.
    void SetUp() override {
        ArtifactOutbox::SetUp();
        for (const auto* name : {"one", "two", "three"}) names_[queue_ok(artifact_record(name)).receipt_id] = name;
        ASSERT_TRUE(continuity_receipt_changes_are_logged(db()).value());
        // The rowid is selected by name because * leaves it out. It lands in column 0 and the
        // table's own columns follow from 1 to 8, the order in which restore() binds them again.
        kept_ = db().query_all("SELECT rowid, * FROM ombrel_continuity_receipts", [](const db::Statement& row) {
                        std::vector<std::string> columns;
                        for (int i = 0; i < row.column_count(); ++i) columns.push_back(row.column_text(i));
                        return columns;
                    })
                    .value();
        ASSERT_EQ(view(), "three:queued two:queued one:queued");
    }

    // Turns a read into one comparable line, such as "three:queued two:delivered one:queued", or
    // into the refusal's text. A receipt that SetUp didn't queue has no name and would show as
    // ":queued", so an unexpected row can't pass for a known one.
    std::string view() {
        const auto read = read_artifact_outbox_receipts(db(), data_keys_, authority_);
        if (!read) return read.error();
        std::string text;
        for (const auto& receipt : *read)
            text += (text.empty() ? "" : " ") + names_[receipt.receipt_id] + ":" + receipt.status;
        return text;
    }

    // The map goes from receipt id to name, so finding an id means searching it by value. The
    // names are distinct, which makes the first match the only one.
    std::string receipt(std::string_view name) {
        for (const auto& [id, named] : names_)
            if (named == name) return id;
        return {};
    }

    // A failed ASSERT leaves only this function, not the test that called it. The failure is still
    // recorded, and the SQL in the message tells which step it was.
    void run(const std::string& sql) { ASSERT_TRUE(db().execute(sql)) << sql; }

    // The rows as queued, under their own rowids, and the log's triggers as the store keeps them.
    void restore() {
        // The triggers go back before the rows are rewritten, because one case drops a trigger and
        // the delete and inserts below must be logged like any other change.
        ASSERT_TRUE(ensure_continuity_receipt_change_log(db()));
        // Deleting everything first clears out rows that a case inserted under a new receipt id,
        // and frees the rowids that the kept rows take again.
        run("DELETE FROM ombrel_continuity_receipts");
        for (const auto& row : kept_)
            ASSERT_TRUE(db().run("INSERT INTO ombrel_continuity_receipts (rowid, owner_account_ref, receipt_id, "
                                 "request_id, device_id, kind, status, receipt_json, created_at) VALUES "
                                 "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                 row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8]));
    }

    // From receipt id to the short name of the artifact it was queued for.
    std::map<std::string, std::string> names_;
    // The rows as SetUp left them, rowid first, all columns as text. restore() depends on nothing
    // else, so a case may change the table as it likes.
    std::vector<std::vector<std::string>> kept_;
};

// Once proven, the outbox is read again only where rows were written: every way a
// row can change, by any connection, shows in the next read and the next save.
TEST_F(ProvenArtifactOutbox, EveryWayARowCanChangeShowsInTheNextRead) {
    const auto where = [&](std::string_view name) { return " WHERE receipt_id = '" + receipt(name) + "'"; };
    // Opens the same workspace a second time and closes it when the lambda ends. The change must
    // be noticed from what is in the database, since nothing in the first connection's memory took
    // part in it.
    const auto other_connection = [&](const std::string& sql) {
        auto other = open_workspace_db(workspace_.root()).value();
        ASSERT_TRUE(other.execute(sql)) << sql;
    };
    const std::string device_refusal = "continuity_data_unavailable: protected artifact outbox device binding failed";
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string read;  // as view() gives it
        bool refused = false;
    };
    const std::vector<Case> cases{
        {"resealed as delivered",
         [&] {
             // In the newest-first order three, two, one, position 1 is "two". Resealing updates
             // the status column and the sealed text together, so this is a proper change: the
             // read follows it and does not refuse.
             auto item = items().at(1);
             item.status = "delivered";
             item.sync_receipt_id = "ack.one";
             ASSERT_TRUE(reseal_continuity_receipt(db(), data_keys_, "account.42", kArtifactOutboxKind,
                                                   item.receipt_id, item.event.origin.device_id, item.status,
                                                   ArtifactOutboxItem_write_json(item).value()));
         },
         "three:queued two:delivered one:queued"},
        {"created later", [&] { run("UPDATE ombrel_continuity_receipts SET created_at = '2027-01-01T00:00:00Z'" + where("one")); },
         "one:queued three:queued two:queued"},
        {"of another kind", [&] { run("UPDATE ombrel_continuity_receipts SET kind = 'desktop-outbox'" + where("two")); },
         "three:queued one:queued"},
        {"of another account",
         [&] { run("UPDATE ombrel_continuity_receipts SET owner_account_ref = 'account.43'" + where("two")); },
         "three:queued one:queued"},
        {"deleted", [&] { run("DELETE FROM ombrel_continuity_receipts" + where("three")); }, "two:queued one:queued"},
        {"inserted with another row's sealed text",
         [&] {
             // The copied text was sealed for the receipt id of "one", while the new row is named
             // "extra". Because the receipt id is part of the binding, opening the text under the
             // new row fails to authenticate.
             run("INSERT INTO ombrel_continuity_receipts SELECT owner_account_ref, 'receipt.artifact.outbox.extra', "
                 "request_id, device_id, kind, status, receipt_json, '2027-01-01T00:00:00Z' FROM "
                 "ombrel_continuity_receipts" + where("one"));
         },
         std::string(kContinuityAuthenticationFailed), true},
        {"deleted, and another row inserted in its place",
         [&] {
             // The new row takes over the rowid just freed, so the number of rows and their rowids
             // are the same as before. A check that compared only those would miss the exchange.
             // The text copied from "two" is bound to another receipt id and fails to
             // authenticate.
             run("DELETE FROM ombrel_continuity_receipts" + where("three"));
             run("INSERT INTO ombrel_continuity_receipts (rowid, owner_account_ref, receipt_id, request_id, device_id, "
                 "kind, status, receipt_json, created_at) SELECT " + kept_.at(2).at(0) + ", owner_account_ref, "
                 "'receipt.artifact.outbox.0', request_id, device_id, kind, status, receipt_json, created_at FROM "
                 "ombrel_continuity_receipts" + where("two"));
         },
         std::string(kContinuityAuthenticationFailed), true},
        {"its device changed by another connection",
         [&] { other_connection("UPDATE ombrel_continuity_receipts SET device_id = 'device.other'" + where("two")); },
         device_refusal, true},
        {"its device changed after the log's triggers were dropped",
         [&] {
             // With its trigger gone, the update leaves no entry in the change log. The read must
             // notice that the log can't be relied on and open the rows again, instead of taking a
             // quiet log for an unchanged table.
             run("DROP TRIGGER trg_continuity_receipts_updated");
             run("UPDATE ombrel_continuity_receipts SET device_id = 'device.other'" + where("one"));
         },
         device_refusal, true},
        {"its device changed after the log was emptied",
         [&] {
             // An empty log must not be read as "nothing has changed". The entries that the
             // earlier read had accounted for are gone, and the update comes after that.
             run("DELETE FROM ombrel_continuity_receipt_changes");
             run("UPDATE ombrel_continuity_receipts SET device_id = 'device.other'" + where("one"));
         },
         device_refusal, true},
        {"its text changed after the log's newest entries were taken away",
         [&] {
             // Only the oldest entries stay, so the log ends earlier than it did at the last read.
             // Entries written from then on must not be mistaken for ones already seen.
             run("DELETE FROM ombrel_continuity_receipt_changes WHERE change_id > 1");
             run("UPDATE ombrel_continuity_receipts SET receipt_json = '{}'" + where("three"));
         },
         std::string(kContinuityVerificationFailed), true},
        {"resealed as delivered, read, and rolled back",
         [&] {
             // The read inside the transaction proves a row that the rollback then takes back.
             // What was learned there must not outlive it, or "three" would go on reading as
             // delivered.
             run("BEGIN");
             auto item = items().at(0);
             item.status = "delivered";
             ASSERT_TRUE(reseal_continuity_receipt(db(), data_keys_, "account.42", kArtifactOutboxKind,
                                                   item.receipt_id, item.event.origin.device_id, item.status,
                                                   ArtifactOutboxItem_write_json(item).value()));
             ASSERT_EQ(view(), "three:delivered two:queued one:queued");
             run("ROLLBACK");
         },
         "three:queued two:queued one:queued"},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(view(), c.read) << c.what;
        // The readiness check must agree with the read that came just before it, refusing the same
        // cases with the same text. A save relies on this check, so a gap between the two would
        // let it pass over damage that a read reports.
        const auto ready = check_artifact_outbox_ready(db(), keys(), authority_);
        EXPECT_EQ(ready.has_value(), !c.refused) << c.what;
        if (!ready) {
            EXPECT_EQ(ready.error(), c.read) << c.what;
        }
        restore();
        // After each case, including the refused ones, the restored rows must read as they did at
        // the start. This shows that neither a refusal nor a changed status lingers, and it proves
        // the outbox again for the next case.
        EXPECT_EQ(view(), "three:queued two:queued one:queued") << c.what;
    }
    EXPECT_EQ(ledger_rows(), 3);
}

// After the check, a replay finds the earlier item under its key however the
// outbox was proven, and a new revision queues.
TEST_F(ProvenArtifactOutbox, AReplayFindsItsItemAfterTheOutboxWasReadAgain) {
    auto replayed = queue_ok(artifact_record("two"));
    EXPECT_EQ(names_[replayed.receipt_id], "two");
    run("UPDATE ombrel_continuity_receipts SET created_at = '2027-01-01T00:00:00Z'" + std::string(" WHERE receipt_id = '") +
        receipt("one") + "'");
    const auto ready = check_artifact_outbox_ready(db(), keys(), authority_).value();
    replayed = queue_artifact_continuity_event(db(), keys(), ready, artifact_record("one"), authority_, clock_).value();
    EXPECT_EQ(names_[replayed.receipt_id], "one");
    // The same readiness result serves a second save. Revision 2 gives another key, so nothing
    // earlier matches and a new item is queued: three from SetUp plus this one make 4 in both
    // tables.
    const auto next = queue_artifact_continuity_event(db(), keys(), ready, artifact_record("one", 2), authority_, clock_);
    ASSERT_TRUE(next) << next.error();
    // contains() is used because names_[...] would add the unknown id to the map.
    EXPECT_FALSE(names_.contains(next->receipt_id));
    EXPECT_EQ(ledger_rows(), 4);
    EXPECT_EQ(outbox_rows(), 4);
}

// Passes every call on, counting the reads.
class CountingKeyStore final : public OsKeyringKeyStore {
public:
    explicit CountingKeyStore(OsKeyringKeyStore& inner) : inner_(inner) {}
    Result<std::optional<StoredKey>> read_key(std::string_view account) override {
        // Counted before the call is passed on, so a read that fails counts as well. Writes and
        // deletes are not counted.
        ++reads;
        return inner_.read_key(account);
    }
    Status write_key(std::string_view account, const StoredKey& key) override { return inner_.write_key(account, key); }
    Status delete_key(std::string_view account) override { return inner_.delete_key(account); }
    int reads = 0;

private:
    OsKeyringKeyStore& inner_;
};

// The data key is fetched once for a whole read, not once per row: four rows to open, one request.
// Once the rows are proven the count is 0, since nothing has to be opened.
TEST_F(ArtifactOutbox, AWholeReadAsksTheCredentialStoreForTheDataKeyOnce) {
    for (const auto* id : {"doc.one", "doc.two", "doc.three", "doc.four"}) queue_ok(artifact_record(id));
    // Each row sealed anew, so a read opens every one of them.
    const auto reseal_all = [&] {
        const auto items = read_artifact_outbox_items(db(), data_keys_, authority_);
        ASSERT_TRUE(items) << items.error();
        for (const auto& item : *items)
            ASSERT_TRUE(reseal_continuity_receipt(db(), data_keys_, "account.42", kArtifactOutboxKind, item.receipt_id,
                                                  item.event.origin.device_id, item.status,
                                                  ArtifactOutboxItem_write_json(item).value()));
    };
    reseal_all();
    CountingKeyStore counted(data_keys_);
    ASSERT_EQ(read_artifact_outbox_items(db(), counted, authority_).value().size(), 4u);
    EXPECT_EQ(counted.reads, 1);
    reseal_all();
    counted.reads = 0;
    // Resealed and counted afresh, so the readiness check has to open the rows by itself. It too
    // may ask for the key only once.
    ASSERT_TRUE(check_artifact_outbox_ready(db(), {counted, signing_keys_}, authority_));
    EXPECT_EQ(counted.reads, 1);
    // Rows as a read proved them are not opened again: a save costs what was queued since.
    counted.reads = 0;
    ASSERT_EQ(read_artifact_outbox_items(db(), counted, authority_).value().size(), 4u);
    ASSERT_TRUE(check_artifact_outbox_ready(db(), {counted, signing_keys_}, authority_));
    EXPECT_EQ(counted.reads, 0);
}

// Here the check and the save are separate calls, with the result of the first handed to the
// second. The save must still find the earlier item by its key and compare the fingerprints, with
// the same answers as when both steps run together.
TEST_F(ArtifactOutbox, AfterTheReadinessCheckTheEarlierItemIsFoundByItsKey) {
    const auto record = artifact_record("doc.one");
    const auto first = queue_ok(record);
    // A second item is queued so that "doc.one" is not the newest row. A search that looked only
    // at the latest item would fail here.
    queue_ok(artifact_record("doc.two"));
    const auto changed = [&](const std::function<void(artifacts::ArtifactRecord&)>& change) {
        auto other = record;
        change(other);
        return other;
    };
    struct Case {
        std::string what;
        artifacts::ArtifactRecord record;
        // Empty means the record is a true repeat and must be answered with the first receipt and
        // event.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"the same record", record, std::nullopt},
        {"only updatedAt changed", changed([](auto& r) { r.updated_at = "2026-02-01T11:00:00.000Z"; }),
         "Artifact idempotency key was reused with different content."},
        {"only conflictState changed", changed([](auto& r) { r.conflict_state = "conflicted"; }),
         "Artifact idempotency key was reused with different content."},
    };
    for (const auto& c : cases) {
        const auto ready = check_artifact_outbox_ready(db(), keys(), authority_);
        ASSERT_TRUE(ready) << ready.error();
        const auto queued = queue_artifact_continuity_event(db(), keys(), *ready, c.record, authority_, clock_);
        if (c.refusal) {
            ASSERT_FALSE(queued) << c.what;
            EXPECT_EQ(queued.error(), *c.refusal) << c.what;
        } else {
            ASSERT_TRUE(queued) << c.what << ": " << queued.error();
            EXPECT_EQ(queued->receipt_id, first.receipt_id) << c.what;
            EXPECT_EQ(queued->event_id, first.event_id) << c.what;
        }
    }
    // One replay and two refusals have added nothing: both tables still hold the two items queued
    // at the start.
    EXPECT_EQ(ledger_rows(), 2);
    EXPECT_EQ(outbox_rows(), 2);

    // A new revision is no replay.
    const auto ready = check_artifact_outbox_ready(db(), keys(), authority_).value();
    const auto next = queue_artifact_continuity_event(db(), keys(), ready, artifact_record("doc.one", 2), authority_,
                                                      clock_);
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->event_id, first.event_id);
    EXPECT_EQ(ledger_rows(), 3);
}

// Between the readiness check and the save the row may change. The save must therefore answer from
// the row as it now stands and not from what the check saw. The three steps change it to
// delivered, to damaged and to gone, each time with a fresh check taken beforehand.
TEST_F(ArtifactOutbox, TheEarlierItemIsAnsweredAsStoredWhenItChangedAfterTheReadinessCheck) {
    const auto record = artifact_record("doc.one");
    const auto first = queue_ok(record);

    // Delivered meanwhile: the replay says so.
    auto ready = check_artifact_outbox_ready(db(), keys(), authority_).value();
    FixedClock later{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};
    ASSERT_EQ(mark_artifact_outbox_receipts_delivered(db(), data_keys_, authority_, kArtifactStream,
                                                      std::vector<std::string>{first.event_id}, "ack.one", later)
                  .value(),
              1);
    // The readiness result is older than the delivery. The receipt still comes back as delivered
    // with its acknowledgement, because an answer from the earlier state would tell the caller
    // that the item is waiting.
    const auto replay = queue_artifact_continuity_event(db(), keys(), ready, record, authority_, clock_);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(replay->receipt_id, first.receipt_id);
    EXPECT_EQ(replay->status, "delivered");
    EXPECT_EQ(replay->sync_receipt_id, "ack.one");

    // Damaged meanwhile: refused with the row's text.
    ready = check_artifact_outbox_ready(db(), keys(), authority_).value();
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET device_id = 'device.other' WHERE receipt_id = ?1",
                         first.receipt_id));
    const auto damaged = queue_artifact_continuity_event(db(), keys(), ready, record, authority_, clock_);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "continuity_data_unavailable: protected artifact outbox device binding failed");
    // The column is put right before the next check, which would otherwise refuse and give no
    // readiness result to save with.
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET device_id = ?1", identity().device_id));

    // Gone meanwhile: nothing earlier is left, so the record is queued anew.
    ready = check_artifact_outbox_ready(db(), keys(), authority_).value();
    ASSERT_TRUE(db().run("DELETE FROM ombrel_continuity_receipts WHERE receipt_id = ?1", first.receipt_id));
    const auto fresh = queue_artifact_continuity_event(db(), keys(), ready, record, authority_, clock_);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->status, "queued");
    EXPECT_EQ(outbox_rows(), 1);
    // The deleted row is replaced, so the outbox holds one item, but the ledger kept the first
    // event and now has two for the same record.
    EXPECT_EQ(ledger_rows(), 2);
}

// An artifact without an owner stays local. Two layers hold to this: queueing refuses the record,
// and the outbox insert refuses an ownerless item even when the caller names an account. An owner
// other than the signed-in account is refused with a text of its own.
TEST_F(ArtifactOutbox, OwnerlessRecordsNeverEnterTheOutbox) {
    auto local = artifact_record("doc.local");
    local.owner_account_ref.reset();
    const auto refused = queue(local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "local-only artifacts cannot enter continuity sync");
    local.owner_account_ref = "account.43";
    EXPECT_EQ(queue(local).error(), "account_authority_denied: request belongs to another account");
    EXPECT_EQ(ledger_rows(), 0);

    queue_ok(artifact_record("doc.one"));
    auto item = items().at(0);
    item.owner_account_ref.reset();
    EXPECT_EQ(insert_artifact_outbox_receipt(db(), data_keys_, "account.42", item).error(),
              "local-only artifacts cannot enter continuity outbox");
}

// An acknowledgement names a stream and a list of events, and an item is marked only if both fit
// and it is still queued. Of the three listed ids two belong to queued items and the third matches
// nothing, which is no error, so the count is 2.
TEST_F(ArtifactOutbox, AnAcknowledgementMarksOnlyItsListedEventsOnce) {
    const auto one = queue_ok(artifact_record("doc.one"));
    const auto two = queue_ok(artifact_record("doc.two"));
    const auto three = queue_ok(artifact_record("doc.three"));
    const std::vector<std::string> listed{one.event_id, three.event_id, "event.elsewhere"};
    FixedClock later{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};

    // The events listed are real, but the stream belongs to another account. Nothing is marked, so
    // the event ids alone are not enough.
    EXPECT_EQ(mark_artifact_outbox_receipts_delivered(db(), data_keys_, authority_, "stream.orvel.artifacts.account.43",
                                                      listed, "ack.zero", later)
                  .value(),
              0);
    EXPECT_EQ(mark_artifact_outbox_receipts_delivered(db(), data_keys_, authority_, kArtifactStream, listed,
                                                      "ack.one", later)
                  .value(),
              2);
    const auto receipts = read_artifact_outbox_receipts(db(), data_keys_, authority_).value();
    ASSERT_EQ(receipts.size(), 3u);
    for (const auto& receipt : receipts) {
        const bool delivered = receipt.receipt_id != two.receipt_id;
        EXPECT_EQ(receipt.status, delivered ? "delivered" : "queued") << receipt.artifact_id;
        EXPECT_EQ(receipt.sync_receipt_id, delivered ? std::optional<std::string>("ack.one") : std::nullopt);
        // The delivered items take the time of the acknowledgement as updated_at, here midnight of
        // 2 March from the later clock. The one not listed keeps the time at which it was queued.
        EXPECT_EQ(receipt.updated_at, delivered ? "2026-03-02T00:00:00Z" : "2026-03-01T08:00:00Z");
        EXPECT_EQ(receipt.dispatch_dependency,
                  "Waiting for an authenticated Ombrel pull and matching signed acknowledgement");
    }
    // Counts by the plain status column, while the receipts above came from the sealed text.
    // Marking has to change both, or queries on the column would disagree with the items.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'desktop-artifact-outbox' AND "
                    "status = 'delivered'"),
              2);
    // Delivered items are never matched again.
    EXPECT_EQ(mark_artifact_outbox_receipts_delivered(db(), data_keys_, authority_, kArtifactStream, listed,
                                                      "ack.two", later)
                  .value(),
              0);
    // The last of the newest-first receipts is the first one queued. It still names "ack.one", so
    // repeating an acknowledgement under another id does not overwrite the record of the first.
    EXPECT_EQ(read_artifact_outbox_receipts(db(), data_keys_, authority_).value().back().sync_receipt_id, "ack.one");

    // A damaged row is passed over so the others still get marked.
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_receipts SET receipt_json = 'garbage' WHERE receipt_id = ?1",
                         one.receipt_id));
    // Marking differs here from reading, which refuses the whole outbox for one damaged row. The
    // acknowledgement for an intact item still takes effect, and the damage shows in the next
    // read.
    EXPECT_EQ(mark_artifact_outbox_receipts_delivered(db(), data_keys_, authority_, kArtifactStream,
                                                      std::vector<std::string>{two.event_id}, "ack.three", later)
                  .value(),
              1);
}

// The sealed text of an item must survive a round trip, so its form is fixed here: the order of
// the members, null for an empty optional when writing, and what reading accepts. The array form
// goes by position, which makes the order of the nine members part of the format.
TEST(ArtifactOutboxItemRecord, ReadsTheObjectAndArrayFormsStrictly) {
    ArtifactOutboxItem item;
    item.receipt_id = "receipt.artifact.outbox.one";
    item.idempotency_key = "artifact:doc.one:1:hash";
    item.request_fingerprint = std::string(64, 'f');
    item.status = "queued";
    item.event.event_id = "event.orvel.artifact.one";
    item.event.stream_id = std::string(kArtifactStream);
    item.event.origin = {"account.42", "orvel", "device.desk", "runtime.desk"};
    item.event.payload = {"folvane", "folvane.upserted", "doc.one", {{"ownerAccountRef", "account.42"}}};
    item.event.integrity = {"sha256", std::string(64, 'e'), std::nullopt};
    item.created_at = item.updated_at = "2026-03-01T08:00:00Z";
    item.owner_account_ref = "account.42";
    const auto text = ArtifactOutboxItem_write_json(item).value();
    EXPECT_TRUE(text.starts_with(R"({"receiptId":"receipt.artifact.outbox.one","idempotencyKey":)")) << text;
    EXPECT_TRUE(text.ends_with(R"("syncReceiptId":null,"ownerAccountRef":"account.42"})")) << text;
    EXPECT_EQ(ArtifactOutboxItem_deserialize_from_str(text).value(), item);

    const auto event = ContinuityEventEnvelope_to_json_string(item.event).value();
    // The first seven members in array form. The cases below add the last two, the
    // acknowledgement's id and the owner, in different numbers.
    const std::string head = R"("receipt.artifact.outbox.one","artifact:doc.one:1:hash",")" + std::string(64, 'f') +
                             R"(","queued",)" + event + R"(,"2026-03-01T08:00:00Z","2026-03-01T08:00:00Z")";
    EXPECT_EQ(ArtifactOutboxItem_deserialize_from_str("[" + head + R"(,null,"account.42"])").value(), item);
    auto ownerless = item;
    ownerless.owner_account_ref.reset();
    // Eight elements are accepted and leave the owner empty, seven are not. Only the last position
    // may be missing; an empty acknowledgement id has to be written as null. A tenth element is
    // refused as well, where the object form skips members it doesn't know.
    EXPECT_EQ(ArtifactOutboxItem_deserialize_from_str("[" + head + ",null]").value(), ownerless);
    const auto seven = ArtifactOutboxItem_deserialize_from_str("[" + head + "]");
    ASSERT_FALSE(seven);
    EXPECT_TRUE(seven.error().starts_with("invalid length 7, expected struct ArtifactOutboxItem with 9 elements"))
        << seven.error();
    EXPECT_FALSE(ArtifactOutboxItem_deserialize_from_str("[" + head + R"(,null,"account.42",1])"));

    // A newer member is skipped; both optional members may be absent.
    auto object = nlohmann::json::parse(text);
    object["laterMember"] = {{"x", 1}};
    object.erase("syncReceiptId");
    object.erase("ownerAccountRef");
    const auto read = ArtifactOutboxItem_deserialize_from_str(object.dump()).value();
    EXPECT_EQ(read.owner_account_ref, std::nullopt);
    EXPECT_EQ(read.sync_receipt_id, std::nullopt);
    const std::vector<std::string> ids{"event.orvel.artifact.one"};
    // With no owner the item matches no account, although stream and event id fit. The complete
    // item matches the same acknowledgement, and once its status is "delivered" it no longer does,
    // which is what keeps a repeated acknowledgement from marking twice.
    EXPECT_FALSE(artifact_outbox_item_matches_acknowledgement(read, "account.42", kArtifactStream, ids));
    EXPECT_TRUE(artifact_outbox_item_matches_acknowledgement(item, "account.42", kArtifactStream, ids));
    auto delivered = item;
    delivered.status = "delivered";
    EXPECT_FALSE(artifact_outbox_item_matches_acknowledgement(delivered, "account.42", kArtifactStream, ids));

    // A repeated member is an error and neither value wins. A missing one is reported by the first
    // absent name, and text after the end of the object is refused.
    const auto twice = ArtifactOutboxItem_deserialize_from_str(R"({"receiptId":"a","receiptId":"b"})");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().starts_with("duplicate field `receiptId`")) << twice.error();
    const auto missing = ArtifactOutboxItem_deserialize_from_str(R"({"receiptId":"a"})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("missing field `idempotencyKey`")) << missing.error();
    EXPECT_FALSE(ArtifactOutboxItem_deserialize_from_str(text + " x"));
}

// The search needs the same key and the same device. The foreign item stands first and is passed
// over, and of two equal matches the earlier in the list is answered. With a newest-first list
// that means the newest.
TEST(ArtifactOutboxItemRecord, OnlyThisDevicesItemsAreFoundFirstOneWinning) {
    OmbrelInstallationIdentity identity;
    identity.device_id = "device.desk";
    std::vector<ArtifactOutboxItem> items(3);
    items[0].receipt_id = "other";
    items[0].idempotency_key = "artifact:a:1:h";
    items[0].event.origin.device_id = "device.other";
    items[1].receipt_id = "first";
    items[1].idempotency_key = "artifact:a:1:h";
    items[1].event.origin.device_id = "device.desk";
    items[2] = items[1];
    items[2].receipt_id = "second";
    EXPECT_EQ(find_own_artifact_outbox_item(items, "artifact:a:1:h", identity)->receipt_id, "first");
    // Keys are compared exactly, so a difference in case is a different key. No match gives a null
    // pointer, which a caller has to check before using the result.
    EXPECT_EQ(find_own_artifact_outbox_item(items, "artifact:a:1:H", identity), nullptr);
    identity.device_id = "device.third";
    EXPECT_EQ(find_own_artifact_outbox_item(items, "artifact:a:1:h", identity), nullptr);
    // A fixed event id with its expected receipt id pins the derivation itself: the prefix and 24
    // hex digits of the hash. The earlier test works the value out with the same hash function, so
    // a change in that function would show only here.
    EXPECT_EQ(artifact_outbox_receipt_id("event.orvel.artifact.00000000000040008000000000000001"),
              "receipt.artifact.outbox.ccdd5e24aeec49b84cd94615");
}

}  // namespace
}  // namespace orvel
