#include "ombrel/ledger/continuity_ledger_rows.h"

#include "account/account_authority.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_request_checks.h"

namespace orvel {

ProtectedFieldBinding ledger_row_binding(std::string_view account_ref, const ContinuityEventEnvelope& envelope,
                                         std::string field) {
    auto binding = ledger_field_binding(envelope.event_id, envelope.payload.domain, envelope.revision,
                                        envelope.origin.device_id, std::move(field));
    binding.account_ref = std::string(account_ref);
    return binding;
}

Result<std::int64_t> read_last_continuity_stream_sequence(WorkspaceDatabase& db, std::string_view stream_id) {
    const auto authority = TRY(require_account_authority(db));
    return db.query_scalar<std::int64_t>(
        "SELECT COALESCE(MAX(stream_sequence), 0) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 "
        "AND stream_id = ?2",
        authority.active_account_ref, stream_id);
}

Result<std::optional<std::string>> read_continuity_event_content_hash(WorkspaceDatabase& db,
                                                                     std::string_view event_id) {
    const auto authority = TRY(require_account_authority(db));
    return db.query_optional(
        "SELECT content_hash FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
        [](const db::Statement& row) { return row.column_text(0); }, authority.active_account_ref, event_id);
}

Status insert_continuity_ledger_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                      const ContinuityEventEnvelope& envelope, std::string_view received_at) {
    const auto authority = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(envelope.origin.account_ref));
    if (envelope.origin.account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    TRY(check_continuity_previous_hash(db, envelope));

    const auto& account = authority.active_account_ref;
    const auto payload_text = TRY(ContinuityDomainEvent_to_json_string(envelope.payload));
    const auto payload = TRY(seal_field_at_rest(db, data_keys, ledger_row_binding(account, envelope, "payload"),
                                                payload_text));
    const auto envelope_text = TRY(ContinuityEventEnvelope_to_json_string(envelope));
    const auto sealed_envelope = TRY(seal_field_at_rest(
        db, data_keys, ledger_row_binding(account, envelope, "envelope"), envelope_text));

    return db.run(
        "INSERT INTO ombrel_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
        "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, "
        "entity_id, entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, "
        "content_hash, previous_event_hash, signature_algorithm, signature_key_id, signature_value, envelope_json, "
        "received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
        "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)",
        account, envelope.event_id, envelope.origin.device_id, envelope.origin.runtime_id, envelope.origin.product,
        envelope.stream_id, envelope.stream_sequence, envelope.hlc.wall_time, envelope.hlc.counter,
        envelope.hlc.node_id, envelope.occurred_at, envelope.entity_id, envelope.payload.domain,
        envelope.payload.event_type, envelope.revision, envelope.tombstone, envelope.correlation_id,
        envelope.causation_id, payload, envelope.integrity.content_hash, envelope.integrity.previous_event_hash,
        envelope.signature.algorithm, envelope.signature.key_id, envelope.signature.value, sealed_envelope,
        received_at);
}

Result<std::optional<ContinuityEventEnvelope>> read_continuity_ledger_envelope(WorkspaceDatabase& db,
                                                                               OsKeyringKeyStore& data_keys,
                                                                               std::string_view event_id) {
    const auto authority = TRY(require_account_authority(db));
    struct Row {
        std::string entity_type, source_device_id, envelope_json;
        std::int64_t revision = 0;
    };
    const auto row = TRY(db.query_optional(
        "SELECT entity_type, source_device_id, revision, envelope_json FROM ombrel_continuity_ledger "
        "WHERE owner_account_ref = ?1 AND event_id = ?2",
        [](const db::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_text(3), r.column<std::int64_t>(2)};
        },
        authority.active_account_ref, event_id));
    if (!row) return std::nullopt;
    auto binding = ledger_field_binding(std::string(event_id), row->entity_type, row->revision,
                                        row->source_device_id, "envelope");
    binding.account_ref = authority.active_account_ref;
    const auto text = TRY(open_protected_continuity_field(data_keys, db, binding, row->envelope_json));
    return std::optional(TRY(ContinuityEventEnvelope_deserialize_from_str(text)));
}

}  // namespace orvel
