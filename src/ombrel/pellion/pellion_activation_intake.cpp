/*
 * Turns one activation event from a phone into one row, keyed by account and activation id. The
 * event must first match the caller's account generation, trust id and current thread binding. A
 * hash of the payload then separates a repeated delivery, which succeeds without a write, from
 * changed content under a known id, which fails. The payload is sealed before it is stored, and
 * the row keeps the revision and device id needed to open it again when the request is receipted.
 */
#include "ombrel/pellion/pellion_activation_intake.h"

#include <fmt/format.h>

#include "core/json.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_bridge_tables.h"
#include "ombrel/pellion/pellion_contract.h"
#include "ombrel/pellion/pellion_thread_binding_projection.h"

namespace orvel {

Result<std::optional<PellionActivationReplay>> read_pellion_activation_replay(WorkspaceDatabase& db,
                                                                             std::string_view account_ref,
                                                                             std::string_view activation_id) {
    return db.query_optional(
        "SELECT request_event_id, source_event_content_hash FROM pellion_activations WHERE owner_account_ref=?1 AND "
        "activation_id=?2",
        [](const db::Statement& row) { return PellionActivationReplay{row.column_text(0), row.column_text(1)}; },
        account_ref, activation_id);
}

// Every way the mark can be absent or malformed gives the same error, which names the watermark
// asked for, so the caller need not tell a missing object from a wrong type.
Result<std::int64_t> read_pellion_watermark_sequence(const nlohmann::json& data, std::string_view name) {
    const auto missing = fail(fmt::format("Continuity Pellion activation is missing {} watermark", name));
    if (!data.is_object() || !data.contains("watermarks") || !data["watermarks"].is_object()) return missing;
    const auto& watermarks = data["watermarks"];
    const std::string key(name);
    if (!watermarks.contains(key) || !watermarks[key].is_object()) return missing;
    const auto& mark = watermarks[key];
    if (!mark.contains("lastSequence")) return missing;
    const auto& sequence = mark["lastSequence"];
    // The JSON library keeps a parsed non-negative integer as unsigned, and reading one above
    // INT64_MAX as signed would wrap: 9223372036854775808 would come out as -9223372036854775808.
    // Hence the range test before the signed read.
    if (!sequence.is_number_integer() ||
        (sequence.is_number_unsigned() && sequence.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        return missing;
    return sequence.get<std::int64_t>();
}

Status record_pellion_activation_request(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                         const AccountAuthority& authority, const TrustedPellionSession& session,
                                         const ContinuityEventEnvelope& envelope, const Clock& clock) {
    const auto& data = envelope.payload.data;
    const auto& account = authority.active_account_ref;
    const auto activation_id = TRY(read_pellion_required_string(data, "activationId"));
    const auto conversation_id = TRY(read_pellion_required_string(data, "conversationId"));
    // Generation, then trust, then binding: a request from before a sign-in or a
    // re-pairing is refused as such, whatever the bindings hold now.
    constexpr std::string_view not_current = "Pellion activation does not match the current account generation and trust";
    if (TRY(read_pellion_bounded_integer(data, "accountGeneration", 1, kPellionMaxAccountGeneration)) != authority.authority_revision)
        return fail(not_current);
    if (TRY(read_pellion_required_string(data, "trustId")) != session.trust_id) return fail(not_current);
    TRY(require_current_pellion_thread_binding(db, authority, session, conversation_id));

    const auto hash = TRY(pellion_payload_content_hash(envelope));
    // Comes after the authority checks, so even an exact repeat is refused once the generation,
    // trust or binding has moved on. With a matching hash the call succeeds whatever status the
    // row has reached since.
    if (const auto replay = TRY(read_pellion_activation_replay(db, account, activation_id))) {
        if (replay->source_event_content_hash == hash) return {};
        return fail("Pellion activation replay changed content or event identity");
    }
    // Presence is all that is tested here; the value goes into the row as compact JSON text,
    // whatever its shape.
    if (!data.contains("selectedReceiptRefs")) return fail("Pellion activation receipt references are missing");
    const auto refs = to_compact_json(data["selectedReceiptRefs"]);
    // The whole data object is sealed, tied to the account, activation id, envelope revision and
    // device id. The last two are also stored below as request_revision and source_device_id,
    // because receipt_pellion_activation rebuilds the same binding from the row.
    const auto identity = TRY(seal_protected_continuity_json(
        data_keys, db, pellion_activation_identity_binding(account, activation_id, envelope.revision, session.device_id),
        data));
    const auto now = now_rfc3339_utc(clock);
    // This is the hash the phone states, kept as canonical_content_hash. The replay test uses the
    // one computed above, kept as source_event_content_hash, so the two must not be swapped in the
    // insert.
    const auto content_hash = TRY(read_pellion_required_string(data, "contentHash"));
    const auto native = TRY(read_pellion_watermark_sequence(data, "native"));
    const auto overwatch = TRY(read_pellion_watermark_sequence(data, "overwatch"));
    const auto redactions = TRY(read_pellion_bounded_integer(data, "redactionCount", 0, 1000000));
    // Status 'requested' with both receipt ids NULL is the starting state that the later receipt
    // update looks for.
    auto inserted = db.run(
        "INSERT INTO pellion_activations (owner_account_ref, activation_id, conversation_id, request_event_id, "
        "receipt_event_id, receipt_id, canonical_content_hash, source_event_content_hash, source_device_id, "
        "trusted_session_id, trust_id, trust_revision, account_generation, native_watermark_sequence, "
        "overwatch_watermark_sequence, selected_receipt_refs_json, redaction_count, status, requested_at, "
        "receipted_at, updated_at, protected_identity_json, request_revision) VALUES (?1, ?2, ?3, ?4, NULL, NULL, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'requested', ?16, NULL, ?16, ?17, ?18)",
        account, activation_id, conversation_id, envelope.event_id, content_hash, hash, session.device_id,
        session.session_id, session.trust_id, session.trust_revision, authority.authority_revision, native,
        overwatch, refs, redactions, now, identity, envelope.revision);
    if (!inserted) return fail("Unable to persist Pellion activation request: " + inserted.error());
    return {};
}

}  // namespace orvel
