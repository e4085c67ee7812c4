#pragma once
// The signed, hash-chained continuity event that the desktop and the paired
// phone exchange, its written JSON forms and its digests. The memory store
// signs its events through these and the continuity ledger stores and checks
// them with the same code, so a hash or a signing input computed on either
// side is the same bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

class JsonTextReader;

struct ContinuityHlc {
    std::string wall_time;
    std::int64_t counter = 0;
    std::string node_id;

    bool operator==(const ContinuityHlc&) const = default;
};

struct ContinuityOrigin {
    std::string account_ref;
    std::string product;
    std::string device_id;
    std::string runtime_id;

    bool operator==(const ContinuityOrigin&) const = default;
};

struct ContinuityDomainEvent {
    std::string domain;
    std::string event_type;
    std::string entity_id;
    nlohmann::json data;

    bool operator==(const ContinuityDomainEvent&) const = default;
};

struct ContinuityIntegrity {
    std::string hash_algorithm;
    std::string content_hash;
    std::optional<std::string> previous_event_hash;

    bool operator==(const ContinuityIntegrity&) const = default;
};

struct ContinuitySignatureMetadata {
    std::string algorithm;
    std::string key_id;
    std::string value;

    bool operator==(const ContinuitySignatureMetadata&) const = default;
};

struct ContinuityEventEnvelope {
    std::string event_id;
    std::string stream_id;
    std::int64_t stream_sequence = 0;
    ContinuityHlc hlc;
    std::string occurred_at;
    std::string entity_id;
    std::int64_t revision = 0;
    bool tombstone = false;
    ContinuityOrigin origin;
    std::string correlation_id;
    std::string causation_id;
    ContinuityDomainEvent payload;
    ContinuityIntegrity integrity;
    ContinuitySignatureMetadata signature;

    bool operator==(const ContinuityEventEnvelope&) const = default;
};

// Written forms: members in declaration order, previousEventHash null when absent.
nlohmann::ordered_json ContinuityHlc_to_json_value(const ContinuityHlc& hlc);
nlohmann::ordered_json ContinuityDomainEvent_to_json_value(const ContinuityDomainEvent& payload);
nlohmann::ordered_json ContinuityEventEnvelope_to_json_value(const ContinuityEventEnvelope& envelope);

// Compact texts (canonical string and number rules, no white space). Fails only
// when `data` holds a string that is not UTF-8 or a number that is not finite.
Result<std::string> ContinuityEventEnvelope_to_json_string(const ContinuityEventEnvelope& envelope);
Result<std::string> ContinuityDomainEvent_to_json_string(const ContinuityDomainEvent& payload);
std::string ContinuityHlc_write_json(const ContinuityHlc& hlc);
std::string ContinuityOrigin_write_json(const ContinuityOrigin& origin);
std::string ContinuityIntegrity_write_json(const ContinuityIntegrity& integrity);
std::string ContinuitySignatureMetadata_write_json(const ContinuitySignatureMetadata& signature);

// Readers: an object (unknown members skipped, a repeated one refused) or an
// array of the members in declaration order; previousEventHash may be null or absent.
Result<ContinuityHlc> ContinuityHlc_deserialize(JsonTextReader& reader);
Result<ContinuityOrigin> ContinuityOrigin_deserialize(JsonTextReader& reader);
Result<ContinuityDomainEvent> ContinuityDomainEvent_deserialize(JsonTextReader& reader);
Result<ContinuityIntegrity> ContinuityIntegrity_deserialize(JsonTextReader& reader);
Result<ContinuitySignatureMetadata> ContinuitySignatureMetadata_deserialize(JsonTextReader& reader);
Result<ContinuityEventEnvelope> ContinuityEventEnvelope_deserialize(JsonTextReader& reader);
Result<ContinuityEventEnvelope> ContinuityEventEnvelope_deserialize_from_str(std::string_view text);

// The same records from an already parsed value (a phone's request body): an
// object's members are met in name order, so of several faults the one whose
// name sorts first is reported; an array needs exactly one element per member.
Result<ContinuityHlc> ContinuityHlc_deserialize_value(const nlohmann::json& value);
Result<ContinuityOrigin> ContinuityOrigin_deserialize_value(const nlohmann::json& value);
Result<ContinuityDomainEvent> ContinuityDomainEvent_deserialize_value(const nlohmann::json& value);
Result<ContinuityIntegrity> ContinuityIntegrity_deserialize_value(const nlohmann::json& value);
Result<ContinuitySignatureMetadata> ContinuitySignatureMetadata_deserialize_value(const nlohmann::json& value);
Result<ContinuityEventEnvelope> ContinuityEventEnvelope_deserialize_value(const nlohmann::json& value);

// SHA-256 of the canonical text of the written form without integrity and signature.
Result<std::string> compute_continuity_event_content_hash(const ContinuityEventEnvelope& envelope);
// The canonical text of the written form without the signature.
Result<std::string> build_continuity_event_signing_payload(const ContinuityEventEnvelope& envelope);
// "conflict.<label>." and the first 24 digits of SHA-256 of the material.
std::string make_continuity_conflict_id(std::string_view label, std::string_view material);

// 64 lower-case hexadecimal digits.
bool is_sha256_hex_text(std::string_view text);

}  // namespace orvel
