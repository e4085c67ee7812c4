/*
 * Decides whether one pushed event may go further, by running checks in a fixed order and stopping
 * at the first that fails. Cheap tests of identifiers, ranges, times and hash shapes come first,
 * then the size limits, then the recomputed content hash, and last the signature, the peer's
 * authority and the domain's own rules. The event is also tied to its surroundings: its stream
 * must be the push's and its origin device the session's.
 */
#include "ombrel/ledger/pushed_envelope_validation.h"

#include <array>
#include <utility>

#include "core/continuity_identifier.h"
#include "core/text.h"
#include "core/time.h"
#include "ombrel/ledger/continuity_domain_rules.h"
#include "ombrel/ledger/continuity_neighbour_validators.h"

namespace orvel {

std::string blob_envelope_account_ref_error() { return "Continuity blob envelope requires accountRef"; }

// Asks merely that a proof is present, and one made up of white space counts as missing. The proof
// is not verified here.
Status validate_trusted_device_session(const TrustedDeviceSession& session) {
    TRY(validate_contract_identifier(session.trusted_device_id, "trustedDeviceId"));
    TRY(validate_contract_identifier(session.session_id, "sessionId"));
    TRY(validate_contract_identifier(session.device_binding_key_id, "deviceBindingKeyId"));
    if (trim_unicode_whitespace(session.proof).empty())
        return fail("Continuity request authentication requires a device-bound Ed25519 or ES256 proof");
    return {};
}

Status validate_pushed_continuity_envelope(const ContinuityEventEnvelope& e, const ContinuityPush& push,
                                           const TrustedDeviceSession& session, ContinuityPeerVerifier& verifier) {
    // Pointers spare copying ten strings; the label beside each names the offending field in the
    // error.
    const std::array<std::pair<const std::string*, std::string_view>, 10> identifiers{{
        {&e.event_id, "eventId"},
        {&e.stream_id, "streamId"},
        {&e.entity_id, "entityId"},
        {&e.origin.device_id, "origin.deviceId"},
        {&e.origin.runtime_id, "origin.runtimeId"},
        {&e.hlc.node_id, "hlc.nodeId"},
        {&e.correlation_id, "correlationId"},
        {&e.causation_id, "causationId"},
        {&e.payload.entity_id, "payload.entityId"},
        {&e.signature.key_id, "signature.keyId"},
    }};
    for (const auto& [value, label] : identifiers) TRY(validate_contract_identifier(*value, label));
    if (e.stream_id != push.stream_id || e.origin.device_id != session.trusted_device_id)
        return fail("Continuity event stream or origin device does not match the session-bound push envelope");
    if (e.payload.entity_id != e.entity_id) return fail("Continuity payload entityId does not match the event entityId");
    // Sequence and revision count from 1 while the counter may be 0, so 1, 1 and 0 are the lowest
    // values that pass.
    if (e.stream_sequence < 1 || e.revision < 1 || e.hlc.counter < 0)
        return fail("Continuity event sequence, revision, and HLC counter must be positive");
    if (e.origin.product != "orvel" && e.origin.product != "ombrel")
        return fail("Continuity event origin product must be orvel or ombrel");
    if (!parse_rfc3339(e.hlc.wall_time)) return fail("Continuity HLC wallTime is not RFC 3339");
    if (!parse_rfc3339(e.occurred_at)) return fail("Continuity occurredAt is not RFC 3339");
    if (e.integrity.hash_algorithm != "sha256" || !is_sha256_hex_text(e.integrity.content_hash))
        return fail("Continuity event integrity must use a SHA-256 contentHash");
    // A missing previous hash passes. One that is given is tested for its shape and not compared
    // with any stored event.
    if (e.integrity.previous_event_hash && !is_sha256_hex_text(*e.integrity.previous_event_hash))
        return fail("Continuity previousEventHash must be SHA-256 or null");
    if ((e.signature.algorithm != "Ed25519" && e.signature.algorithm != "ES256") || e.signature.value.empty())
        return fail("Continuity event signature metadata must declare Ed25519 or ES256");
    // Both limits measure the event as serialized again here, not the bytes that arrived. A
    // payload of exactly 131072 bytes still passes, one of 131073 does not.
    if (TRY(ContinuityDomainEvent_to_json_string(e.payload)).size() > kMaxPushedPayloadBytes)
        return fail("Continuity payload exceeds the bounded payload size");
    if (TRY(ContinuityEventEnvelope_to_json_string(e)).size() > kMaxPushedEnvelopeBytes)
        return fail("Continuity event exceeds the bounded event size");
    // The shape of contentHash was settled above, so a mismatch here means the content differs,
    // not that the text is malformed.
    if (TRY(compute_continuity_event_content_hash(e)) != e.integrity.content_hash)
        return fail("Continuity event contentHash does not match canonical payload bytes");
    // Vault metadata has a check of its own that also needs the account and device; the other
    // domains have their payload searched for credential-shaped keys.
    if (e.payload.domain == "vault.metadata")
        TRY(check_vault_metadata_push_event(e, push.account_ref, session.trusted_device_id));
    else
        TRY(reject_credential_shaped_keys(e.payload.data));
    TRY(verifier.verify_event_signature(session, e, TRY(build_continuity_event_signing_payload(e))));
    // Authority and domain rules come after the signature, so they judge an event the verifier has
    // already accepted.
    TRY(authorize_peer_pellion_event(e));
    return validate_continuity_domain_payload(e);
}

}  // namespace orvel
