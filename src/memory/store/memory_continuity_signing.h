#pragma once
// A stored memory continuity event turned into the signed, hash-chained envelope
// of the account's memory stream: the context is checked against the active
// account and the event's device, the content hash and the signing input are
// those of the continuity ledger's envelope (core/continuity_envelope.h), and
// the signature is plain Ed25519 with the installation key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/crypto.h"
#include "core/result.h"
#include "memory/store/memory_continuity_event.h"

namespace orvel {

struct MemoryContinuitySigningContext {
    std::string account_ref;
    std::string stream_id;
    std::int64_t stream_sequence = 0;
    std::string runtime_id;
    std::string correlation_id;
    std::string causation_id;
    std::optional<std::string> previous_event_hash;
};

struct MemoryContinuityIntegrity {
    std::string hash_algorithm;
    std::string content_hash;
    std::optional<std::string> previous_event_hash;
};

struct MemoryContinuitySignature {
    std::string algorithm;
    std::string key_id;
    std::string value;
};

// The twelve members that the content hash covers.
struct MemoryContinuityEnvelopeContent {
    std::string event_id;
    std::string stream_id;
    std::int64_t stream_sequence = 0;
    HybridLogicalClock hlc;
    std::string occurred_at;
    std::string entity_id;
    std::int64_t revision = 0;
    bool tombstone = false;
    MemoryContinuityOrigin origin;
    std::string correlation_id;
    std::string causation_id;
    MemoryContinuityPayload payload;
};

struct PreparedMemoryContinuityEnvelope {
    std::string protocol_id;
    MemoryContinuityEnvelopeContent content;
    MemoryContinuityIntegrity integrity;
    std::string signing_input;
    std::uint8_t version = 1;
};

struct MemoryContinuityEnvelope {
    MemoryContinuityEnvelopeContent content;
    MemoryContinuityIntegrity integrity;
    MemoryContinuitySignature signature;
};

Status verify_memory_continuity_signing_context(const MemoryContinuitySigningContext& context,
                                                std::string_view active_account_ref,
                                                std::string_view source_device_id);
Result<PreparedMemoryContinuityEnvelope> prepare_memory_continuity_event(const MemoryContinuityEvent& event,
                                                                         const MemoryContinuitySigningContext& context);
Result<MemoryContinuityEnvelope> sign_memory_continuity_envelope(const PreparedMemoryContinuityEnvelope& prepared,
                                                                 std::string_view key_id,
                                                                 const ed25519::PrivateKey& signing_key);

// The same envelope as the continuity ledger holds it.
ContinuityEventEnvelope memory_continuity_envelope_to_continuity_event(const MemoryContinuityEnvelope& envelope);
// The 14 members in envelope order (the ledger's written form).
std::string MemoryContinuityEnvelope_write_json(const MemoryContinuityEnvelope& envelope);

}  // namespace orvel
