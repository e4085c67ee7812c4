/*
 * Converts continuity events and their nested records between structs and JSON, and derives the
 * texts that are hashed and signed. Writing has two routes, an ordered_json tree and direct text,
 * which list the members in the same order. Reading has two as well, from a text reader and from a
 * parsed value; both fill a local struct through an array of fields that refer into it. The
 * content hash and the signing payload start from the tree, drop members and go through the
 * canonical writer. A new member therefore has to be added to each route by hand.
 */
#include "core/continuity_envelope.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/sha256.h"
#include "core/wire_member_keys.h"

namespace orvel {

namespace {

// Describes a required member that is itself a record. The lambda keeps a reference to `target`,
// so the target must outlive the field. If `read` fails, TRY returns before the assignment and the
// target keeps its old value. T is deduced from both the target and the reader, so a mismatched
// pair does not compile.
template <class T>
TextField record_field(std::string_view key, T& target, Result<T> (*read)(JsonTextReader&)) {
    return {key, FieldPresence::required,
            [&target, read](JsonTextReader& r) -> Status {
                target = TRY(read(r));
                return {};
            },
            {}};
}

// The same for a member of free form: whatever JSON value the reader yields is stored, with no
// record shape asked of it.
TextField value_field(std::string_view key, nlohmann::json& target) {
    return {key, FieldPresence::required,
            [&target](JsonTextReader& r) -> Status {
                target = TRY(r.read_value());
                return {};
            },
            {}};
}

// The written form with one member left out, as canonical text.
Result<std::string> canonical_text_without(const ContinuityEventEnvelope& envelope,
                                           std::initializer_list<std::string_view> left_out) {
    // The tree is built afresh, so erasing from it never touches the envelope. Only top-level
    // members are removed, each with everything inside it: leaving out signature also drops its
    // algorithm and keyId.
    auto value = ContinuityEventEnvelope_to_json_value(envelope);
    // nlohmann's erase by key throws on anything but an object; this turns that case into an
    // ordinary failure.
    if (!value.is_object()) return fail("Continuity event did not serialize to an object");
    for (auto member : left_out) value.erase(std::string(member));
    return canonical_json_text(value);
}

}  // namespace

// Upper-case digits are refused: sha256_hex yields lower case, and hashes compared as text would
// differ by case alone. The length is tested first, so an empty text is false.
bool is_sha256_hex_text(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

nlohmann::ordered_json ContinuityHlc_to_json_value(const ContinuityHlc& hlc) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["wallTime"] = hlc.wall_time;
    value["counter"] = hlc.counter;
    value["nodeId"] = hlc.node_id;
    return value;
}

nlohmann::ordered_json ContinuityDomainEvent_to_json_value(const ContinuityDomainEvent& payload) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["domain"] = payload.domain;
    value["eventType"] = payload.event_type;
    value["entityId"] = payload.entity_id;
    // `data` is a plain nlohmann::json, a different type from the tree around it, so it is
    // converted explicitly. Its object members arrive already sorted by key.
    value["data"] = nlohmann::ordered_json(payload.data);
    return value;
}

nlohmann::ordered_json ContinuityEventEnvelope_to_json_value(const ContinuityEventEnvelope& envelope) {
    nlohmann::ordered_json origin = nlohmann::ordered_json::object();
    origin["accountRef"] = envelope.origin.account_ref;
    origin["product"] = envelope.origin.product;
    origin["deviceId"] = envelope.origin.device_id;
    origin["runtimeId"] = envelope.origin.runtime_id;
    nlohmann::ordered_json integrity = nlohmann::ordered_json::object();
    integrity["hashAlgorithm"] = envelope.integrity.hash_algorithm;
    integrity["contentHash"] = envelope.integrity.content_hash;
    // A missing previous hash is written as an explicit null, so the member is always present in
    // the signing payload. Both arms are wrapped because the conditional needs one common type.
    integrity["previousEventHash"] = envelope.integrity.previous_event_hash
                                         ? nlohmann::ordered_json(*envelope.integrity.previous_event_hash)
                                         : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json signature = nlohmann::ordered_json::object();
    signature["algorithm"] = envelope.signature.algorithm;
    signature["keyId"] = envelope.signature.key_id;
    signature["value"] = envelope.signature.value;

    // This order shows only when the tree itself is printed; the hash and the signing payload sort
    // the keys again, so moving a line here does not change them.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["eventId"] = envelope.event_id;
    value["streamId"] = envelope.stream_id;
    value["streamSequence"] = envelope.stream_sequence;
    value["hlc"] = ContinuityHlc_to_json_value(envelope.hlc);
    value["occurredAt"] = envelope.occurred_at;
    value["entityId"] = envelope.entity_id;
    value["revision"] = envelope.revision;
    value["tombstone"] = envelope.tombstone;
    value["origin"] = std::move(origin);
    value["correlationId"] = envelope.correlation_id;
    value["causationId"] = envelope.causation_id;
    value["payload"] = ContinuityDomainEvent_to_json_value(envelope.payload);
    value["integrity"] = std::move(integrity);
    value["signature"] = std::move(signature);
    return value;
}

// Returns a finished JSON object, which the envelope writer embeds as raw text. The same holds for
// the origin, integrity and signature writers below, none of which can report a failure.
std::string ContinuityHlc_write_json(const ContinuityHlc& hlc) {
    return JsonRecordWriter()
        .text("wallTime", hlc.wall_time)
        .integer("counter", hlc.counter)
        .text("nodeId", hlc.node_id)
        .finish();
}

std::string ContinuityOrigin_write_json(const ContinuityOrigin& origin) {
    return JsonRecordWriter()
        .text("accountRef", origin.account_ref)
        .text("product", origin.product)
        .text("deviceId", origin.device_id)
        .text("runtimeId", origin.runtime_id)
        .finish();
}

std::string ContinuityIntegrity_write_json(const ContinuityIntegrity& integrity) {
    return JsonRecordWriter()
        .text("hashAlgorithm", integrity.hash_algorithm)
        .text("contentHash", integrity.content_hash)
        .optional_text("previousEventHash", integrity.previous_event_hash)
        .finish();
}

std::string ContinuitySignatureMetadata_write_json(const ContinuitySignatureMetadata& signature) {
    return JsonRecordWriter()
        .text("algorithm", signature.algorithm)
        .text("keyId", signature.key_id)
        .text("value", signature.value)
        .finish();
}

Result<std::string> ContinuityDomainEvent_to_json_string(const ContinuityDomainEvent& payload) {
    // The data's own text decides whether the record can be written at all.
    const auto data = TRY(canonical_json_text(payload.data));
    // The outer members keep declared order while `data` is canonical inside. The result is thus
    // not the record's canonical text, which would run data, domain, entityId, eventType, and it
    // cannot stand in for it when hashing.
    return JsonRecordWriter()
        .text("domain", payload.domain)
        .text("eventType", payload.event_type)
        .text("entityId", payload.entity_id)
        .raw("data", data)
        .finish();
}

Result<std::string> ContinuityEventEnvelope_to_json_string(const ContinuityEventEnvelope& envelope) {
    // The payload is the one part that can fail, so it is written first, and an error returns
    // before any of the envelope is put together.
    const auto payload = TRY(ContinuityDomainEvent_to_json_string(envelope.payload));
    return JsonRecordWriter()
        .text("eventId", envelope.event_id)
        .text("streamId", envelope.stream_id)
        .integer("streamSequence", envelope.stream_sequence)
        .raw("hlc", ContinuityHlc_write_json(envelope.hlc))
        .text("occurredAt", envelope.occurred_at)
        .text("entityId", envelope.entity_id)
        .integer("revision", envelope.revision)
        .boolean("tombstone", envelope.tombstone)
        .raw("origin", ContinuityOrigin_write_json(envelope.origin))
        .text("correlationId", envelope.correlation_id)
        .text("causationId", envelope.causation_id)
        .raw("payload", payload)
        .raw("integrity", ContinuityIntegrity_write_json(envelope.integrity))
        .raw("signature", ContinuitySignatureMetadata_write_json(envelope.signature))
        .finish();
}

Result<ContinuityHlc> ContinuityHlc_deserialize(JsonTextReader& reader) {
    ContinuityHlc hlc;
    // The fields refer into `hlc`, so it must be declared before them and stay in place until the
    // read is done. It is returned only after the whole record was read, so a half-filled struct
    // never reaches the caller. The other readers below work in the same way.
    std::array fields{text_field("wallTime", hlc.wall_time), i64_field("counter", hlc.counter),
                      text_field("nodeId", hlc.node_id)};
    TRY(read_text_record(reader, "ContinuityHlc", fields));
    return hlc;
}

Result<ContinuityOrigin> ContinuityOrigin_deserialize(JsonTextReader& reader) {
    ContinuityOrigin origin;
    std::array fields{text_field("accountRef", origin.account_ref), text_field("product", origin.product),
                      text_field("deviceId", origin.device_id), text_field("runtimeId", origin.runtime_id)};
    TRY(read_text_record(reader, "ContinuityOrigin", fields));
    return origin;
}

Result<ContinuityDomainEvent> ContinuityDomainEvent_deserialize(JsonTextReader& reader) {
    ContinuityDomainEvent payload;
    // `data` takes any JSON value; the other three members must be text.
    std::array fields{text_field("domain", payload.domain), text_field("eventType", payload.event_type),
                      text_field("entityId", payload.entity_id), value_field("data", payload.data)};
    TRY(read_text_record(reader, "ContinuityDomainEvent", fields));
    return payload;
}

Result<ContinuityIntegrity> ContinuityIntegrity_deserialize(JsonTextReader& reader) {
    ContinuityIntegrity integrity;
    std::array fields{text_field("hashAlgorithm", integrity.hash_algorithm),
                      text_field("contentHash", integrity.content_hash),
                      optional_text_field("previousEventHash", integrity.previous_event_hash)};
    TRY(read_text_record(reader, "ContinuityIntegrity", fields));
    return integrity;
}

Result<ContinuitySignatureMetadata> ContinuitySignatureMetadata_deserialize(JsonTextReader& reader) {
    ContinuitySignatureMetadata signature;
    std::array fields{text_field("algorithm", signature.algorithm), text_field("keyId", signature.key_id),
                      text_field("value", signature.value)};
    TRY(read_text_record(reader, "ContinuitySignatureMetadata", fields));
    return signature;
}

Result<ContinuityEventEnvelope> ContinuityEventEnvelope_deserialize(JsonTextReader& reader) {
    ContinuityEventEnvelope e;
    // Each nested reader is called on this same reader when its member comes up, so the event is
    // read in one pass with no tree built except for the payload's data. Reading only fills the
    // struct: comparing contentHash with compute_continuity_event_content_hash is left to the
    // caller.
    std::array fields{text_field("eventId", e.event_id),
                      text_field("streamId", e.stream_id),
                      i64_field("streamSequence", e.stream_sequence),
                      record_field("hlc", e.hlc, &ContinuityHlc_deserialize),
                      text_field("occurredAt", e.occurred_at),
                      text_field("entityId", e.entity_id),
                      i64_field("revision", e.revision),
                      bool_field("tombstone", e.tombstone),
                      record_field("origin", e.origin, &ContinuityOrigin_deserialize),
                      text_field("correlationId", e.correlation_id),
                      text_field("causationId", e.causation_id),
                      record_field("payload", e.payload, &ContinuityDomainEvent_deserialize),
                      record_field("integrity", e.integrity, &ContinuityIntegrity_deserialize),
                      record_field("signature", e.signature, &ContinuitySignatureMetadata_deserialize)};
    TRY(read_text_record(reader, "ContinuityEventEnvelope", fields));
    return e;
}

Result<ContinuityEventEnvelope> ContinuityEventEnvelope_deserialize_from_str(std::string_view text) {
    ContinuityEventEnvelope envelope;
    // The callback can return only a Status, so the event leaves it through the captured
    // `envelope`.
    TRY(read_whole_text(text, [&](JsonTextReader& reader) -> Status {
        envelope = TRY(ContinuityEventEnvelope_deserialize(reader));
        return {};
    }, kWireRecordMaxDepth));
    return envelope;
}

// Counterpart of ContinuityHlc_deserialize for JSON that is already parsed. This reader and the
// origin one pass a record name to read_value_record; the other four pass a key table to
// read_wire_value_record, and that table has to be kept in step with their field arrays.
Result<ContinuityHlc> ContinuityHlc_deserialize_value(const nlohmann::json& value) {
    ContinuityHlc hlc;
    std::array fields{value_text_field("wallTime", hlc.wall_time), value_i64_field("counter", hlc.counter),
                      value_text_field("nodeId", hlc.node_id)};
    TRY(read_value_record(value, "ContinuityHlc", fields, false));
    return hlc;
}

Result<ContinuityOrigin> ContinuityOrigin_deserialize_value(const nlohmann::json& value) {
    ContinuityOrigin origin;
    std::array fields{value_text_field("accountRef", origin.account_ref), value_text_field("product", origin.product),
                      value_text_field("deviceId", origin.device_id),
                      value_text_field("runtimeId", origin.runtime_id)};
    TRY(read_value_record(value, "ContinuityOrigin", fields, false));
    return origin;
}

Result<ContinuityDomainEvent> ContinuityDomainEvent_deserialize_value(const nlohmann::json& value) {
    ContinuityDomainEvent payload;
    // `data` is read through value_any, so as in the text route no record shape is asked of it.
    std::array fields{value_text_field("domain", payload.domain), value_text_field("eventType", payload.event_type),
                      value_text_field("entityId", payload.entity_id), value_record_field("data", payload.data, &value_any)};
    TRY(read_wire_value_record(value, kContinuityDomainEventKeys, fields));
    return payload;
}

Result<ContinuityIntegrity> ContinuityIntegrity_deserialize_value(const nlohmann::json& value) {
    ContinuityIntegrity integrity;
    std::array fields{value_text_field("hashAlgorithm", integrity.hash_algorithm),
                      value_text_field("contentHash", integrity.content_hash),
                      value_optional_text_field("previousEventHash", integrity.previous_event_hash)};
    TRY(read_wire_value_record(value, kContinuityIntegrityKeys, fields));
    return integrity;
}

Result<ContinuitySignatureMetadata> ContinuitySignatureMetadata_deserialize_value(const nlohmann::json& value) {
    ContinuitySignatureMetadata signature;
    std::array fields{value_text_field("algorithm", signature.algorithm), value_text_field("keyId", signature.key_id),
                      value_text_field("value", signature.value)};
    TRY(read_wire_value_record(value, kContinuitySignatureMetadataKeys, fields));
    return signature;
}

Result<ContinuityEventEnvelope> ContinuityEventEnvelope_deserialize_value(const nlohmann::json& value) {
    ContinuityEventEnvelope e;
    // The member names and kinds must match those of ContinuityEventEnvelope_deserialize, or the
    // same event would be accepted by one route and refused by the other. Nested records are read
    // by the _value functions above, each given its own member's value.
    std::array fields{value_text_field("eventId", e.event_id),
                      value_text_field("streamId", e.stream_id),
                      value_i64_field("streamSequence", e.stream_sequence),
                      value_record_field("hlc", e.hlc, &ContinuityHlc_deserialize_value),
                      value_text_field("occurredAt", e.occurred_at),
                      value_text_field("entityId", e.entity_id),
                      value_i64_field("revision", e.revision),
                      value_bool_field("tombstone", e.tombstone),
                      value_record_field("origin", e.origin, &ContinuityOrigin_deserialize_value),
                      value_text_field("correlationId", e.correlation_id),
                      value_text_field("causationId", e.causation_id),
                      value_record_field("payload", e.payload, &ContinuityDomainEvent_deserialize_value),
                      value_record_field("integrity", e.integrity, &ContinuityIntegrity_deserialize_value),
                      value_record_field("signature", e.signature, &ContinuitySignatureMetadata_deserialize_value)};
    TRY(read_wire_value_record(value, kContinuityEventEnvelopeKeys, fields));
    return e;
}

// integrity is left out because contentHash sits inside it and cannot cover itself, and signature
// because it is not part of the content. previousEventHash goes with integrity, so linking an
// event to another predecessor leaves its content hash unchanged.
Result<std::string> compute_continuity_event_content_hash(const ContinuityEventEnvelope& envelope) {
    return sha256_hex(TRY(canonical_text_without(envelope, {"integrity", "signature"})));
}

// integrity stays in, so the signature covers contentHash and previousEventHash; both must be set
// before this is called, or the signed text will not match the finished event. The whole signature
// object is out, so filling in keyId or value afterwards does not change the payload. The result
// is the text itself, not a hash of it.
Result<std::string> build_continuity_event_signing_payload(const ContinuityEventEnvelope& envelope) {
    return canonical_text_without(envelope, {"signature"});
}

// The same label and material always give the same id. Only the material is hashed, so one
// material under two labels shares its 24 hex digits and differs in the label alone, unlike
// derive_digest_id, which hashes its prefix too.
std::string make_continuity_conflict_id(std::string_view label, std::string_view material) {
    return fmt::format("conflict.{}.{}", label, sha256_hex(material).substr(0, 24));
}

}  // namespace orvel
