// Artifact events the phone pushed, merged into the artifact store inside the
// push's transaction.
#include <gtest/gtest.h>

#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"
#include "artifacts_continuity_fixture.h"
#include "ombrel/bridges/artifacts_continuity_import.h"
#include "ombrel/ledger/pushed_event_domains.h"

namespace orvel {
namespace {

using artifacts::ArtifactKind;
using artifacts::ArtifactRecord;

// A phone event of account.42 on its artifact stream; `data` gets the owner
// unless it says otherwise.
ContinuityEventEnvelope phone_event(std::string domain, std::string type, std::string entity, nlohmann::json data,
                                    std::int64_t revision = 1) {
    ContinuityEventEnvelope envelope;
    // The same entity and revision always give the same event id, so building an event twice
    // yields a true repeat, and a later revision yields a new event. The id must be made before
    // `entity` is moved away below.
    envelope.event_id = "event.phone." + entity + "." + std::to_string(revision);
    envelope.stream_id = std::string(testing::kArtifactStream);
    envelope.stream_sequence = revision;
    envelope.occurred_at = "2026-03-01T07:00:00Z";
    envelope.entity_id = std::move(entity);
    envelope.revision = revision;
    envelope.origin = {"account.42", "ombrel", "device.phone.one", "runtime.phone.one"};
    envelope.correlation_id = "correlation.phone";
    envelope.causation_id = "causation.phone";
    // Data that is not an object is left alone so that tests can send it as it is. Without the
    // type check, null data would silently turn into an object with an owner, because indexing a
    // null JSON value by key creates one.
    if (data.is_object() && !data.contains("ownerAccountRef")) data["ownerAccountRef"] = "account.42";
    // The entity is read from the envelope because the parameter has already been moved from.
    envelope.payload = {std::move(domain), std::move(type), envelope.entity_id, std::move(data)};
    envelope.integrity = {"sha256", std::string(64, '7'), std::nullopt};
    return envelope;
}

// Runs only the conversion from event to record, with no store involved, so the stored record and
// the blob manifest are whatever the test passes. On failure the error is reported and an empty
// record returned, so the later checks fail too.
ArtifactRecord built(const ContinuityEventEnvelope& envelope, const std::optional<ArtifactRecord>& existing = {},
                     const std::optional<artifacts::ArtifactBlobManifestSummary>& manifest = {}) {
    auto record = artifact_record_from_continuity_event(envelope, existing, manifest, "account.42");
    EXPECT_TRUE(record) << record.error();
    return record.value_or(ArtifactRecord{});
}

// The kind in the data wins if it can be read; otherwise the event's domain decides, and nothing
// is refused for a bad kind.
TEST(ArtifactImportRecord, KindsFollowTheDataOrElseTheDomain) {
    struct Case {
        std::string domain;
        nlohmann::json kind;
        ArtifactKind expected;
    };
    // A kind may be a plain string or an object whose single key names it, so {"receipt": null} is
    // a receipt. An object with two keys does not name one kind and falls back to the domain, as
    // do the unknown word `bogus`, the number 7 and `Document`, since case matters.
    const Case cases[] = {
        {"documents", nullptr, ArtifactKind::document},
        {"folvane", nullptr, ArtifactKind::document},
        {"files", "image", ArtifactKind::image},
        {"files", nlohmann::json{{"receipt", nullptr}}, ArtifactKind::receipt},
        {"files", "bogus", ArtifactKind::file},
        {"attachments", "Document", ArtifactKind::attachment},
        {"attachments", 7, ArtifactKind::attachment},
        {"files", nlohmann::json{{"image", nullptr}, {"file", nullptr}}, ArtifactKind::file},
    };
    for (const auto& c : cases) {
        nlohmann::json data{{"title", "T"}};
        // A null in the table means that the event has no `kind` member at all, not that it sends
        // null.
        if (!c.kind.is_null()) data["kind"] = c.kind;
        EXPECT_EQ(built(phone_event(c.domain, "x.upserted", "a.one", data)).kind, c.expected)
            << c.domain << " " << c.kind.dump();
    }
}

// Each member is taken from the event if it is there with the right type, and otherwise from the
// stored record. With neither, an optional member stays empty, but a missing title is an error.
TEST(ArtifactImportRecord, MembersComeFromTheEventThenTheStoredRecord) {
    const auto bare = phone_event("files", "file.upserted", "file.one", nlohmann::json::object());
    const auto untitled = artifact_record_from_continuity_event(bare, std::nullopt, std::nullopt, "account.42");
    ASSERT_FALSE(untitled);
    EXPECT_EQ(untitled.error(), "artifact continuity event requires a title");
    auto not_object = bare;
    not_object.payload.data = nlohmann::json::array();
    EXPECT_EQ(artifact_record_from_continuity_event(not_object, std::nullopt, std::nullopt, "account.42").error(),
              "artifact continuity payload data must be an object");

    // The stored record has a value in every member the event leaves out or gets wrong, so a lost
    // fallback shows up as a missing value.
    auto stored = testing::artifact_record("file.one", 2, ArtifactKind::file);
    stored.title = "Stored title";
    stored.project_id = "project.stored";
    stored.tags = {"kept"};
    stored.local_path = "/home/me/report.pdf";
    stored.blob_id = "blob.stored";
    stored.authoring_agent_id = "agent.stored";
    stored.provenance = {"user", std::string("source.stored"), {"message.stored"}, {{"note", "x"}}};
    stored = testing::rehashed(stored);
    // Wrongly typed members count as absent; the phone never names a local path.
    const auto event = phone_event("files", "file.upserted", "file.one",
                                   {{"tags", {"a", 1}},
                                    {"projectId", 5},
                                    {"mediaType", "application/pdf"},
                                    {"localPath", "/etc/passwd"},
                                    {"artifactContentHash", std::string(64, '0')},
                                    {"updatedAt", "2026-03-01T06:00:00.000Z"}},
                                   3);
    const auto record = built(event, stored);
    EXPECT_EQ(record.title, "Stored title");
    EXPECT_EQ(record.owner_account_ref, "account.42");
    EXPECT_EQ(record.project_id, "project.stored");
    // One entry that is not a string spoils the whole list: ["a", 1] does not become ["a"], and
    // the stored tags stay.
    EXPECT_EQ(record.tags, std::vector<std::string>{"kept"});
    EXPECT_EQ(record.document_type, "application/pdf");
    EXPECT_EQ(record.local_path, "/home/me/report.pdf");
    EXPECT_EQ(record.blob_id, "blob.stored");
    EXPECT_EQ(record.authoring_agent_id, "agent.stored");
    // The source kind is the exception among the provenance members. The stored `user` gives way
    // to `continuity`, while the source id, the message ids and the metadata are kept.
    EXPECT_EQ(record.provenance.source_kind, "continuity");
    EXPECT_EQ(record.provenance.source_id, "source.stored");
    EXPECT_EQ(record.provenance.source_message_ids, std::vector<std::string>{"message.stored"});
    EXPECT_EQ(record.provenance.metadata["note"], "x");
    EXPECT_EQ(record.revision, 3);
    EXPECT_EQ(record.conflict_state, "clean");
    // The creation time stays that of the stored record, and the update time is the one in the
    // event's data, ahead of the envelope's.
    EXPECT_EQ(record.created_at, stored.created_at);
    EXPECT_EQ(record.updated_at, "2026-03-01T06:00:00.000Z");
    // The hash is computed over the merged record. The one the phone sent cannot be taken over,
    // because it does not cover members that only this side has, such as the local path's record
    // with its kept tags and project.
    EXPECT_EQ(record.content_hash, artifacts::compute_artifact_content_hash(record).value());
    EXPECT_NE(record.content_hash, std::string(64, '0'));

    // Nothing stored: the envelope's time, no local path at all.
    const auto fresh = built(phone_event("files", "file.upserted", "file.two",
                                         {{"title", "New"}, {"localPath", "/etc/passwd"}}));
    // With no stored record to take a path from, the one in the event is still ignored.
    EXPECT_EQ(fresh.local_path, std::nullopt);
    EXPECT_EQ(fresh.created_at, "2026-03-01T07:00:00Z");
    EXPECT_EQ(fresh.updated_at, "2026-03-01T07:00:00Z");
    EXPECT_TRUE(fresh.tags.empty());
    EXPECT_TRUE(fresh.blocks.empty());
}

TEST(ArtifactImportRecord, ProvenanceRecordsWhereTheChangeCameFrom) {
    // With no `provenance` in the data, the parentId serves as both the source id and the only
    // source message id.
    const auto event =
        phone_event("attachments", "attachment.linked", "attachment.one",
                    {{"title", "Photo"}, {"parentId", "message.p1"}, {"blobId", "blob.one"}, {"status", "created"}});
    // The manifest is passed in by the caller, and the record takes the blob's hash and transfer
    // state from it, not from the event.
    artifacts::ArtifactBlobManifestSummary manifest;
    manifest.blob_id = "blob.one";
    manifest.sha256 = std::string(64, 'b');
    manifest.status = "complete";
    const auto record = built(event, std::nullopt, manifest);
    EXPECT_EQ(record.provenance.source_id, "message.p1");
    EXPECT_EQ(record.provenance.source_message_ids, std::vector<std::string>{"message.p1"});
    EXPECT_FALSE(record.tombstone);
    const auto& continuity = record.provenance.metadata["continuity"];
    // The comparison covers the whole member, so an extra or a missing key fails. `data` is the
    // payload as it arrived, including the owner that phone_event added.
    EXPECT_EQ(continuity, (nlohmann::json{{"eventId", "event.phone.attachment.one.1"},
                                          {"streamId", "stream.orvel.artifacts.account.42"},
                                          {"streamSequence", 1},
                                          {"originDeviceId", "device.phone.one"},
                                          {"originRuntimeId", "runtime.phone.one"},
                                          {"correlationId", "correlation.phone"},
                                          {"causationId", "causation.phone"},
                                          {"eventContentHash", std::string(64, '7')},
                                          {"blobSha256", std::string(64, 'b')},
                                          {"blobTransferState", "complete"},
                                          {"blobTransport", "local-content-addressed"},
                                          {"data", event.payload.data}}));
    // The event still names blob.one, but without a manifest nothing is known about the blob here,
    // so its hash, state and transport are all null.
    const auto unmatched = built(event);
    EXPECT_EQ(unmatched.provenance.metadata["continuity"]["blobSha256"], nullptr);
    EXPECT_EQ(unmatched.provenance.metadata["continuity"]["blobTransferState"], nullptr);
    EXPECT_EQ(unmatched.provenance.metadata["continuity"]["blobTransport"], nullptr);

    // A pushed provenance leads; metadata that is not an object is kept beside the continuity member.
    auto with_provenance = phone_event(
        "files", "file.upserted", "file.one",
        {{"title", "T"},
         {"parentId", "message.ignored"},
         {"provenance",
          {{"sourceKind", "agent"}, {"sourceId", "run.7"}, {"sourceMessageIds", {"m0", "m1"}}, {"metadata", 5}}}});
    // Once the event has its own provenance, parentId no longer counts. The metadata value 5
    // cannot hold members, so it moves under `sourceMetadata` to make room for `continuity`.
    const auto led = built(with_provenance);
    EXPECT_EQ(led.provenance.source_kind, "agent");
    EXPECT_EQ(led.provenance.source_id, "run.7");
    EXPECT_EQ(led.provenance.source_message_ids, (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(led.provenance.metadata["sourceMetadata"], 5);
    EXPECT_TRUE(led.provenance.metadata.contains("continuity"));
}

// Any one of the three signs is enough, even when the others say the artifact is live:
// attachment.unlinked with the status `created` is a tombstone, and so is an updated file whose
// envelope has the flag.
TEST(ArtifactImportRecord, TombstonesByStatusTypeOrFlag) {
    struct Case {
        std::string type;
        nlohmann::json status;
        bool flag, expected;
    };
    const Case cases[] = {
        {"attachment.linked", "detached", false, true},  {"attachment.unlinked", "created", false, true},
        {"file.upserted", "deleted", false, true},        {"document.tombstoned", nullptr, false, true},
        {"file.upserted", "updated", true, true},         {"file.upserted", "updated", false, false},
        {"folvane.upserted", nullptr, false, false},
    };
    for (const auto& c : cases) {
        nlohmann::json data{{"title", "T"}};
        if (!c.status.is_null()) data["status"] = c.status;
        // Every row uses the attachments domain, whatever its type says, so the results come from
        // type, status and flag alone.
        auto event = phone_event("attachments", c.type, "attachment.one", data);
        event.tombstone = c.flag;
        EXPECT_EQ(built(event).tombstone, c.expected) << c.type << " " << c.status.dump() << " " << c.flag;
    }
}

class ArtifactImport : public testing::ArtifactContinuityWorkspace {
protected:
    // As the push runs it: inside an immediate transaction on its connection.
    Status import(std::vector<ContinuityEventEnvelope> events) {
        // An import that fails returns at the TRY below, before the commit. The transaction then
        // ends with the scope, and whatever the batch had written goes with it.
        auto transaction = db::Transaction::immediate(db());
        EXPECT_TRUE(transaction) << transaction.error();
        const auto captured = capture_account_authority(db()).value();
        // The session names the same device as the origin in phone_event, as when a phone pushes
        // its own events.
        const TrustedDeviceSession session{"device.phone.one", "session.one", "key.phone.one", ""};
        const PushedEventBatch batch{db(), events, captured, session, "idem.one"};
        TRY(import_artifact_continuity_events(batch));
        return transaction->commit();
    }

    // Reads through a newly opened store once import() has returned, so it sees what was
    // committed.
    std::optional<ArtifactRecord> stored(const std::string& id) {
        auto store = artifacts::open_artifact_store(workspace_.root()).value();
        return artifacts::load_artifact_record(store, id, std::string("account.42")).value();
    }
};

TEST_F(ArtifactImport, RunsInsideThePushAmongTheOtherDomains) {
    const auto domains = standard_pushed_event_domains();
    const auto found = std::ranges::find(domains, std::string_view("artifact_continuity_import"),
                                         &PushedEventDomain::failure_code);
    // Fatal, because the iterator is used below and must not be the end.
    ASSERT_NE(found, domains.end());
    EXPECT_TRUE(found->inside_push_transaction);
    // The place in the list is fixed too: the artifact import comes directly after this one.
    EXPECT_EQ(std::prev(found)->failure_code, "overwatch_continuity_import");
}

TEST_F(ArtifactImport, OnlyArtifactEventsAreAppliedAndNothingIsSentBack) {
    // An event of another domain in the same push is passed over without an error, since each
    // import picks out its own.
    auto memory = phone_event("memory", "memory.upserted", "memory.one", {{"title", "Not an artifact"}});
    const auto document = phone_event("documents", "document.upserted", "doc.phone", {{"title", "From the phone"}});
    ASSERT_TRUE(import({memory, document}));
    const auto record = stored("doc.phone");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, ArtifactKind::document);
    EXPECT_EQ(record->title, "From the phone");
    EXPECT_FALSE(stored("memory.one"));
    // The imported change leaves no row in the outbox or on the artifact stream of the ledger. If
    // it did, it would be queued for the phone it came from.
    EXPECT_EQ(outbox_rows(), 0);
    EXPECT_EQ(ledger_rows(), 0);

    // The same event again makes the same record; the store takes it as a repeat.
    ASSERT_TRUE(import({document}));
    EXPECT_EQ(stored("doc.phone"), record);
    // Equal records alone would not show a second write of the same content; a second revision row
    // would.
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_revisions WHERE artifact_id = 'doc.phone'"), 1);

    // A later revision over the stored one keeps what the event leaves out.
    ASSERT_TRUE(import({phone_event("documents", "document.tombstoned", "doc.phone", nlohmann::json::object(), 2)}));
    // The event carries no title, and none is needed because the stored record has one. The same
    // event for an unknown artifact would be refused for lack of a title.
    EXPECT_EQ(stored("doc.phone")->title, "From the phone");
    EXPECT_TRUE(stored("doc.phone")->tombstone);
}

TEST_F(ArtifactImport, AnotherAccountsEventStopsTheImportAndThePushTakesItAllBack) {
    struct Case {
        ContinuityEventEnvelope event;
        std::string error;
    };
    // Only the origin is foreign here, as phone_event still fills in account.42 as the owner. The
    // next event is the reverse, so each of the two checks is met on its own.
    auto foreign_origin = phone_event("files", "file.upserted", "file.x", {{"title", "X"}});
    foreign_origin.origin.account_ref = "account.43";
    auto foreign_owner = phone_event("files", "file.upserted", "file.x", {{"title", "X"}, {"ownerAccountRef", "account.43"}});
    // An owner that is a number counts as no owner, even though 42 is this account's number. Null
    // data has no owner either and gets the same error.
    auto ownerless = phone_event("files", "file.upserted", "file.x", {{"title", "X"}, {"ownerAccountRef", 42}});
    auto listless = phone_event("files", "file.upserted", "file.x", nullptr);
    const Case cases[] = {
        {foreign_origin, "artifact continuity origin does not match the active account"},
        {foreign_owner, "artifact continuity owner does not match the active account"},
        {ownerless, "artifact continuity event requires ownerAccountRef"},
        {listless, "artifact continuity event requires ownerAccountRef"},
    };
    // A valid event that stands ahead of the bad one in every batch. It must not be found
    // afterwards, which shows that a push is applied as a whole or not at all.
    const auto first = phone_event("folvane", "folvane.upserted", "doc.first", {{"title", "First"}});
    for (const auto& c : cases) {
        const auto imported = import({first, c.event});
        ASSERT_FALSE(imported) << c.error;
        EXPECT_EQ(imported.error(), c.error);
        EXPECT_FALSE(stored("doc.first")) << c.error;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 0);
}

}  // namespace
}  // namespace orvel
