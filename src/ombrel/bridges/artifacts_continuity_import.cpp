/*
 * Merges pushed artifact events into the artifact store, one whole record per event. The batch
 * entry passes the events on with the active account and compares the authority again once they
 * are written. The span entry lends the caller's connection to a store, and for each artifact
 * event the ownership checks come first, then the reads of the stored record and the blob
 * manifest, the merge and the write. Since one event is written before the next is read, a second
 * event for the same artifact merges over what the first left in the store.
 */
#include "ombrel/bridges/artifacts_continuity_import.h"

#include <algorithm>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_owner_account_ref.h"
#include "artifacts/artifact_store.h"
#include "artifacts/artifact_writes.h"

namespace orvel {

namespace artifact_import {

// A member that is missing, null or not text counts as absent, so the next source is asked. An
// empty text is still a text and wins over a stored value.
std::optional<std::string> text_member(const nlohmann::json& data, std::string_view name) {
    const auto found = data.find(std::string(name));
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The position of the name in the table is cast straight to the enum, so the table must keep the
// enum's order.
std::optional<artifacts::ArtifactKind> kind_named(std::string_view name) {
    const auto& names = artifacts::kArtifactKindNames;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) return std::nullopt;
    return static_cast<artifacts::ArtifactKind>(found - names.begin());
}

// An unknown or unreadable kind is no error: the domain then decides, and a domain with no case of
// its own gives a file. The stored record's kind is not consulted, so an event without a kind in
// domain "folvane" makes a document even over a stored file.
artifacts::ArtifactKind kind_of(const nlohmann::json& data, std::string_view domain) {
    if (const auto found = data.find("kind"); found != data.end()) {
        if (found->is_string())
            if (const auto kind = kind_named(found->get_ref<const std::string&>())) return *kind;
        // The kind may also come as an object whose single member is named after it; the size
        // check makes sure there is a first member to look at.
        if (found->is_object() && found->size() == 1)
            if (const auto kind = kind_named(found->begin().key())) return *kind;
    }
    if (domain == "attachments") return artifacts::ArtifactKind::attachment;
    if (domain == "documents" || domain == "folvane") return artifacts::ArtifactKind::document;
    return artifacts::ArtifactKind::file;
}

// One block that cannot be read drops the whole list, and the stored blocks stay. An empty array
// is a valid list and does replace them.
std::optional<std::vector<artifacts::ArtifactBlock>> blocks_of(const nlohmann::json& data) {
    const auto found = data.find("blocks");
    if (found == data.end() || !found->is_array()) return std::nullopt;
    std::vector<artifacts::ArtifactBlock> blocks;
    for (const auto& element : *found) {
        auto block = artifacts::ArtifactBlock_deserialize_value(element);
        if (!block) return std::nullopt;
        blocks.push_back(std::move(*block));
    }
    return blocks;
}

// Provenance that cannot be read is treated like none at all, so it does not fail the import.
std::optional<artifacts::ArtifactProvenance> provenance_of(const nlohmann::json& data) {
    const auto found = data.find("provenance");
    if (found == data.end()) return std::nullopt;
    auto provenance = artifacts::ArtifactProvenance_deserialize_value(*found);
    if (!provenance) return std::nullopt;
    return std::move(*provenance);
}

// The order of the arguments is the order of precedence. A source wins by being present, even when
// its value is empty.
template <class T>
std::optional<T> first_of(std::initializer_list<std::optional<T>> sources) {
    for (const auto& source : sources)
        if (source) return source;
    return std::nullopt;
}

// A list counts only when it names something, so an empty one lets the next source speak.
std::optional<std::vector<std::string>> non_empty(std::optional<std::vector<std::string>> list) {
    if (list && list->empty()) return std::nullopt;
    return list;
}

// One sign is enough and none can cancel another: with the envelope's tombstone flag set, a status
// of "active" still gives a tombstone.
bool is_tombstone(const ContinuityEventEnvelope& envelope, const nlohmann::json& data) {
    const auto status = text_member(data, "status");
    const auto& type = envelope.payload.event_type;
    return (status && (*status == "deleted" || *status == "detached")) || envelope.tombstone ||
           type.ends_with("tombstoned") || type == "attachment.unlinked";
}

// Absence is written as an explicit null, so the member is there either way.
nlohmann::json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json provenance_metadata(const ContinuityEventEnvelope& envelope, const nlohmann::json& data,
                                   const std::optional<artifacts::ArtifactProvenance>& pushed,
                                   const std::optional<artifacts::ArtifactRecord>& existing,
                                   const std::optional<artifacts::ArtifactBlobManifestSummary>& manifest) {
    // Null is how a record says it has no metadata.
    nlohmann::json metadata = nlohmann::json::object();
    // The pushed metadata replaces the stored metadata as a whole; the two are not merged member
    // by member.
    if (pushed && !pushed->metadata.is_null()) metadata = pushed->metadata;
    else if (existing && !existing->provenance.metadata.is_null()) metadata = existing->provenance.metadata;
    // The "continuity" member below can be set only on an object, so other metadata is wrapped
    // first: the text "x" becomes {"sourceMetadata": "x"}.
    if (!metadata.is_object()) metadata = nlohmann::json{{"sourceMetadata", std::move(metadata)}};
    auto blob_sha256 = text_member(data, "blobSha256");
    // The hash named in the event goes before the manifest's.
    if (!blob_sha256 && manifest) blob_sha256 = manifest->sha256;
    // Assigning replaces the "continuity" member that an earlier import left in the stored
    // metadata, so it describes just the event being imported now.
    metadata["continuity"] = {
        {"eventId", envelope.event_id},
        {"streamId", envelope.stream_id},
        {"streamSequence", envelope.stream_sequence},
        {"originDeviceId", envelope.origin.device_id},
        {"originRuntimeId", envelope.origin.runtime_id},
        {"correlationId", envelope.correlation_id},
        {"causationId", envelope.causation_id},
        {"eventContentHash", envelope.integrity.content_hash},
        {"blobSha256", optional_json(blob_sha256)},
        {"blobTransferState", manifest ? nlohmann::json(manifest->status) : nlohmann::json(nullptr)},
        {"blobTransport", manifest ? nlohmann::json(manifest->transport) : nlohmann::json(nullptr)},
        {"data", data},
    };
    return metadata;
}

Result<std::optional<artifacts::ArtifactBlobManifestSummary>> read_manifest(WorkspaceDatabase& db,
                                                                           std::string_view account,
                                                                           const nlohmann::json& data) {
    // The lookup goes by the event's own blob id. An event without one gets no manifest, even when
    // the merged record keeps a stored blob id.
    const auto blob_id = text_member(data, "blobId");
    if (!blob_id) return std::optional<artifacts::ArtifactBlobManifestSummary>();
    return db.query_optional(
        "SELECT blob_id, sha256, byte_length, chunk_count, status, updated_at, owner_account_ref FROM "
        "artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const db::Statement& row) {
            // The column numbers follow the order of the SELECT list and must change with it. The
            // transport is not among the columns, so it keeps the value the summary starts with.
            artifacts::ArtifactBlobManifestSummary summary;
            summary.blob_id = row.column_text(0);
            summary.sha256 = row.column_text(1);
            summary.byte_length = row.column_int64(2);
            summary.chunk_count = row.column_int64(3);
            summary.status = row.column_text(4);
            summary.updated_at = row.column_text(5);
            summary.owner_account_ref = row.column_optional_text(6);
            return summary;
        },
        account, *blob_id);
}

// The push's own connection, lent to the store for the import and handed back
// on every path; the import touches no blob file, so the store has no blob root.
class LentArtifactStore {
public:
    // The caller's connection is moved from while this object lives, so until the destructor runs
    // the database may be reached only through the store.
    explicit LentArtifactStore(WorkspaceDatabase& db) : db_(db), store_{std::move(db), {}} {}
    ~LentArtifactStore() { db_ = std::move(store_.connection); }
    LentArtifactStore(const LentArtifactStore&) = delete;
    LentArtifactStore& operator=(const LentArtifactStore&) = delete;

    artifacts::ArtifactStore& store() { return store_; }

private:
    WorkspaceDatabase& db_;
    artifacts::ArtifactStore store_;
};

// Both the event's origin and the owner named in its payload must be the active account. These
// checks stand before the reads, so a foreign event ends the import without touching the store.
Status import_one(artifacts::ArtifactStore& store, const ContinuityEventEnvelope& envelope, std::string_view account) {
    if (envelope.origin.account_ref != account) return fail("artifact continuity origin does not match the active account");
    const auto& data = envelope.payload.data;
    const auto owner = data.is_object() ? text_member(data, "ownerAccountRef") : std::nullopt;
    if (!owner) return fail("artifact continuity event requires ownerAccountRef");
    if (*owner != account) return fail("artifact continuity owner does not match the active account");
    const std::string owner_ref(account);
    const auto existing = TRY(artifacts::load_artifact_record(store, envelope.entity_id, owner_ref));
    const auto manifest = TRY(read_manifest(store.connection, account, data));
    auto record = TRY(artifact_record_from_continuity_event(envelope, existing, manifest, account));
    // The expected revision and hash are those just read from the store, while the record carries
    // the envelope's revision. Over a stored revision 4 the request expects 4 and that row's hash;
    // for a new artifact it expects 0 and no hash.
    artifacts::ArtifactWriteRequest request{std::move(record), existing ? existing->revision : 0,
                                            existing ? std::optional(existing->content_hash) : std::nullopt};
    // Applied, a repeat or a recorded conflict: the store decides, and the import goes on.
    TRY(artifacts::apply_artifact_write_in_transaction(store, std::move(request), owner_ref));
    return {};
}

}  // namespace artifact_import

// One element that is not a text voids the whole list: ["a", 3] gives none, so stored tags are
// kept, while [] gives an empty list, which clears them.
std::optional<std::vector<std::string>> json_object_string_list(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(std::string(name));
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : *found) {
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// Works from its arguments alone. It fails when the data is not an object, when no title can be
// found, or when the hash cannot be computed; other unreadable members fall back to the next
// source.
Result<artifacts::ArtifactRecord> artifact_record_from_continuity_event(
    const ContinuityEventEnvelope& envelope, const std::optional<artifacts::ArtifactRecord>& existing,
    const std::optional<artifacts::ArtifactBlobManifestSummary>& manifest, std::string_view account_ref) {
    using namespace artifact_import;
    const auto& data = envelope.payload.data;
    if (!data.is_object()) return fail("artifact continuity payload data must be an object");
    // For members a record always has: present whenever there is a stored record, even if the
    // member is empty.
    const auto stored = [&existing](auto member) {
        return existing ? std::optional((*existing).*member) : std::nullopt;
    };
    // For members that are optional themselves: the result is not nested, so an empty stored
    // member counts as absent.
    const auto stored_optional = [&existing](auto member) {
        return existing ? (*existing).*member : std::nullopt;
    };

    artifacts::ArtifactRecord record;
    record.artifact_id = envelope.entity_id;
    record.owner_account_ref = std::string(account_ref);
    // An event may leave the title out only when the artifact is already stored; this holds for a
    // tombstone too.
    const auto title = first_of({text_member(data, "title"), stored(&artifacts::ArtifactRecord::title)});
    if (!title) return fail("artifact continuity event requires a title");
    record.title = *title;
    record.kind = kind_of(data, envelope.payload.domain);
    record.project_id = first_of({text_member(data, "projectId"), stored_optional(&artifacts::ArtifactRecord::project_id)});
    record.tags = first_of({json_object_string_list(data, "tags"), stored(&artifacts::ArtifactRecord::tags)})
                      .value_or(std::vector<std::string>{});
    record.document_type = first_of({text_member(data, "documentType"), text_member(data, "mediaType"),
                                     stored_optional(&artifacts::ArtifactRecord::document_type)});
    record.blocks = first_of({blocks_of(data), stored(&artifacts::ArtifactRecord::blocks)})
                        .value_or(std::vector<artifacts::ArtifactBlock>{});

    const auto pushed = provenance_of(data);
    const auto parent_id = text_member(data, "parentId");
    const auto* kept = existing ? &existing->provenance : nullptr;
    auto& provenance = record.provenance;
    // The source kind has no fallback to the stored one: without readable pushed provenance it
    // becomes "continuity".
    provenance.source_kind = pushed ? pushed->source_kind : "continuity";
    provenance.source_id = first_of({pushed ? pushed->source_id : std::nullopt, parent_id,
                                     kept ? kept->source_id : std::nullopt});
    std::optional<std::vector<std::string>> from_parent;
    // The parent is the last resort for the message list: a parentId of "message.7" gives
    // ["message.7"] when the event, its provenance and the stored record all name no message.
    if (parent_id && parent_id->starts_with("message.")) from_parent = std::vector<std::string>{*parent_id};
    provenance.source_message_ids =
        first_of({non_empty(json_object_string_list(data, "sourceMessageIds")),
                  non_empty(pushed ? std::optional(pushed->source_message_ids) : std::nullopt),
                  non_empty(kept ? std::optional(kept->source_message_ids) : std::nullopt), from_parent})
            .value_or(std::vector<std::string>{});
    provenance.metadata = provenance_metadata(envelope, data, pushed, existing, manifest);

    record.authoring_agent_id =
        first_of({text_member(data, "authoringAgentId"), stored_optional(&artifacts::ArtifactRecord::authoring_agent_id)});
    // Where the file lies on this desktop is this desktop's own business.
    record.local_path = stored_optional(&artifacts::ArtifactRecord::local_path);
    record.blob_id = first_of({text_member(data, "blobId"), stored_optional(&artifacts::ArtifactRecord::blob_id)});
    record.revision = envelope.revision;
    record.tombstone = is_tombstone(envelope, data);
    // A conflict noted on the stored record is not carried over; the write compares this record
    // with the store afresh.
    record.conflict_state = "clean";
    record.created_at = first_of({text_member(data, "createdAt"), stored(&artifacts::ArtifactRecord::created_at)})
                            .value_or(envelope.occurred_at);
    // Unlike the creation time, this one skips the stored record, whose time belongs to an earlier
    // change.
    record.updated_at = text_member(data, "updatedAt").value_or(envelope.occurred_at);
    // Computed after all other members are set, since it is taken from the record as it stands at
    // this call.
    record.content_hash = TRY(artifacts::compute_artifact_content_hash(record));
    return record;
}

Status import_artifact_continuity_event(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> events,
                                        std::string_view account_ref) {
    TRY(validate_artifact_owner_account_ref(account_ref));
    // Without an artifact event the connection is not lent at all.
    const bool any = std::ranges::any_of(events, [](const ContinuityEventEnvelope& event) {
        return is_artifact_continuity_domain(event.payload.domain);
    });
    if (!any) return {};
    artifact_import::LentArtifactStore lent(db);
    for (const auto& envelope : events) {
        if (!is_artifact_continuity_domain(envelope.payload.domain)) continue;
        TRY(artifact_import::import_one(lent.store(), envelope, account_ref));
    }
    return {};
}

// Events of other domains pass without a sign-in, because the domain check comes before the
// authority check.
Status import_artifact_continuity_events(const PushedEventBatch& batch) {
    const bool any = std::ranges::any_of(batch.events, [](const ContinuityEventEnvelope& event) {
        return is_artifact_continuity_domain(event.payload.domain);
    });
    if (!any) return {};
    if (!batch.authority.authority) return fail(kAccountAuthoritySignInRequired);
    TRY(import_artifact_continuity_event(batch.db, batch.events, batch.authority.authority->active_account_ref));
    // Compared after the writes, so a change of account during the import turns into a failure of
    // the push.
    return ensure_account_authority_unchanged(batch.db, batch.authority);
}

}  // namespace orvel
