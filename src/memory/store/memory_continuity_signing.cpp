#include "memory/store/memory_continuity_signing.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "core/json_record_writer.h"

namespace orvel {

namespace {

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status check_signature_metadata(const MemoryContinuitySignature& signature) {
    if (signature.algorithm != "Ed25519") return fail("memory continuity signature must use Ed25519");
    TRY(check_memory_continuity_identifier("signature.keyId", signature.key_id));
    const auto decoded = base64url_decode(signature.value);
    if (!decoded) return fail("memory continuity signature must be unpadded base64url");
    if (decoded->size() != 64) return fail("memory continuity Ed25519 signature must be 64 bytes");
    return {};
}

}  // namespace

Status verify_memory_continuity_signing_context(const MemoryContinuitySigningContext& context,
                                                std::string_view active_account_ref,
                                                std::string_view source_device_id) {
    if (context.account_ref != active_account_ref)
        return fail("memory continuity signing accountRef does not match the active account");
    if (context.stream_id != fmt::format("stream.memory.{}.{}", active_account_ref, source_device_id))
        return fail("memory continuity signing streamId does not belong to the active account and source device");
    return {};
}

nlohmann::json memory_continuity_envelope_content_to_json_value(const MemoryContinuityEnvelopeContent& content) {
    return nlohmann::json{{"eventId", content.event_id},
                          {"streamId", content.stream_id},
                          {"streamSequence", content.stream_sequence},
                          {"hlc", hybrid_logical_clock_to_json_value(content.hlc)},
                          {"occurredAt", content.occurred_at},
                          {"entityId", content.entity_id},
                          {"revision", content.revision},
                          {"tombstone", content.tombstone},
                          {"origin", memory_continuity_origin_to_json_value(content.origin)},
                          {"correlationId", content.correlation_id},
                          {"causationId", content.causation_id},
                          {"payload", memory_continuity_payload_to_json_value(content.payload)}};
}

nlohmann::json memory_continuity_integrity_to_json_value(const MemoryContinuityIntegrity& integrity) {
    nlohmann::json previous = nullptr;
    if (integrity.previous_event_hash) previous = *integrity.previous_event_hash;
    return nlohmann::json{{"hashAlgorithm", integrity.hash_algorithm},
                          {"contentHash", integrity.content_hash},
                          {"previousEventHash", previous}};
}

Result<PreparedMemoryContinuityEnvelope> prepare_memory_continuity_event(const MemoryContinuityEvent& event,
                                                                         const MemoryContinuitySigningContext& context) {
    TRY(validate_memory_continuity_event(event));
    if (context.stream_sequence < 1) return fail("continuity streamSequence must be at least 1");
    TRY(check_memory_continuity_identifier("accountRef", context.account_ref));
    TRY(check_memory_continuity_identifier("streamId", context.stream_id));
    TRY(check_memory_continuity_identifier("runtimeId", context.runtime_id));
    TRY(check_memory_continuity_identifier("correlationId", context.correlation_id));
    TRY(check_memory_continuity_identifier("causationId", context.causation_id));
    if (context.previous_event_hash && !is_sha256_hex(*context.previous_event_hash))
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
    content.origin = MemoryContinuityOrigin{context.account_ref, "orvel", event.source_device_id, context.runtime_id};
    content.correlation_id = context.correlation_id;
    content.causation_id = context.causation_id;
    content.payload = event.payload;

    auto value = memory_continuity_envelope_content_to_json_value(content);
    prepared.integrity = MemoryContinuityIntegrity{"sha256", TRY(canonical_json_sha256_hex(value)),
                                                   context.previous_event_hash};
    if (!value.is_object()) return fail("continuity envelope must serialize as an object");
    value["integrity"] = memory_continuity_integrity_to_json_value(prepared.integrity);
    prepared.signing_input = TRY(canonical_json_text(value));
    prepared.version = 1;
    return prepared;
}

Result<MemoryContinuityEnvelope> sign_memory_continuity_envelope(const PreparedMemoryContinuityEnvelope& prepared,
                                                                 std::string_view key_id,
                                                                 const ed25519::PrivateKey& signing_key) {
    TRY(check_memory_continuity_identifier("signature.keyId", key_id));
    const auto signature = TRY(ed25519::sign(signing_key, std::string_view(prepared.signing_input)));
    MemoryContinuitySignature metadata{"Ed25519", std::string(key_id), base64url_encode(signature)};
    TRY(check_signature_metadata(metadata));
    return MemoryContinuityEnvelope{prepared.content, prepared.integrity, std::move(metadata)};
}

std::string MemoryContinuityEnvelope_write_json(const MemoryContinuityEnvelope& envelope) {
    const auto& content = envelope.content;
    const std::string integrity = JsonRecordWriter()
                                      .text("hashAlgorithm", envelope.integrity.hash_algorithm)
                                      .text("contentHash", envelope.integrity.content_hash)
                                      .optional_text("previousEventHash", envelope.integrity.previous_event_hash)
                                      .finish();
    const std::string signature = JsonRecordWriter()
                                      .text("algorithm", envelope.signature.algorithm)
                                      .text("keyId", envelope.signature.key_id)
                                      .text("value", envelope.signature.value)
                                      .finish();
    return JsonRecordWriter()
        .text("eventId", content.event_id)
        .text("streamId", content.stream_id)
        .integer("streamSequence", content.stream_sequence)
        .raw("hlc", HybridLogicalClock_write_json(content.hlc))
        .text("occurredAt", content.occurred_at)
        .text("entityId", content.entity_id)
        .integer("revision", content.revision)
        .boolean("tombstone", content.tombstone)
        .raw("origin", MemoryContinuityOrigin_write_json(content.origin))
        .text("correlationId", content.correlation_id)
        .text("causationId", content.causation_id)
        .raw("payload", MemoryContinuityPayload_write_json(content.payload))
        .raw("integrity", integrity)
        .raw("signature", signature)
        .finish();
}

}  // namespace orvel
