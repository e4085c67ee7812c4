/*
 * Builds the bindings of the continuity values, one small function per kind of row. They all go
 * through continuity_binding, which fixes the scope and leaves the owner empty; they differ in
 * record id, domain, revision, device and field. Changing a label, a fixed revision or the order
 * of a joined id here would no longer match the bindings of values already sealed.
 */
#pragma once
// The binding of every protected continuity column: whoever seals or opens one
// of these values presents exactly this binding for its row (plus the row's
// owner once values are account-bound).
#include <cstdint>
#include <string>
#include <string_view>

#include "ombrel/crypto/continuity_projection_tables.h"
#include "ombrel/crypto/field_at_rest.h"

namespace orvel {

// Conflicts and blob manifests are bound to this fixed device, not to a row's device.
inline constexpr std::string_view kLocalContinuityDeviceId = "device.orvel.local";

// A caller that works with account-bound values has to set account_ref on the result itself.
inline ProtectedFieldBinding continuity_binding(std::string record_id, std::string domain, std::int64_t revision,
                                                std::string device_id, std::string field) {
    return ProtectedFieldBinding{.account_ref = std::nullopt, .scope = "continuity", .record_id = std::move(record_id),
                                 .domain = std::move(domain), .revision = revision, .device_id = std::move(device_id),
                                 .field = std::move(field)};
}

// field: "payload" or "envelope".
inline ProtectedFieldBinding ledger_field_binding(std::string event_id, std::string entity_type, std::int64_t revision,
                                                  std::string source_device_id, std::string field) {
    // The payload and the envelope of one event differ in the field alone, which is what keeps one
    // from standing in for the other.
    return continuity_binding(std::move(event_id), std::move(entity_type), revision, std::move(source_device_id),
                              std::move(field));
}

inline ProtectedFieldBinding entity_payload_binding(std::string entity_id, std::string domain, std::int64_t revision,
                                                    std::string origin_device_id) {
    return continuity_binding(std::move(entity_id), std::move(domain), revision, std::move(origin_device_id),
                              "payload");
}

inline ProtectedFieldBinding receipt_binding(std::string receipt_id, std::string_view kind, std::string device_id) {
    // The revision is fixed at 1, and the kind goes into the domain: kind "sync" gives
    // "receipt.sync".
    return continuity_binding(std::move(receipt_id), "receipt." + std::string(kind), 1, std::move(device_id),
                              "receipt");
}

inline ProtectedFieldBinding idempotency_receipt_binding(const std::string& trusted_device_id,
                                                         std::string_view idempotency_key) {
    // The device id is part of the record id as well as the device: device "d1" and key "k7" give
    // "d1:k7", so the same key from another device has another binding.
    return continuity_binding(trusted_device_id + ":" + std::string(idempotency_key), "idempotency.receipt", 1,
                              trusted_device_id, "receipt");
}

inline ProtectedFieldBinding conflict_detail_binding(std::string conflict_id, std::int64_t revision) {
    // A conflict keeps its real revision, so its detail must be sealed again whenever the row's
    // revision changes.
    return continuity_binding(std::move(conflict_id), "conflict", revision, std::string(kLocalContinuityDeviceId),
                              "detail");
}

// field: "manifest" or "encryption".
inline ProtectedFieldBinding blob_manifest_binding(std::string blob_id, std::string field) {
    return continuity_binding(std::move(blob_id), "blob.manifest", 1, std::string(kLocalContinuityDeviceId),
                              std::move(field));
}

inline ProtectedFieldBinding projection_binding(ContinuityProjectionTable table, std::string key,
                                                std::int64_t revision, std::string origin_device_id) {
    // The messages table gives "projection.message". Rich message blocks, tool cards and active
    // thinking cards share the label "card", so all three use "projection.card".
    return continuity_binding(std::move(key), "projection." + std::string(continuity_projection_table(table).label),
                              revision, std::move(origin_device_id), "data");
}

inline ProtectedFieldBinding participant_binding(std::string_view conversation_id, std::string_view participant_id,
                                                 std::int64_t revision, std::string origin_device_id) {
    // Participants have no single key column, so the record id joins both, conversation first:
    // "c1" and "p2" give "c1:p2". The domain is spelled out because this table is not in the
    // projection table list.
    return continuity_binding(std::string(conversation_id) + ":" + std::string(participant_id),
                              "projection.participant", revision, std::move(origin_device_id), "data");
}

}  // namespace orvel
