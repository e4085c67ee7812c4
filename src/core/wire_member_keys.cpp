#include "core/wire_member_keys.h"

#include <array>

#include <fmt/format.h>

namespace orvel {

std::span<const WireMemberKeys> wire_member_key_tables() {
    static constexpr std::array tables{
        kOmbrelPairingProofKeys,         kOmbrelConsumeRequestKeys,
        kOmbrelDeviceIdentityKeys,       kContinuityEventEnvelopeKeys,
        kContinuityDomainEventKeys,      kContinuityIntegrityKeys,
        kContinuitySignatureMetadataKeys, kOmbrelSyncCursorInputKeys,
        kContinuityBlobBatchKeys,        kContinuityHttpBlobManifestMessageKeys,
        kContinuityHttpBlobManifestKeys, kOmbrelDeviceInputKeys,
        kOmbrelSyncDomainKeys,           kOmbrelDeviceKeys,
        kOmbrelSyncCursorKeys,           kOmbrelImportedAgentKeys,
        kOmbrelOrvelNodeEventKeys,       kOmbrelOrvelNodeNodeKeys,
        kOmbrelOrvelNodeEdgeKeys,        kOmbrelOrvelNodeMemoryKeys,
        kOmbrelExportReceiptKeys};
    return tables;
}

Status read_wire_value_record(const nlohmann::json& value, const WireMemberKeys& table, std::span<ValueField> fields) {
    bool same = fields.size() == table.keys.size();
    for (std::size_t i = 0; same && i < fields.size(); ++i) same = fields[i].key == table.keys[i];
    if (!same) return fail(fmt::format("struct {} is read with members its key table does not list", table.record));
    return read_value_record(value, table.record, fields, table.refuse_unknown);
}

}  // namespace orvel
