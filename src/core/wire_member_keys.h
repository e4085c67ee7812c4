/*
 * Pairs constant arrays of JSON member names with a record name and an unknown-key policy, one
 * table per wire record. read_wire_value_record takes such a table together with a reader's field
 * list, demands the same keys in the same order, and then reads the value under the table's name
 * and policy. The tables only view the arrays, so a changed array reaches its table by itself, but
 * the reader's field list has to be changed along with it.
 */
#pragma once
// The member keys of the wire records read from parsed request values: which
// keys name the members, in member order, and whether a key that names none is
// skipped or refused. The record readers read through these tables and the
// tests walk the same ones, so a reader cannot drift from its keys unnoticed.
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text_reader.h"
#include "core/result.h"

namespace orvel {

// Owns neither its name nor its keys: both are views, so they must point at storage that outlives
// the table, as the literals and namespace-scope arrays here do.
struct WireMemberKeys {
    std::string_view record;  // named in the reader's errors as "struct <record>"
    // Entry i must equal the key of field i in the reader's list, so adding, removing or moving a
    // member means changing both sides.
    std::span<const std::string_view> keys;
    // Bears on the incoming value alone; a field list that differs from `keys` is refused under
    // either setting.
    bool refuse_unknown;
};

namespace wire_member_keys {
// A reader of this record must bring exactly four fields: without "challengeId" it has three
// against four and fails on size, before any JSON is read.
inline constexpr std::string_view pairing_proof[] = {"algorithm", "keyId", "challengeId", "signature"};
// The order runs along the rows, not down the columns: "accountRef" is the fifth key and
// "setupCode" the sixth.
inline constexpr std::string_view consume_request[] = {
    "protocolId", "version", "messageType", "consumeId", "accountRef",            "setupCode",
    "requestedAt", "device", "runtime",     "requestedCapabilities", "peerCallbackUrl", "proof"};
inline constexpr std::string_view device_identity[] = {"deviceId", "product",  "kind",
                                                       "displayName", "platform", "publicKey"};
// "entityId" also stands in domain_event. Each array is compared on its own, so a spelling shared
// between records does not clash.
inline constexpr std::string_view event_envelope[] = {
    "eventId", "streamId", "streamSequence", "hlc", "occurredAt", "entityId", "revision", "tombstone",
    "origin", "correlationId", "causationId", "payload", "integrity", "signature"};
inline constexpr std::string_view domain_event[] = {"domain", "eventType", "entityId", "data"};
inline constexpr std::string_view integrity[] = {"hashAlgorithm", "contentHash", "previousEventHash"};
// Shares "algorithm" and "keyId" with pairing_proof, yet the two field lists cannot stand in for
// each other: three keys here, four there.
inline constexpr std::string_view signature_metadata[] = {"algorithm", "keyId", "value"};
// Four of the six keys of sync_cursor. "ownerAccountRef" and "updatedAt" are not listed, and as
// the table for this array skips unknown keys, a value that carries them still reads, without
// them.
inline constexpr std::string_view sync_cursor_input[] = {"domainId", "cursor", "itemCount", "metadata"};
inline constexpr std::string_view blob_batch[] = {"manifests", "chunks"};
inline constexpr std::string_view blob_manifest_message[] = {"protocolId", "version",  "messageType",
                                                             "accountRef", "deviceId", "manifest"};
inline constexpr std::string_view http_blob_manifest[] = {"blobId",     "sha256",   "byteLength", "chunkSize",
                                                          "chunkCount", "fileName", "mediaType",  "encryption"};
inline constexpr std::string_view device_input[] = {"id", "label", "platform", "deviceFingerprintHash", "status",
                                                    "metadata"};
// The rows of the sync state, read back from its value form.
inline constexpr std::string_view sync_domain[] = {"id", "label", "direction", "status", "description"};
// The six keys of device_input plus "ownerAccountRef", "pairedAt" and "lastSeenAt". They are mixed
// in rather than appended, so "id" moves from index 0 to index 1 and a field list written for one
// record fails on the other.
inline constexpr std::string_view device[] = {"ownerAccountRef", "id",     "label",      "platform",
                                              "deviceFingerprintHash", "status", "pairedAt", "lastSeenAt",
                                              "metadata"};
inline constexpr std::string_view sync_cursor[] = {"ownerAccountRef", "domainId", "cursor",
                                                   "itemCount",       "metadata", "updatedAt"};
inline constexpr std::string_view imported_agent[] = {
    "id", "slug", "name", "runtime", "role", "profile", "contextMd", "personalityMd", "runtimeState", "receipts",
    "sourceDeviceId", "updatedAt"};
// Has "occurredAt" where node_node and node_edge have "updatedAt", so the three lists differ in
// more than their middle keys.
inline constexpr std::string_view node_event[] = {"id", "occurredAt", "eventType", "title", "bodyMd", "metadata"};
inline constexpr std::string_view node_node[] = {"id", "label", "kind", "metadata", "updatedAt"};
inline constexpr std::string_view node_edge[] = {"id", "sourceId", "targetId", "relation", "metadata", "updatedAt"};
inline constexpr std::string_view node_memory[] = {"summaryMd", "detailed", "events", "nodes", "edges", "updatedAt"};
inline constexpr std::string_view export_receipt[] = {
    "id", "exportRoot", "fileCount", "agentCount", "memoryEventCount", "redactionPolicy", "manifest", "createdAt"};
}  // namespace wire_member_keys

// Nothing checks the name against the array. A table built with another record's array still
// compiles, and the mix-up shows only when a reader's fields are compared with it.
inline constexpr WireMemberKeys kOmbrelPairingProofKeys{"OmbrelPairingProof", wire_member_keys::pairing_proof, true};
inline constexpr WireMemberKeys kOmbrelConsumeRequestKeys{"OmbrelConsumeRequest", wire_member_keys::consume_request,
                                                          true};
inline constexpr WireMemberKeys kOmbrelDeviceIdentityKeys{"OmbrelDeviceIdentity", wire_member_keys::device_identity,
                                                          true};
// With false, an envelope carrying a fifteenth member is still read and the extra one passed over;
// kOmbrelConsumeRequestKeys refuses a thirteenth.
inline constexpr WireMemberKeys kContinuityEventEnvelopeKeys{"ContinuityEventEnvelope",
                                                             wire_member_keys::event_envelope, false};
inline constexpr WireMemberKeys kContinuityDomainEventKeys{"ContinuityDomainEvent", wire_member_keys::domain_event,
                                                           false};
inline constexpr WireMemberKeys kContinuityIntegrityKeys{"ContinuityIntegrity", wire_member_keys::integrity, false};
inline constexpr WireMemberKeys kContinuitySignatureMetadataKeys{"ContinuitySignatureMetadata",
                                                                 wire_member_keys::signature_metadata, false};
inline constexpr WireMemberKeys kOmbrelSyncCursorInputKeys{"OmbrelSyncCursorInput",
                                                           wire_member_keys::sync_cursor_input, false};
inline constexpr WireMemberKeys kContinuityBlobBatchKeys{"ContinuityBlobBatch", wire_member_keys::blob_batch, false};
// Stricter than the batch table above: an unknown key beside "manifest" is an error, while one
// beside "manifests" is skipped.
inline constexpr WireMemberKeys kContinuityHttpBlobManifestMessageKeys{
    "ContinuityHttpBlobManifestMessage", wire_member_keys::blob_manifest_message, true};
inline constexpr WireMemberKeys kContinuityHttpBlobManifestKeys{"ContinuityHttpBlobManifest",
                                                                wire_member_keys::http_blob_manifest, true};
inline constexpr WireMemberKeys kOmbrelDeviceInputKeys{"OmbrelDeviceInput", wire_member_keys::device_input, false};
inline constexpr WireMemberKeys kOmbrelSyncDomainKeys{"OmbrelSyncDomain", wire_member_keys::sync_domain, false};
inline constexpr WireMemberKeys kOmbrelDeviceKeys{"OmbrelDevice", wire_member_keys::device, false};
inline constexpr WireMemberKeys kOmbrelSyncCursorKeys{"OmbrelSyncCursor", wire_member_keys::sync_cursor, false};
inline constexpr WireMemberKeys kOmbrelImportedAgentKeys{"OmbrelImportedAgent", wire_member_keys::imported_agent,
                                                         false};
inline constexpr WireMemberKeys kOmbrelOrvelNodeEventKeys{"OmbrelOrvelNodeEvent", wire_member_keys::node_event, false};
inline constexpr WireMemberKeys kOmbrelOrvelNodeNodeKeys{"OmbrelOrvelNodeNode", wire_member_keys::node_node, false};
inline constexpr WireMemberKeys kOmbrelOrvelNodeEdgeKeys{"OmbrelOrvelNodeEdge", wire_member_keys::node_edge, false};
inline constexpr WireMemberKeys kOmbrelOrvelNodeMemoryKeys{"OmbrelOrvelNodeMemory", wire_member_keys::node_memory,
                                                           false};
inline constexpr WireMemberKeys kOmbrelExportReceiptKeys{"OmbrelExportReceipt", wire_member_keys::export_receipt,
                                                         false};

// read_value_record with the record's name and unknown-key policy from its
// table; a field list whose keys differ from the table is refused before the
// value is looked at.
Status read_wire_value_record(const nlohmann::json& value, const WireMemberKeys& table, std::span<ValueField> fields);

}  // namespace orvel
