/*
 * Projects card, receipt, attachment and contact or agent events into one table per kind. Each
 * projector chooses a row id, seals the payload under it, copies a few fields into plain columns
 * and upserts one row per account and id, with source, device, revision, tombstone and time taken
 * from the envelope. The upserts do not compare revisions, so the event projected last wins and
 * the order of calls matters. Content columns left unsealed get fixed NULL or empty JSON values,
 * and the content itself stays in protected_json.
 */
#include "ombrel/projection/card_receipt_projections.h"

#include <limits>

#include "ombrel/projection/projection_row_fields.h"

namespace orvel {

namespace card_projection {

// Accepts whole numbers only and does not limit them to a range such as 0 to 100. A missing field,
// 55.5 or the string "55" gives nothing, which is stored as NULL.
std::optional<std::int64_t> progress_of(const nlohmann::json& data) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find("progress");
    if (found == data.end()) return std::nullopt;
    // In nlohmann::json is_number_integer is also true for unsigned values, so the second test
    // leaves those to the range check below. A parsed -1 returns here, while a parsed 42 is held
    // as unsigned and takes the next branch.
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // 9223372036854775807 still fits the signed column. One more is dropped instead of
        // wrapping to a negative number.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// A blob is verified once the artifacts store holds its complete manifest;
// before that store exists nothing is verified.
Result<bool> blob_is_complete(WorkspaceDatabase& db, std::string_view account, std::string_view blob_id) {
    // Asked first because the SELECT below would fail on a missing table and turn "not verified"
    // into a database error.
    if (!TRY(db.has_table("artifact_blob_manifests"))) return false;
    // EXISTS yields one row holding 0 or 1 even when no manifest matches, so there is no empty
    // result to handle.
    return TRY(db.query_scalar<std::int64_t>(
               "SELECT EXISTS (SELECT 1 FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2 "
               "AND status = 'complete')",
               account, blob_id)) != 0;
}

}  // namespace card_projection

// The card kind picks the table, and each of the three tables has its own columns beside the
// shared ones. A tombstone is stored as a column value like the rest; no row is deleted here.
Status project_card_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                          const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    // The payload's own cardId wins and the envelope's entity id is the fallback. The same id keys
    // the row and the seal, so the two must not drift apart.
    const auto card_id = projection_text_field_or(data, "cardId", envelope.entity_id);
    // A missing kind becomes an empty string, which matches none of the branches below.
    const auto kind = projection_text_field_or(data, "cardKind", "");
    const auto conversation_id = projection_text_field(data, "conversationId");
    const auto message_id = projection_text_field(data, "messageId");
    // Done before the kind is looked at, so a sealing failure is returned even for a kind that has
    // no table.
    const auto sealed = TRY(seal_projection_data(db, data_keys, envelope, card_id, "card"));
    const auto tail = projection_row_tail(envelope);
    const auto& owner = envelope.origin.account_ref;
    if (kind == "activeThinking") {
        // On conflict the non-key columns are all replaced, NULLs included. If a card has progress
        // 40 and the next event carries none, the column goes back to NULL instead of keeping 40.
        return db.run(
            "INSERT INTO ombrel_continuity_active_thinking_cards (owner_account_ref, card_id, conversation_id, "
            "message_id, thinking_state, progress, card_json, protected_json, source_entity_id, origin_device_id, "
            "revision, tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '{}', ?7, ?8, ?9, ?10, ?11, ?12) "
            "ON CONFLICT (owner_account_ref, card_id) DO UPDATE SET conversation_id = excluded.conversation_id, "
            "message_id = excluded.message_id, thinking_state = excluded.thinking_state, progress = excluded.progress, "
            "card_json = excluded.card_json, protected_json = excluded.protected_json, source_entity_id = "
            "excluded.source_entity_id, origin_device_id = excluded.origin_device_id, revision = excluded.revision, "
            "tombstone = excluded.tombstone, updated_at = excluded.updated_at",
            owner, card_id, conversation_id, message_id, projection_text_field(data, "thinkingState"),
            card_projection::progress_of(data), sealed, tail.source_entity_id, tail.origin_device_id, tail.revision,
            tail.tombstone, tail.updated_at);
    }
    if (kind == "rich") {
        // Title and body are written as NULL because their text belongs in the sealed payload. The
        // update copies those NULLs too, so plain text already in the row is cleared.
        return db.run(
            "INSERT INTO ombrel_continuity_rich_message_blocks (owner_account_ref, card_id, conversation_id, "
            "message_id, title, body, block_json, protected_json, source_entity_id, origin_device_id, revision, "
            "tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, NULL, '{}', ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT (owner_account_ref, card_id) DO UPDATE SET conversation_id = excluded.conversation_id, "
            "message_id = excluded.message_id, title = excluded.title, body = excluded.body, block_json = "
            "excluded.block_json, protected_json = excluded.protected_json, source_entity_id = "
            "excluded.source_entity_id, origin_device_id = excluded.origin_device_id, revision = excluded.revision, "
            "tombstone = excluded.tombstone, updated_at = excluded.updated_at",
            owner, card_id, conversation_id, message_id, sealed, tail.source_entity_id, tail.origin_device_id,
            tail.revision, tail.tombstone, tail.updated_at);
    }
    if (kind == "tool") {
        // Receipt id, tool name and tool state stay in plain columns, where SQL can filter on them
        // without opening the seal.
        return db.run(
            "INSERT INTO ombrel_continuity_tool_cards (owner_account_ref, card_id, conversation_id, message_id, "
            "receipt_id, tool_name, tool_state, card_json, protected_json, source_entity_id, origin_device_id, "
            "revision, tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '{}', ?8, ?9, ?10, ?11, ?12, ?13) "
            "ON CONFLICT (owner_account_ref, card_id) DO UPDATE SET conversation_id = excluded.conversation_id, "
            "message_id = excluded.message_id, receipt_id = excluded.receipt_id, tool_name = excluded.tool_name, "
            "tool_state = excluded.tool_state, card_json = excluded.card_json, protected_json = "
            "excluded.protected_json, source_entity_id = excluded.source_entity_id, origin_device_id = "
            "excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, updated_at = "
            "excluded.updated_at",
            owner, card_id, conversation_id, message_id, projection_text_field(data, "receiptId"),
            projection_text_field(data, "toolName"), projection_text_field(data, "toolState"), sealed,
            tail.source_entity_id, tail.origin_device_id, tail.revision, tail.tombstone, tail.updated_at);
    }
    // A kind outside the three succeeds without writing a row, so the caller does not see an
    // unfamiliar card as a failure.
    return {};
}

// Follows the card pattern with a single table: receiptId or else the entity id is both the row
// key and the id the payload is sealed under.
Status project_receipt_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                             const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    const auto receipt_id = projection_text_field_or(data, "receiptId", envelope.entity_id);
    const auto sealed = TRY(seal_projection_data(db, data_keys, envelope, receipt_id, "receipt"));
    // A receipt counts as redacted unless the payload says false as a real boolean. A missing
    // field, null, 0 or the string "false" all store 1. The tests must keep this order: operator[]
    // on a const object needs an existing key, and get<bool> throws on another type.
    const bool shown = data.is_object() && data.contains("redacted") && data["redacted"].is_boolean() &&
                       !data["redacted"].get<bool>();
    const auto tail = projection_row_tail(envelope);
    // The summary column stays NULL and the artifact list stays '[]' even when the receipt is not
    // redacted; the flag alone records the difference.
    return db.run(
        "INSERT INTO ombrel_continuity_receipt_projection (owner_account_ref, receipt_id, operation_id, status, "
        "summary, redacted, artifact_ids_json, metadata_json, protected_json, source_entity_id, origin_device_id, "
        "revision, tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, '[]', '{}', ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT (owner_account_ref, receipt_id) DO UPDATE SET operation_id = excluded.operation_id, status = "
        "excluded.status, summary = excluded.summary, redacted = excluded.redacted, artifact_ids_json = "
        "excluded.artifact_ids_json, metadata_json = excluded.metadata_json, protected_json = "
        "excluded.protected_json, source_entity_id = excluded.source_entity_id, origin_device_id = "
        "excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, updated_at = "
        "excluded.updated_at",
        envelope.origin.account_ref, receipt_id, projection_text_field(data, "operationId"),
        projection_text_field(data, "status"), shown ? 0 : 1, sealed, tail.source_entity_id, tail.origin_device_id,
        tail.revision, tail.tombstone, tail.updated_at);
}

// Differs from the other projectors in two ways: it can refuse an event because of its blob, and
// it stores two sealed texts beside the sealed payload.
Status project_attachment_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    const auto& owner = envelope.origin.account_ref;
    const auto attachment_id = projection_text_field_or(data, "attachmentId", envelope.entity_id);
    const auto blob_id = projection_text_field(data, "blobId");
    // Checked before sealing and writing, so an unverified blob leaves any earlier row for this
    // attachment untouched. An attachment that names no blob skips the check and stores NULL.
    if (blob_id && !TRY(card_projection::blob_is_complete(db, owner, *blob_id))) return fail(kAttachmentBlobUnverified);
    const auto sealed = TRY(seal_projection_data(db, data_keys, envelope, attachment_id, "attachment"));
    // Title and file name are each sealed under their own field name, apart from the payload as a
    // whole. A field the event lacks stays empty here and clears the column on update.
    std::optional<std::string> title, file_name;
    if (const auto text = projection_text_field(data, "title"))
        title = TRY(seal_projection_text(db, data_keys, envelope,
                                         ProjectionSeal{attachment_id, "projection.attachment", "title"}, *text));
    if (const auto text = projection_text_field(data, "fileName"))
        file_name = TRY(seal_projection_text(
            db, data_keys, envelope, ProjectionSeal{attachment_id, "projection.attachment", "fileName"}, *text));
    const auto tail = projection_row_tail(envelope);
    // Parent, media type and status are stored in plain form, while title and file_name receive
    // the sealed texts made above.
    return db.run(
        "INSERT INTO ombrel_continuity_attachments (owner_account_ref, attachment_id, parent_id, blob_id, title, "
        "file_name, media_type, status, metadata_json, protected_json, source_entity_id, origin_device_id, revision, "
        "tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '{}', ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT (owner_account_ref, attachment_id) DO UPDATE SET parent_id = excluded.parent_id, blob_id = "
        "excluded.blob_id, title = excluded.title, file_name = excluded.file_name, media_type = excluded.media_type, "
        "status = excluded.status, metadata_json = excluded.metadata_json, protected_json = excluded.protected_json, "
        "source_entity_id = excluded.source_entity_id, origin_device_id = excluded.origin_device_id, revision = "
        "excluded.revision, tombstone = excluded.tombstone, updated_at = excluded.updated_at",
        owner, attachment_id, projection_text_field(data, "parentId"), blob_id, title, file_name,
        projection_text_field(data, "mediaType"), projection_text_field(data, "status"), sealed,
        tail.source_entity_id, tail.origin_device_id, tail.revision, tail.tombstone, tail.updated_at);
}

// The row is keyed by the envelope's entity id alone. contactId and agentId are ordinary columns,
// so the payload cannot redirect the event to another row.
Status project_contact_agent_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                   const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    // The dot is part of the test: "agent.updated" gives "agent", while "agents.updated" and any
    // type without the prefix give "contact".
    const std::string_view kind = envelope.payload.event_type.starts_with("agent.") ? "agent" : "contact";
    const auto sealed = TRY(seal_projection_data(db, data_keys, envelope, envelope.entity_id, "contact-agent"));
    const auto tail = projection_row_tail(envelope);
    // The display name is written as NULL and the profile as '{}', leaving such details to the
    // sealed payload. The kind is replaced on conflict as well, so it follows the latest event
    // projected.
    return db.run(
        "INSERT INTO ombrel_continuity_contacts_agents (owner_account_ref, entity_id, kind, contact_id, agent_id, "
        "display_name, runtime_id, profile_json, protected_json, source_entity_id, origin_device_id, revision, "
        "tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, '{}', ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT (owner_account_ref, entity_id) DO UPDATE SET kind = excluded.kind, contact_id = "
        "excluded.contact_id, agent_id = excluded.agent_id, display_name = excluded.display_name, runtime_id = "
        "excluded.runtime_id, profile_json = excluded.profile_json, protected_json = excluded.protected_json, "
        "source_entity_id = excluded.source_entity_id, origin_device_id = excluded.origin_device_id, revision = "
        "excluded.revision, tombstone = excluded.tombstone, updated_at = excluded.updated_at",
        envelope.origin.account_ref, envelope.entity_id, kind, projection_text_field(data, "contactId"),
        projection_text_field(data, "agentId"), projection_text_field(data, "runtimeId"), sealed,
        tail.source_entity_id, tail.origin_device_id, tail.revision, tail.tombstone, tail.updated_at);
}

}  // namespace orvel
