/*
 * Queues an outbound message by appending a signed event to the continuity ledger, applying it to
 * the projection and recording an outbox item, all within one write transaction. The input is
 * checked and reduced to a fingerprint before the write lock is taken or required. Under the lock,
 * an item already stored for the same device and idempotency key is returned in place of a second
 * append. Otherwise the conversation, stream and reply target are checked against the database
 * before the event is built. The transaction is either opened here or supplied by the caller, who
 * then ends it.
 */
#include "ombrel/messages/outbound_message_queue.h"

#include <sqlite3.h>

#include "core/canonical_json.h"
#include "core/continuity_envelope.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/projection/continuity_projection_gate.h"

namespace orvel {

namespace outbound_queue {

constexpr std::size_t kTextLimit = 131072;
constexpr std::size_t kTransferTextLimit = 20000;

nlohmann::json text_or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// An optional identifier is checked when it is set, so an absent one passes while an empty string
// is refused.
Status check_identifiers(const OmbrelOutboundMessageInput& input) {
    const std::pair<std::string_view, const std::string*> required[] = {
        {"conversationId", &input.conversation_id},
        {"streamId", &input.stream_id},
        {"idempotencyKey", &input.idempotency_key},
    };
    for (const auto& [name, value] : required)
        if (!is_outbound_contract_identifier(*value))
            return fail(std::string(name) + " is not a continuity contract identifier");
    for (const auto* optional : {&input.message_id, &input.request_id, &input.reply_to_message_id,
                                 &input.sender_agent_id, &input.correlation_id, &input.causation_id})
        if (*optional && !is_outbound_contract_identifier(**optional))
            return fail("outbound identifier is not a continuity contract identifier");
    return {};
}

// Length is counted in bytes of the text as given, not in characters: 20001 bytes fail in the
// transfer conversation and pass in another one. Text of nothing but whitespace is refused, yet
// accepted text is kept untrimmed.
Status check_text(const OmbrelOutboundMessageInput& input) {
    const auto limit = input.conversation_id == kTransferConversationId ? kTransferTextLimit : kTextLimit;
    if (trim_unicode_whitespace(input.text).empty() || input.text.size() > limit)
        return fail("Outbound message text must contain between 1 and " + std::to_string(limit) + " bytes.");
    return {};
}

// The newest item of this installation under the key, checked against the fingerprint.
Result<std::optional<OmbrelMessagesOutboxItem>> find_stored_item(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                                 const AccountAuthority& authority,
                                                                 const OmbrelOutboundMessageInput& input,
                                                                 std::string_view device_id,
                                                                 std::string_view fingerprint) {
    for (auto& item : TRY(read_message_outbox_items(db, data_keys, authority, std::nullopt))) {
        // The key is scoped to the device, so two installations may use the same key without
        // meeting each other's items.
        if (item.event.origin.device_id != device_id || item.idempotency_key != input.idempotency_key) continue;
        // A retry must carry the same content. Returning the stored item for different content
        // would tell the caller that a message was queued which never was.
        if (item.request_fingerprint != fingerprint)
            return fail("Message idempotency key was reused with different outbound content.");
        return std::optional(std::move(item));
    }
    return std::nullopt;
}

Result<std::optional<std::string>> previous_hash(WorkspaceDatabase& db, std::string_view account,
                                                 std::string_view stream_id, std::int64_t sequence) {
    // A stream without events has no predecessor, so its first event carries no previous hash.
    if (sequence <= 0) return std::nullopt;
    return db.query_optional(
        "SELECT content_hash FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND "
        "stream_sequence = ?3",
        [](const db::Statement& row) { return row.column_text(0); }, account, stream_id, sequence);
}

Result<OmbrelMessagesOutboxItem> append_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                              const AccountAuthority& authority,
                                              const OmbrelOutboundMessageInput& input, OutboundMessageSigner signer,
                                              std::string_view status, const std::string& fingerprint,
                                              const Clock& clock) {
    const auto& account = authority.active_account_ref;
    const auto& identity = signer.identity;
    const auto now = now_rfc3339_utc(clock);
    const auto event_id = "event.orvel.message." + new_uuid_v4_hex();
    // An id chosen by the caller is kept; otherwise one is generated. Generated ids stay out of
    // the fingerprint, so a retry that leaves them unset again still matches the stored item.
    const auto message_id = input.message_id.value_or("message.orvel." + new_uuid_v4_hex());
    const auto request_id = input.request_id.value_or("request.orvel." + new_uuid_v4_hex());
    const auto sequence = TRY(read_last_continuity_stream_sequence(db, input.stream_id));
    const auto previous = TRY(previous_hash(db, account, input.stream_id, sequence));

    // Optional values left unset are written as explicit nulls, except the format, which becomes
    // "markdown". The role follows from the sender: "assistant" when an agent id is given, "user"
    // otherwise.
    nlohmann::json data = {
        {"conversationId", input.conversation_id},
        {"messageId", message_id},
        {"requestId", request_id},
        {"replyToMessageId", text_or_null(input.reply_to_message_id)},
        {"senderAgentId", text_or_null(input.sender_agent_id)},
        {"senderDeviceId", identity.device_id},
        {"role", input.sender_agent_id ? "assistant" : "user"},
        {"text", input.text},
        {"format", input.format.value_or("markdown")},
        {"attachmentIds", input.attachment_ids},
        {"status", status},
    };
    // The event continues the stream: after a last sequence of 7 it takes 8 and carries the hash
    // of event 7. Correlation falls back to the request id; causation falls back to the reply
    // target and then to the request id. The content hash and signature start empty because they
    // are computed from the filled envelope.
    ContinuityEventEnvelope envelope{
        .event_id = event_id,
        .stream_id = input.stream_id,
        .stream_sequence = sequence + 1,
        .hlc = ContinuityHlc{now, 0, identity.device_id},
        .occurred_at = now,
        .entity_id = message_id,
        .revision = 1,
        .tombstone = false,
        .origin = ContinuityOrigin{account, "orvel", identity.device_id, identity.runtime_id},
        .correlation_id = input.correlation_id.value_or(request_id),
        .causation_id = input.causation_id.value_or(input.reply_to_message_id.value_or(request_id)),
        .payload = ContinuityDomainEvent{"conversations.messages", "message.created", message_id, std::move(data)},
        .integrity = ContinuityIntegrity{"sha256", "", previous},
        .signature = ContinuitySignatureMetadata{"Ed25519", identity.public_key.key_id, ""},
    };
    // The order matters here: the hash must be in the envelope before the signing payload is built
    // from it, and the signature goes in last. A payload field changed after this point would no
    // longer agree with the hash.
    envelope.integrity.content_hash = TRY(compute_continuity_event_content_hash(envelope));
    const auto signing_payload = TRY(parse_json_strict(TRY(build_continuity_event_signing_payload(envelope))));
    const nlohmann::json signature =
        TRY(sign_canonical_json_ed25519(signing_payload, signer.key, identity.public_key.key_id));
    envelope.signature = TRY(ContinuitySignatureMetadata_deserialize_value(signature));

    // The ledger row, the projection and the outbox receipt below depend on one surrounding
    // transaction. A failure in a later step leaves the earlier writes to be rolled back.
    TRY(insert_continuity_ledger_event(db, data_keys, envelope, now));
    // The outbox keeps no conflict receipt: a fresh event id never meets a head it loses to.
    (void)TRY(apply_continuity_event_projection(db, data_keys, envelope));
    // The envelope is moved into the item, so the ledger and projection steps that read it must
    // come before this.
    auto item = queued_message_outbox_item(outbox_receipt_id_for_event(event_id), input.idempotency_key, fingerprint,
                                           std::move(envelope), now);
    TRY(record_message_outbox_receipt(db, data_keys, authority, item));
    // Checked a second time after the writes, so an authority that no longer matches fails the
    // append and the item is not returned.
    TRY(require_unchanged_account_authority(db, authority));
    return item;
}

// The sequence read and the append must share the database's write lock.
Status require_immediate_transaction(WorkspaceDatabase& db) {
    // Being inside a transaction is not enough: one begun as deferred that has so far only read
    // has no write lock and is refused too.
    if (sqlite3_get_autocommit(db.handle()) != 0 || sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_WRITE)
        return fail("Outbound message queueing requires the caller's immediate write transaction.");
    return {};
}

}  // namespace outbound_queue

// Accepts 1 to 256 bytes of ASCII letters, digits and the four listed signs. The comparison is by
// byte, so a letter such as "é" is refused whatever the locale.
bool is_outbound_contract_identifier(std::string_view value) {
    if (value.empty() || value.size() > 256) return false;
    for (const unsigned char c : value) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == ':' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Hashes the request as given, before defaults are filled in: an unset format is null here and
// differs from an explicit "markdown", though both are stored alike. The status and the order of
// the attachment ids count as content too. The idempotency key is left out, as it is compared
// separately.
Result<std::string> outbound_message_fingerprint(const OmbrelOutboundMessageInput& input, std::string_view status) {
    using outbound_queue::text_or_null;
    const nlohmann::json fingerprint = {
        {"conversationId", input.conversation_id},
        {"streamId", input.stream_id},
        {"text", input.text},
        {"format", text_or_null(input.format)},
        {"messageId", text_or_null(input.message_id)},
        {"requestId", text_or_null(input.request_id)},
        {"replyToMessageId", text_or_null(input.reply_to_message_id)},
        {"senderAgentId", text_or_null(input.sender_agent_id)},
        {"correlationId", text_or_null(input.correlation_id)},
        {"causationId", text_or_null(input.causation_id)},
        {"attachmentIds", input.attachment_ids},
        {"status", status},
    };
    return canonical_json_sha256_hex(fingerprint);
}

Status check_outbound_message_conversation(WorkspaceDatabase& db, const AccountAuthority& authority,
                                           const OmbrelOutboundMessageInput& input) {
    const auto& account = authority.active_account_ref;
    struct Conversation {
        std::string entity_id;
        std::optional<std::string> source_entity_id;
    };
    const auto conversation = TRY(db.query_optional(
        "SELECT entity_id, source_entity_id FROM ombrel_continuity_conversations WHERE owner_account_ref = ?1 AND "
        "conversation_id = ?2 AND tombstone = 0",
        [](const db::Statement& row) { return Conversation{row.column_text(0), row.column_optional_text(1)}; },
        account, input.conversation_id));
    if (!conversation) return fail("Outbound messages must continue an existing conversation owned by the active account.");
    // The stream query below passes the conversation id both as a ledger entity id and as a
    // conversation id, which holds only when the two are equal.
    if (conversation->entity_id != input.conversation_id)
        return fail("Outbound conversation has a noncanonical entity binding and requires repair.");
    if (!conversation->source_entity_id || conversation->source_entity_id->empty())
        return fail("Outbound conversation has no authenticated source identity and requires repair.");
    // The stream belongs to the conversation in either of two cases: the ledger has an event of
    // the conversation on that stream, or a binding names it. A binding counts when its source
    // event is in the ledger with the same id, hash, stream and entity, so a binding row alone
    // proves nothing.
    const auto bound = TRY(db.query_scalar<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND "
        "entity_id = ?3) OR EXISTS (SELECT 1 FROM ombrel_continuity_conversation_stream_bindings b JOIN "
        "ombrel_continuity_ledger l ON l.owner_account_ref = b.owner_account_ref AND l.event_id = b.source_event_id "
        "AND l.content_hash = b.source_event_content_hash AND l.stream_id = b.stream_id AND l.entity_id = "
        "b.source_entity_id WHERE b.owner_account_ref = ?1 AND b.conversation_id = ?3 AND b.stream_id = ?2 AND "
        "b.source_entity_id = ?4)",
        account, input.stream_id, input.conversation_id, *conversation->source_entity_id));
    if (bound == 0) return fail("Outbound message stream does not belong to the selected active-account conversation.");
    // A reply target must be a live message of the same conversation whose source entity id equals
    // its message id. Without a reply target this step is skipped.
    if (input.reply_to_message_id) {
        const auto reply = TRY(db.query_scalar<std::int64_t>(
            "SELECT EXISTS (SELECT 1 FROM ombrel_continuity_messages WHERE owner_account_ref = ?1 AND message_id = ?2 "
            "AND conversation_id = ?3 AND tombstone = 0 AND source_entity_id = message_id)",
            account, *input.reply_to_message_id, input.conversation_id));
        if (reply == 0) return fail("Outbound reply target does not belong to the selected active-account conversation.");
    }
    return {};
}

Result<OmbrelMessagesOutboxItem> queue_ombrel_outbound_message(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                               const OmbrelOutboundMessageInput& input,
                                                               OutboundMessageSigner signer,
                                                               const AccountAuthority& authority,
                                                               std::string_view status, bool own_transaction,
                                                               const Clock& clock) {
    using namespace outbound_queue;
    // The status is written into the event and the fingerprint, so one key used first as "queued"
    // and then as "complete" is refused as different content.
    if (status != "queued" && status != "complete") return fail("Outbound message projection status is invalid.");
    TRY(require_unchanged_account_authority(db, authority));
    TRY(check_identifiers(input));
    TRY(check_text(input));
    if (input.conversation_id == kTransferConversationId && input.sender_agent_id)
        return fail("Transfer messages cannot be authored or routed as an agent.");
    // This needs no database access, so it is done before the write lock is taken.
    const auto fingerprint = TRY(outbound_message_fingerprint(input, status));
    const auto& device_id = signer.identity.device_id;

    // The idempotency lookup, the checks and the append share one write lock, so
    // two sends under one key append once; the lookup still comes before the
    // conversation checks, so a stored item is returned whatever became of it.
    std::optional<db::Transaction> transaction;
    if (own_transaction) transaction.emplace(TRY(db::Transaction::immediate(db)));
    else TRY(require_immediate_transaction(db));
    // The work sits in a lambda so that an early return from TRY ends up in the result below.
    // Returning straight from the function would skip the explicit rollback and its choice of
    // error.
    auto queued = [&]() -> Result<OmbrelMessagesOutboxItem> {
        if (auto stored = TRY(find_stored_item(db, data_keys, authority, input, device_id, fingerprint)))
            return std::move(*stored);
        TRY(check_outbound_message_conversation(db, authority, input));
        return append_event(db, data_keys, authority, input, signer, status, fingerprint, clock);
    }();
    // In the caller's transaction nothing is committed or undone here. On an error, writes already
    // made may still be pending, so the caller has to roll back.
    if (!transaction) return queued;
    if (!queued) {
        (void)transaction->rollback();
        return queued;
    }
    // The item is returned only once the commit has succeeded. If it fails, the commit's own error
    // is reported and the outcome of the rollback is ignored.
    if (auto committed = transaction->commit(); !committed) {
        (void)transaction->rollback();
        return std::unexpected(std::move(committed).error());
    }
    return queued;
}

}  // namespace orvel
