/*
 * Turns a stored artifact record into the change that the continuity ledger carries. The record's
 * kind and tombstone pick a shape, meaning the domain, the event type and the key naming the
 * artifact; the payload builder and the change builder both ask for that same shape, so they
 * cannot disagree. The blob hash is not part of the record and is passed in separately. The
 * remaining functions read an account out of a stream id and look up a blob's hash.
 */
#include "ombrel/bridges/artifacts_continuity_events.h"

#include "artifacts/artifact_owner_account_ref.h"
#include "core/ids.h"

namespace orvel {

// A tombstoned document, for example, gives "folvane", "document.tombstoned" and "documentId".
// Kinds other than document and attachment fall through to the file shape, so a new kind would
// travel as a file until it gets a branch here.
ArtifactContinuityEventShape artifact_continuity_event_shape(artifacts::ArtifactKind kind, bool tombstone) {
    using artifacts::ArtifactKind;
    if (kind == ArtifactKind::document)
        return {"folvane", tombstone ? "document.tombstoned" : "folvane.upserted", "documentId"};
    if (kind == ArtifactKind::attachment)
        return {"attachments", tombstone ? "attachment.unlinked" : "attachment.linked", "attachmentId"};
    return {"files", tombstone ? "file.tombstoned" : "file.upserted", "fileId"};
}

// Has three results: nullopt for a stream without the artifact prefix, a failure for one whose
// remainder is no valid account reference, and otherwise that remainder. A caller can thus skip
// foreign streams and still notice malformed ones.
Result<std::optional<std::string>> parse_artifact_continuity_stream_account(std::string_view stream_id) {
    if (!stream_id.starts_with(kArtifactContinuityStreamPrefix)) return std::nullopt;
    const auto account = stream_id.substr(kArtifactContinuityStreamPrefix.size());
    TRY(validate_artifact_owner_account_ref(account));
    return std::optional(std::string(account));
}

// Each call draws a new id, so building the change twice for one record gives two distinct events.
std::string new_artifact_continuity_event_id() { return "event.orvel.artifact." + new_uuid_v4_hex(); }

nlohmann::json build_artifact_continuity_data(const artifacts::ArtifactRecord& record, std::string_view account_ref,
                                              const std::optional<std::string>& blob_sha256) {
    const auto shape = artifact_continuity_event_shape(record.kind, record.tombstone);
    nlohmann::json data = nlohmann::json::object();
    // An absent value leaves its key out of the payload altogether instead of writing null.
    const auto put = [&data](std::string_view key, const std::optional<std::string>& value) {
        if (value) data[std::string(key)] = *value;
    };
    data[std::string(shape.entity_key)] = record.artifact_id;
    data["title"] = record.title;
    data["ownerAccountRef"] = std::string(account_ref);
    // The tombstone is tested first, so a deleted record is "deleted" even at revision 1; a live
    // one is "created" at revision 1 and "updated" at, say, revision 4.
    data["status"] = record.tombstone ? "deleted" : record.revision == 1 ? "created" : "updated";
    data["kind"] = std::string(artifacts::artifact_kind_name(record.kind));
    put("projectId", record.project_id);
    data["tags"] = record.tags;
    put("documentType", record.document_type);
    nlohmann::json blocks = nlohmann::json::array();
    for (const auto& block : record.blocks) blocks.push_back(artifacts::ArtifactBlock_to_json_value(block));
    data["blocks"] = std::move(blocks);
    data["provenance"] = artifacts::ArtifactProvenance_to_json_value(record.provenance);
    put("authoringAgentId", record.authoring_agent_id);
    put("blobId", record.blob_id);
    data["artifactContentHash"] = record.content_hash;
    data["createdAt"] = record.created_at;
    data["updatedAt"] = record.updated_at;
    put("parentId", record.provenance.source_id);
    // A hash is sent only beside a blobId; one passed for a record without a blob is ignored. A
    // blob whose hash is unknown travels with blobId alone.
    if (record.blob_id) put("blobSha256", blob_sha256);
    return data;
}

LocalContinuityChange artifact_continuity_change(const artifacts::ArtifactRecord& record,
                                                 std::string_view account_ref,
                                                 const std::optional<std::string>& blob_sha256,
                                                 std::string occurred_at) {
    const auto shape = artifact_continuity_event_shape(record.kind, record.tombstone);
    const auto& provenance = record.provenance;
    LocalContinuityChange change;
    change.event_id = new_artifact_continuity_event_id();
    change.entity_id = record.artifact_id;
    change.revision = record.revision;
    change.tombstone = record.tombstone;
    change.occurred_at = occurred_at;
    // Both times are the same value; it is copied to occurred_at first, since the move leaves the
    // parameter unspecified.
    change.received_at = std::move(occurred_at);
    change.hlc_counter = 0;
    // Records with the same provenance source share a correlation id; without a source the
    // artifact stands for itself.
    change.correlation_id = provenance.source_id.value_or(record.artifact_id);
    // The last source message counts as the cause: with messages m1 and m2 it is m2. The empty
    // case needs its own branch because back() on an empty list is undefined.
    change.causation_id =
        provenance.source_message_ids.empty() ? record.artifact_id : provenance.source_message_ids.back();
    change.domain = std::string(shape.domain);
    change.event_type = std::string(shape.event_type);
    change.data = build_artifact_continuity_data(record, account_ref, blob_sha256);
    return change;
}

// The account is part of the lookup, so a blob listed only under another account counts as not
// found.
Result<std::optional<std::string>> read_artifact_blob_sha256(WorkspaceDatabase& db, std::string_view blob_id,
                                                             std::string_view account_ref) {
    const auto row = TRY(db.query_optional(
        "SELECT sha256 FROM artifact_blob_manifests WHERE blob_id = ?1 AND owner_account_ref = ?2",
        [](const db::Statement& statement) { return statement.column_optional_text(0); }, blob_id, account_ref));
    // The query separates "no row" from "a row whose hash is NULL"; both come back as an empty
    // optional, and a failure means the query itself failed.
    if (!row) return std::optional<std::string>();
    return *row;
}

}  // namespace orvel
