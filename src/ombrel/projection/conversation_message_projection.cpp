/*
 * Projects conversation and message events into their own tables, with the event's content sealed
 * in protected_json and a few ids and states left in plain columns. The event type's prefix picks
 * the path: a conversation event writes its own row and then one row per named participant, a
 * message event writes a single row. Rows are replaced without comparing revisions, so events must
 * already have been ranked by the projection gate. The count at the end reads the conversation and
 * message tables together.
 */
#include "ombrel/projection/conversation_message_projection.h"

#include "core/json.h"
#include "ombrel/projection/projection_row_fields.h"

namespace orvel {

// Pairs each participant's id with its compact JSON. A bare string is its own id; an object gives
// the first text found under the listed keys, in that order. So ["a", {"deviceId":"d1"}] yields
// the ids a and d1, each with its whole element as the document. Elements without an id are
// dropped and duplicates are kept.
std::vector<std::pair<std::string, std::string>> collect_participant_entries(const nlohmann::json& array) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Null takes this way out too, which is what the caller passes when the event has no
    // participant list.
    if (!array.is_array()) return entries;
    for (const auto& element : array) {
        std::optional<std::string> id;
        if (element.is_string()) {
            id = element.get<std::string>();
        } else {
            for (const auto* key : {"participantId", "deviceId", "agentId", "contactId"}) {
                // The assignment inside the condition is intended: a miss leaves id empty for the
                // next key, and a hit ends the search.
                if ((id = projection_text_field(element, key))) break;
            }
        }
        if (id) entries.emplace_back(std::move(*id), to_compact_json(element));
    }
    return entries;
}

namespace conversation_projection {

Status project_conversation(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                            const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    const auto& owner = envelope.origin.account_ref;
    // The row is keyed by the conversation id, not the entity id, which only steps in when the
    // data names none. Events of different entities that name the same conversation thus write to
    // one row.
    const auto conversation_id = projection_text_field_or(data, "conversationId", envelope.entity_id);
    const auto sealed = TRY(seal_projection_data(db, data_keys, envelope, conversation_id, "conversation"));
    const auto tail = projection_row_tail(envelope);
    // The metadata column gets a fixed empty object on insert and on update, so the content is
    // found in protected_json alone.
    TRY(db.run(
        "INSERT INTO ombrel_continuity_conversations (owner_account_ref, conversation_id, entity_id, status, "
        "metadata_json, protected_json, source_entity_id, origin_device_id, revision, tombstone, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, '{}', ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (owner_account_ref, conversation_id) DO UPDATE "
        "SET entity_id = excluded.entity_id, status = excluded.status, metadata_json = excluded.metadata_json, "
        "protected_json = excluded.protected_json, source_entity_id = excluded.source_entity_id, origin_device_id = "
        "excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, updated_at = "
        "excluded.updated_at",
        owner, conversation_id, envelope.entity_id, projection_text_field(data, "status"), sealed,
        tail.source_entity_id, tail.origin_device_id, tail.revision, tail.tombstone, tail.updated_at));

    // A present "participants" that is not a list names nobody: no fallback.
    nlohmann::json listed;
    // Looking up a key by name needs an object; for other data the list stays null and no
    // participants are written.
    if (data.is_object()) {
        if (data.contains("participants")) listed = data["participants"];
        else if (data.contains("participantIds")) listed = data["participantIds"];
    }
    // Participants are added or replaced, never deleted: one who is absent from a later list keeps
    // the earlier row. If an id occurs twice in the list, the last entry stays. The conversation's
    // own tombstone and revision are stamped on each listed participant.
    for (const auto& [participant_id, document] : collect_participant_entries(listed)) {
        const auto value = TRY(parse_json_strict(document));
        // The sealing id joins both keys, such as "c1:p2", so the same participant in two
        // conversations is sealed under two different ids.
        const auto sealed_entry = TRY(seal_projection_value(
            db, data_keys, envelope,
            ProjectionSeal{conversation_id + ":" + participant_id, "projection.participant", "data"}, value));
        TRY(db.run(
            "INSERT INTO ombrel_continuity_conversation_participants (owner_account_ref, conversation_id, "
            "participant_id, participant_json, protected_json, source_entity_id, origin_device_id, revision, "
            "tombstone, updated_at) VALUES (?1, ?2, ?3, '{}', ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT "
            "(owner_account_ref, conversation_id, participant_id) DO UPDATE SET participant_json = "
            "excluded.participant_json, protected_json = excluded.protected_json, source_entity_id = "
            "excluded.source_entity_id, origin_device_id = excluded.origin_device_id, revision = excluded.revision, "
            "tombstone = excluded.tombstone, updated_at = excluded.updated_at",
            owner, conversation_id, participant_id, sealed_entry, tail.source_entity_id, tail.origin_device_id,
            tail.revision, tail.tombstone, tail.updated_at));
    }
    return {};
}

Status project_message(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityEventEnvelope& envelope) {
    const auto& data = envelope.payload.data;
    const auto message_id = projection_text_field_or(data, "messageId", envelope.entity_id);
    const auto sealed = TRY(seal_projection_data(db, data_keys, envelope, message_id, "message"));
    // Uses the same fallback as the conversation row, so a message that names no conversation is
    // filed under its entity id.
    const auto conversation_id = projection_text_field_or(data, "conversationId", envelope.entity_id);
    const auto tail = projection_row_tail(envelope);
    // Text, attachment ids and metadata are written as NULL, an empty list and an empty object,
    // and the update copies these too, so plain values in an older row are cleared. The real
    // content is in protected_json. The stream sequence and time come from the envelope, not from
    // the data.
    return db.run(
        "INSERT INTO ombrel_continuity_messages (owner_account_ref, message_id, conversation_id, request_id, "
        "reply_to_message_id, sender_agent_id, sender_device_id, role, text, format, attachment_ids_json, status, "
        "stream_sequence, occurred_at, metadata_json, protected_json, source_entity_id, origin_device_id, revision, "
        "tombstone, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, '[]', ?10, ?11, ?12, '{}', ?13, "
        "?14, ?15, ?16, ?17, ?18) ON CONFLICT (owner_account_ref, message_id) DO UPDATE SET conversation_id = "
        "excluded.conversation_id, request_id = excluded.request_id, reply_to_message_id = "
        "excluded.reply_to_message_id, sender_agent_id = excluded.sender_agent_id, sender_device_id = "
        "excluded.sender_device_id, role = excluded.role, text = excluded.text, format = excluded.format, "
        "attachment_ids_json = excluded.attachment_ids_json, status = excluded.status, stream_sequence = "
        "excluded.stream_sequence, occurred_at = excluded.occurred_at, metadata_json = excluded.metadata_json, "
        "protected_json = excluded.protected_json, source_entity_id = excluded.source_entity_id, origin_device_id = "
        "excluded.origin_device_id, revision = excluded.revision, tombstone = excluded.tombstone, updated_at = "
        "excluded.updated_at",
        envelope.origin.account_ref, message_id, conversation_id, projection_text_field(data, "requestId"),
        projection_text_field(data, "replyToMessageId"), projection_text_field(data, "senderAgentId"),
        projection_text_field(data, "senderDeviceId"), projection_text_field(data, "role"),
        projection_text_field(data, "format"), projection_text_field(data, "status"), envelope.stream_sequence,
        envelope.occurred_at, sealed, tail.source_entity_id, tail.origin_device_id, tail.revision, tail.tombstone,
        tail.updated_at);
}

}  // namespace conversation_projection

// UNION drops duplicates, and a conversation known only from its messages still counts. With live
// conversations c1 and c2 and live messages in c2 and c3, the result is 3. A tombstoned
// conversation goes on counting while it has a live message.
Result<std::int64_t> count_continuity_conversations(WorkspaceDatabase& db, std::string_view account) {
    return db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM (SELECT conversation_id FROM ombrel_continuity_conversations WHERE owner_account_ref = "
        "?1 AND tombstone = 0 UNION SELECT conversation_id FROM ombrel_continuity_messages WHERE owner_account_ref = ?1 "
        "AND tombstone = 0)",
        account);
}

Status project_conversation_message_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                          const ContinuityEventEnvelope& envelope) {
    const auto& type = envelope.payload.event_type;
    // The dot is part of the prefix, so a type such as "conversations.updated" does not match.
    if (type.starts_with("conversation.")) return conversation_projection::project_conversation(db, data_keys, envelope);
    if (type.starts_with("message.")) return conversation_projection::project_message(db, data_keys, envelope);
    // Other event types succeed without writing a row, so they do not make the caller roll back.
    return {};
}

}  // namespace orvel
