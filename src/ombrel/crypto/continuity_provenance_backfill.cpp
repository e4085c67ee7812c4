/*
 * Gives projection rows their source entity and device, then seals the plain values of the store.
 * It replays the ledger: each event's payload is read, opened first if sealed, and mapped to the
 * projection row it produced, which takes over the event's origin. SQL then fills the gaps the
 * replay left. Sealing follows, first for ledger and entities here, then through the reseal
 * functions for projections, receipts, conflicts and blob manifests. The active key is loaded
 * before any row changes, and the first failure ends the run with its error.
 */
#include "ombrel/crypto/continuity_provenance_backfill.h"

#include <optional>
#include <vector>

#include <openssl/crypto.h>

#include "core/json.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/continuity_protected_projections.h"
#include "ombrel/crypto/continuity_protected_records.h"
#include "ombrel/crypto/continuity_row_records.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

namespace {


// A data member used as a key only when it is a non-empty string.
std::string text_member_or(const nlohmann::json& data, const char* name, const std::string& fallback) {
    auto found = data.find(name);
    if (found != data.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
        return found->get<std::string>();
    return fallback;
}

// The projection row an event produced: its table, and the id by which the row is looked up there.
struct Target {
    ContinuityProjectionTable table;
    std::string key;
};

// The entity type picks the table, helped by cardKind for cards and by the operation's prefix for
// conversations and messages. For example, "message.created" with messageId "m1" gives messages
// and "m1"; without a messageId the key is the event's entity id. No result means the event is
// skipped, not that the run fails.
std::optional<Target> projection_of(const LedgerReplayRow& event, const nlohmann::json& data) {
    using enum ContinuityProjectionTable;
    if (event.entity_type == "cards") {
        // Three tables hold cards, so a card event without a known cardKind cannot be placed and
        // leaves its row to the SQL fallback.
        auto kind = data.find("cardKind");
        if (kind == data.end() || !kind->is_string()) return std::nullopt;
        const std::string card = continuity_card_id_or(data, event.entity_id);
        if (*kind == "activeThinking") return Target{active_thinking_cards, card};
        if (*kind == "rich") return Target{rich_message_blocks, card};
        if (*kind == "tool") return Target{tool_cards, card};
        return std::nullopt;
    }
    if (event.entity_type == "receipts") return Target{receipt_projection, text_member_or(data, "receiptId", event.entity_id)};
    if (event.entity_type == "attachments")
        return Target{attachments, text_member_or(data, "attachmentId", event.entity_id)};
    if (event.entity_type == "contacts.agents") return Target{contacts_agents, event.entity_id};
    if (event.entity_type == "conversations.messages") {
        if (event.operation.starts_with("conversation."))
            return Target{conversations, text_member_or(data, "conversationId", event.entity_id)};
        if (event.operation.starts_with("message."))
            return Target{messages, text_member_or(data, "messageId", event.entity_id)};
    }
    return std::nullopt;
}

std::vector<std::string> participant_ids(const nlohmann::json& data) {
    auto list = data.find("participants");
    // participantIds is consulted only when participants is absent; a participants member of
    // another type gives an empty list.
    if (list == data.end()) list = data.find("participantIds");
    std::vector<std::string> ids;
    if (list == data.end() || !list->is_array()) return ids;
    for (const auto& element : *list) {
        if (element.is_string()) {
            ids.push_back(element.get<std::string>());
            continue;
        }
        if (!element.is_object()) continue;
        // The first of these names with a string value wins, in this order. The list "u1", an
        // object with deviceId "d1" and contactId "c1", and the number 5 gives "u1" and "d1".
        for (const char* name : {"participantId", "deviceId", "agentId", "contactId"})
            if (auto found = element.find(name); found != element.end() && found->is_string()) {
                ids.push_back(found->get<std::string>());
                break;
            }
    }
    return ids;
}

Result<nlohmann::json> payload_data(db::Connection& connection, ContinuityDataKeyStore& keys, const LedgerReplayRow& event) {
    std::string text = event.payload_json;
    // The payload may be sealed already, as on a second run. This binding must match the one
    // seal_ledger_and_entities uses for "payload", or the value does not open.
    if (has_field_at_rest_prefix(text))
        text = TRY(open_legacy_field_at_rest(
            connection, keys,
            ledger_field_binding(event.event_id, event.entity_type, event.revision, event.source_device_id, "payload"),
            text));
    auto payload = parse_json_strict(text);
    // Wiped before the parse result is checked, so the failure path clears the text too. Unlike a
    // plain memset, this call is not optimised away.
    OPENSSL_cleanse(text.data(), text.size());
    if (!payload) return continuity_storage_unavailable();
    // Valid JSON without a data object counts as empty data. The event can still be placed by its
    // entity id, except for cards, which need cardKind.
    if (payload->is_object())
        if (auto data = payload->find("data"); data != payload->end() && data->is_object()) return *data;
    return nlohmann::json::object();
}

Status restore_provenance(db::Connection& connection, ContinuityDataKeyStore& keys) {
    for (const auto& event : TRY(read_continuity_rows<LedgerReplayRow>(connection, LedgerReplayRow::sql))) {
        const auto data = TRY(payload_data(connection, keys, event));
        const auto target = projection_of(event, data);
        if (!target) continue;
        TRY(restore_projection_origin(connection, target->table, target->key, event.entity_id, event.source_device_id,
                                      event.revision, event.occurred_at));
        if (target->table != ContinuityProjectionTable::conversations) continue;
        // Only participant rows whose updated_at equals the event's time are claimed, since a
        // later write belongs to another event. An event of 10:00 naming "p1" leaves that row
        // alone if it was updated at 11:00.
        for (const auto& participant : participant_ids(data))
            if (!connection.run("UPDATE ombrel_continuity_conversation_participants SET source_entity_id = ?1, "
                                "origin_device_id = ?2, revision = ?3 WHERE conversation_id = ?4 AND "
                                "participant_id = ?5 AND updated_at = ?6",
                                event.entity_id, event.source_device_id, event.revision, target->key, participant,
                                event.occurred_at))
                return continuity_storage_unavailable();
    }
    return {};
}

// Fallback provenance for every row the events did not reach.
std::string fallback_provenance_sql() {
    // The column whose value stands in for a missing source entity, and by which the entity's
    // device is looked up.
    constexpr std::pair<std::string_view, std::string_view> own_column[] = {
        {"ombrel_continuity_contacts_agents", "entity_id"},
        {"ombrel_continuity_conversations", "entity_id"},
        {"ombrel_continuity_messages", "message_id"},
        {"ombrel_continuity_rich_message_blocks", "card_id"},
        {"ombrel_continuity_tool_cards", "card_id"},
        {"ombrel_continuity_active_thinking_cards", "card_id"},
        {"ombrel_continuity_attachments", "attachment_id"},
        {"ombrel_continuity_receipt_projection", "receipt_id"},
    };
    std::string sql;
    // COALESCE keeps whichever half is already set. A message "m1" with device "d1" but no source
    // entity gets "m1" as source and keeps "d1"; if the device is missing and no entity "m1" has
    // one, the local device id is used.
    for (const auto& [table, column] : own_column) {
        const std::string t(table), c(column);
        sql += "UPDATE " + t + " SET source_entity_id = COALESCE(source_entity_id, " + c +
               "), origin_device_id = COALESCE(origin_device_id, (SELECT e.origin_device_id FROM "
               "ombrel_continuity_entities e WHERE e.entity_id = " + t + "." + c +
               " LIMIT 1), 'device.orvel.local') WHERE source_entity_id IS NULL OR origin_device_id IS NULL;\n";
    }
    // Must come after the loop, because participants copy from conversations, which the loop has
    // just completed. An empty string counts as missing here, unlike above. Without a conversation
    // row, the source becomes conversation_id, the device becomes the local id and the revision
    // stays as it was.
    sql += R"(UPDATE ombrel_continuity_conversation_participants SET
    source_entity_id = CASE WHEN source_entity_id IS NULL OR source_entity_id = '' THEN COALESCE(NULLIF((SELECT c.source_entity_id FROM ombrel_continuity_conversations c WHERE c.conversation_id = ombrel_continuity_conversation_participants.conversation_id LIMIT 1), ''), conversation_id) ELSE source_entity_id END,
    origin_device_id = CASE WHEN origin_device_id IS NULL OR origin_device_id = '' THEN COALESCE(NULLIF((SELECT c.origin_device_id FROM ombrel_continuity_conversations c WHERE c.conversation_id = ombrel_continuity_conversation_participants.conversation_id LIMIT 1), ''), 'device.orvel.local') ELSE origin_device_id END,
    revision = COALESCE((SELECT c.revision FROM ombrel_continuity_conversations c WHERE c.conversation_id = ombrel_continuity_conversation_participants.conversation_id LIMIT 1), revision)
WHERE source_entity_id IS NULL OR source_entity_id = '' OR origin_device_id IS NULL OR origin_device_id = '';
)";
    return sql;
}

// Each row is written back by its rowid: after account scoping two accounts may
// hold rows with the same event or entity id.
Status seal_ledger_and_entities(db::Connection& connection, ContinuityDataKeyStore& keys) {
    for (const auto& row : TRY(read_continuity_rows<ProtectedLedgerRow>(connection, ProtectedLedgerRow::sql))) {
        // Payload and envelope share the event's identity and differ only in the field name, which
        // keeps the two sealed values from being exchanged.
        auto binding = [&](std::string field) {
            return ledger_field_binding(row.event_id, row.entity_type, row.revision, row.source_device_id,
                                        std::move(field));
        };
        auto payload = TRY(seal_legacy_field_unless_protected(connection, keys, binding("payload"), row.payload_json));
        auto envelope =
            TRY(seal_legacy_field_unless_protected(connection, keys, binding("envelope"), row.envelope_json));
        if (!connection.run("UPDATE ombrel_continuity_ledger SET payload_json = ?1, envelope_json = ?2 WHERE rowid = ?3",
                            payload, envelope, row.rowid))
            return continuity_storage_unavailable();
    }
    for (const auto& row : TRY(read_continuity_rows<ProtectedEntityRow>(connection, ProtectedEntityRow::sql))) {
        auto payload = TRY(seal_legacy_field_unless_protected(
            connection, keys, entity_payload_binding(row.entity_id, row.domain, row.revision, row.origin_device_id),
            row.payload_json));
        if (!connection.run("UPDATE ombrel_continuity_entities SET payload_json = ?1 WHERE rowid = ?2", payload,
                            row.rowid))
            return continuity_storage_unavailable();
    }
    return {};
}

}  // namespace

Status backfill_continuity_provenance_and_seal(db::Connection& connection, ContinuityDataKeyStore& keys) {
    auto active = TRY(read_active_data_key_id(connection));
    if (!active) return continuity_crypto_failure(kContinuityKeyMissing);
    // Loaded only to prove that the active key can be had before any row is touched; the copy is
    // wiped at once, and the later steps go through the key store themselves.
    auto key = TRY(load_data_key(connection, keys, *active));
    OPENSSL_cleanse(key.key.data(), key.key.size());

    // The replay runs before the fallback so that participants it did not reach can inherit the
    // origins it restored to their conversations.
    TRY(restore_provenance(connection, keys));
    static const std::string fallback = fallback_provenance_sql();
    if (!connection.execute(fallback)) return continuity_storage_unavailable();
    TRY(seal_ledger_and_entities(connection, keys));
    TRY(reseal_continuity_projection_tables(connection, keys));
    TRY(reseal_continuity_receipts_and_idempotency(connection, keys));
    return reseal_continuity_conflicts_and_blob_manifests(connection, keys);
}

}  // namespace orvel
