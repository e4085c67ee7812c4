/*
 * Turns a validated memory event and a stream context into an envelope signed with Ed25519.
 * Preparation checks the event and the context, copies both into the envelope content, and
 * computes the content hash and the signing input through the continuity ledger's functions.
 * Signing then uses that stored input together with a key and returns the final envelope. The
 * conversion to the ledger's envelope type serves both the hashing step and the written JSON, so
 * the two describe the same members. Comparing the context with the active account and device is a
 * separate call that preparation does not make.
 */
#include "memory/store/memory_continuity_signing.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/continuity_envelope.h"
#include "core/continuity_identifier.h"

namespace orvel {

namespace {

// Checks the form of the metadata, not whether the signature matches a message or key.
Status check_signature_metadata(const MemoryContinuitySignature& signature) {
    if (signature.algorithm != "Ed25519") return fail("memory continuity signature must use Ed25519");
    TRY(check_memory_continuity_identifier("signature.keyId", signature.key_id));
    const auto decoded = base64url_decode(signature.value);
    if (!decoded) return fail("memory continuity signature must be unpadded base64url");
    // An Ed25519 signature is 64 bytes, which unpadded base64url writes as 86 characters.
    if (decoded->size() != 64) return fail("memory continuity Ed25519 signature must be 64 bytes");
    return {};
}

}  // namespace

// Both values in the context are compared with what the caller knows to be active. Account
// "account.42" and device "dev1" require the stream "stream.memory.account.42.dev1", so a context
// made for another device fails even under the same account.
Status verify_memory_continuity_signing_context(const MemoryContinuitySigningContext& context,
                                                std::string_view active_account_ref,
                                                std::string_view source_device_id) {
    if (context.account_ref != active_account_ref)
        return fail("memory continuity signing accountRef does not match the active account");
    if (context.stream_id != fmt::format("stream.memory.{}.{}", active_account_ref, source_device_id))
        return fail("memory continuity signing streamId does not belong to the active account and source device");
    return {};
}

Result<PreparedMemoryContinuityEnvelope> prepare_memory_continuity_event(const MemoryContinuityEvent& event,
                                                                         const MemoryContinuitySigningContext& context) {
    // Validation runs again here because the event may have been read from text or changed since
    // it was built.
    TRY(validate_memory_continuity_event(event));
    // Sequences start at 1, so a context whose streamSequence was left at its default of 0 is
    // refused.
    if (context.stream_sequence < 1) return fail("continuity streamSequence must be at least 1");
    TRY(check_memory_continuity_identifier("accountRef", context.account_ref));
    TRY(check_memory_continuity_identifier("streamId", context.stream_id));
    TRY(check_memory_continuity_identifier("runtimeId", context.runtime_id));
    TRY(check_memory_continuity_identifier("correlationId", context.correlation_id));
    TRY(check_memory_continuity_identifier("causationId", context.causation_id));
    // An absent previous hash is accepted; the form is checked only when one is given.
    if (context.previous_event_hash && !is_sha256_hex_text(*context.previous_event_hash))
        return fail("previousEventHash must be a 64-character SHA-256 hex value");

    PreparedMemoryContinuityEnvelope prepared;
    prepared.protocol_id = std::string(continuity_protocol_id);
    auto& content = prepared.content;
    content.event_id = event.event_id;
    content.stream_id = context.stream_id;
    content.stream_sequence = context.stream_sequence;
    content.hlc = event.hlc;
    content.occurred_at = event.occurred_at;
    content.entity_id = event.entity_id;
    content.revision = event.revision;
    content.tombstone = event.tombstone;
    // The origin's device comes from the event and not from the context, so it is the device that
    // validation has already tied to the clock and the provenance.
    content.origin = MemoryContinuityOrigin{context.account_ref, "orvel", event.source_device_id, context.runtime_id};
    content.correlation_id = context.correlation_id;
    content.causation_id = context.causation_id;
    content.payload = event.payload;

    // The previous hash is set before any digest is taken. The content hash stays empty until it
    // has been computed from the content below.
    prepared.integrity = MemoryContinuityIntegrity{"sha256", "", context.previous_event_hash};
    // The ledger's own digests: a memory event hashes and signs as the same envelope would there.
    auto unsigned_envelope = memory_continuity_envelope_to_continuity_event(
        MemoryContinuityEnvelope{prepared.content, prepared.integrity, {}});
    // The order matters: the hash is computed first, then stored both in the result and in the
    // temporary envelope, and only then is the signing input built. Building the input earlier
    // would leave the hash out of what is signed.
    prepared.integrity.content_hash = TRY(compute_continuity_event_content_hash(unsigned_envelope));
    unsigned_envelope.integrity.content_hash = prepared.integrity.content_hash;
    prepared.signing_input = TRY(build_continuity_event_signing_payload(unsigned_envelope));
    prepared.version = 1;
    return prepared;
}

// Signs the stored signing_input without rebuilding it. Content or integrity changed after
// preparation would no longer match the signature, so a prepared envelope should be passed on as
// it is.
Result<MemoryContinuityEnvelope> sign_memory_continuity_envelope(const PreparedMemoryContinuityEnvelope& prepared,
                                                                 std::string_view key_id,
                                                                 const ed25519::PrivateKey& signing_key) {
    // Refuses a malformed key id before the private key is used.
    TRY(check_memory_continuity_identifier("signature.keyId", key_id));
    const auto signature = TRY(ed25519::sign(signing_key, std::string_view(prepared.signing_input)));
    MemoryContinuitySignature metadata{"Ed25519", std::string(key_id), base64url_encode(signature)};
    // Applies the full format check to the fresh metadata, so an envelope leaves here only if its
    // signature decodes to 64 bytes.
    TRY(check_signature_metadata(metadata));
    return MemoryContinuityEnvelope{prepared.content, prepared.integrity, std::move(metadata)};
}

// Also used before a signature exists; the signature members are then simply empty. A member added
// to the envelope has to be copied here too, or it reaches neither the digests nor the written
// text.
ContinuityEventEnvelope memory_continuity_envelope_to_continuity_event(const MemoryContinuityEnvelope& envelope) {
    const auto& content = envelope.content;
    return ContinuityEventEnvelope{
        .event_id = content.event_id,
        .stream_id = content.stream_id,
        .stream_sequence = content.stream_sequence,
        .hlc = ContinuityHlc{content.hlc.wall_time, content.hlc.counter, content.hlc.node_id},
        .occurred_at = content.occurred_at,
        .entity_id = content.entity_id,
        .revision = content.revision,
        .tombstone = content.tombstone,
        .origin = ContinuityOrigin{content.origin.account_ref, content.origin.product, content.origin.device_id,
                                   content.origin.runtime_id},
        .correlation_id = content.correlation_id,
        .causation_id = content.causation_id,
        .payload = ContinuityDomainEvent{content.payload.domain, content.payload.event_type,
                                         content.payload.entity_id,
                                         memory_continuity_data_to_json_value(content.payload.data)},
        .integrity = ContinuityIntegrity{envelope.integrity.hash_algorithm, envelope.integrity.content_hash,
                                         envelope.integrity.previous_event_hash},
        .signature = ContinuitySignatureMetadata{envelope.signature.algorithm, envelope.signature.key_id,
                                                 envelope.signature.value},
    };
}

std::string MemoryContinuityEnvelope_write_json(const MemoryContinuityEnvelope& envelope) {
    // A signed event passed validation, so its data always has a text.
    auto text = ContinuityEventEnvelope_to_json_string(memory_continuity_envelope_to_continuity_event(envelope));
    // If the ledger's writer returns an error, the result is the JSON text null, so the caller
    // gets a string in either case and no failure status.
    return text ? std::move(*text) : std::string("null");
}

}  // namespace orvel
