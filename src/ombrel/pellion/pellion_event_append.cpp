/*
 * Appends one desktop event to the ledger, or recognises that it is already there. The event id is
 * looked up first: a stored row is compared with the request and either confirms it or refuses it.
 * Otherwise the event gets the next place in its stream, is linked to the hash of the event before
 * it, checked against the contract, hashed, signed and inserted, in that order. The insert is the
 * only write made directly here, and the caller's transaction must span the whole call.
 */
#include "ombrel/pellion/pellion_event_append.h"

#include "core/json.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "ombrel/pellion/pellion_contract.h"

namespace orvel {

namespace {

// Filled by position from the SELECT below, so members and columns must keep the same order; two
// swapped text columns would still compile.
struct StoredEvent {
    std::string entity_id, operation, origin_product, source_runtime_id, correlation_id, causation_id;
    std::int64_t revision = 0;
    std::string payload_json, source_device_id;
};

// The stream, sequence, device and times of a stored event may differ: the
// same event appended again elsewhere in the stream is still the same event.
Result<bool> holds_same_event(WorkspaceDatabase& db, const PellionEventAuthor& author,
                              const PellionEventAppend& event, const StoredEvent& stored) {
    // The binding describes the row being opened, so revision and device come from the stored row
    // and not from the new event, which may differ in both.
    auto binding = ledger_field_binding(event.event_id, "pellion", stored.revision, stored.source_device_id, "payload");
    binding.account_ref = author.authority.active_account_ref;
    const auto stored_payload = TRY(open_protected_continuity_field(author.data_keys, db, binding, stored.payload_json));
    // The payload is compared as serialized text, built the same way from the new event, so that
    // any change in type, entity or data shows.
    const auto payload = TRY(ContinuityDomainEvent_to_json_string(
        ContinuityDomainEvent{"pellion", event.event_type, event.entity_id, event.data}));
    // The runtime must match too: a row stored under another runtime id counts as different
    // content.
    return stored.entity_id == event.entity_id && stored.operation == event.event_type &&
           stored.origin_product == "orvel" && stored.source_runtime_id == author.identity.runtime_id &&
           stored.correlation_id == event.correlation_id && stored.causation_id == event.causation_id &&
           stored.revision == event.revision && stored_payload == payload;
}

}  // namespace

Result<std::string> append_pellion_continuity_event(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                    const PellionEventAppend& event) {
    const auto& account = author.authority.active_account_ref;
    const auto& identity = author.identity;
    // The lookup is limited to the active account, so the same event id under another account is
    // not found.
    const auto stored = TRY(db.query_optional(
        "SELECT entity_id, operation, origin_product, source_runtime_id, correlation_id, causation_id, revision, "
        "payload_json, source_device_id FROM ombrel_continuity_ledger WHERE owner_account_ref=?1 AND event_id=?2",
        [](const db::Statement& row) {
            return StoredEvent{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                               row.column_text(4), row.column_text(5), row.column_int64(6), row.column_text(7),
                               row.column_text(8)};
        },
        account, event.event_id));
    // A repeat ends here, before the stream is read, and uses up no sequence number. Different
    // content under the same id is refused and the stored row stays as it was.
    if (stored) {
        if (!TRY(holds_same_event(db, author, event, *stored))) return fail(kPellionIdentityChanged);
        return event.event_id;
    }

    // Zero stands for an empty stream: the event becomes number 1 and has no previous hash. If the
    // last number is 7, the hash of row 7 is read and the event becomes number 8. The caller's
    // write transaction keeps another writer from taking that number before the insert.
    const auto last = TRY(read_last_continuity_stream_sequence(db, event.stream_id));
    std::optional<std::string> previous_hash;
    if (last != 0)
        previous_hash = TRY(db.query_optional(
            "SELECT content_hash FROM ombrel_continuity_ledger WHERE owner_account_ref=?1 AND stream_id=?2 AND "
            "stream_sequence=?3",
            [](const db::Statement& row) { return row.column_text(0); }, account, event.stream_id, last));
    // One instant per call: clock, occurred-at and received time are the same text.
    const auto occurred_at = now_rfc3339_utc(author.clock);

    // Content hash and signature value start empty and are filled in below. The tombstone mark is
    // fixed to false, so the contract check refuses a thread tombstone appended this way.
    ContinuityEventEnvelope envelope{
        .event_id = event.event_id,
        .stream_id = event.stream_id,
        .stream_sequence = last + 1,
        .hlc = ContinuityHlc{occurred_at, 0, identity.device_id},
        .occurred_at = occurred_at,
        .entity_id = event.entity_id,
        .revision = event.revision,
        .tombstone = false,
        .origin = ContinuityOrigin{account, "orvel", identity.device_id, identity.runtime_id},
        .correlation_id = event.correlation_id,
        .causation_id = event.causation_id,
        .payload = ContinuityDomainEvent{"pellion", event.event_type, event.entity_id, event.data},
        .integrity = ContinuityIntegrity{"sha256", "", previous_hash},
        .signature = ContinuitySignatureMetadata{"Ed25519", identity.public_key.key_id, ""},
    };
    // Runs before hashing and signing, so a payload that breaks the contract is neither signed nor
    // stored.
    TRY(validate_pellion_continuity_payload(envelope));
    // The hash must be in the envelope before the signing payload is built from it.
    envelope.integrity.content_hash = TRY(compute_continuity_event_content_hash(envelope));
    const auto signing_payload = TRY(parse_json_strict(TRY(build_continuity_event_signing_payload(envelope))));
    const auto signature = TRY(sign_canonical_json_ed25519(signing_payload, author.signing_key, identity.public_key.key_id));
    // Replaces the provisional signature data as a whole with what the signer reports.
    envelope.signature = ContinuitySignatureMetadata{signature.at("algorithm").get<std::string>(),
                                                     signature.at("keyId").get<std::string>(),
                                                     signature.at("value").get<std::string>()};
    TRY(insert_continuity_ledger_event(db, author.data_keys, envelope, occurred_at));
    return event.event_id;
}

}  // namespace orvel
