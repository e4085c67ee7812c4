#pragma once
// The redacted vault metadata that travels to paired devices: one entry's
// metadata, a deleted entry's tombstone, one device's projection of its vault,
// and the data of a tombstone event. Their readers refuse repeated keys and skip
// unknown ones; the projection check runs its rules in a fixed order and answers
// the first failing code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

inline constexpr std::size_t kVaultSyncBatchMaxItems = 1000;

struct VaultSyncMetadataEntry {
    std::string vault_id;
    std::string entry_id;
    std::optional<std::string> grant_id;
    std::string metadata_kind;
    std::string label;
    std::string status;
    bool redacted = false;
    std::string provider;
    std::string key_kind;
    std::int64_t priority = 0;
    std::string selection_role;
    std::string health_state;
    std::vector<std::string> capabilities;
    std::string quota_state;
    std::string owner_account_ref;
    std::string owner_device_id;
    std::vector<std::string> availability;
    std::string sync_policy;
    bool secret_sync_authorized = false;
    std::optional<std::string> authorization_receipt_id;
    std::int64_t revision = 0;
    std::string updated_at;
};

struct VaultSyncTombstone {
    std::string entry_id;
    std::string provider_id;
    std::int64_t revision = 0;
    std::string deleted_at;
};

struct VaultSyncProjection {
    std::string account_ref;
    std::string source_device_id;
    std::vector<VaultSyncMetadataEntry> entries;
    std::vector<VaultSyncTombstone> tombstones;
    std::string generated_at;
};

struct VaultContinuityTombstoneData {
    std::string vault_id;
    std::string entry_id;
    std::string metadata_kind;
    std::string label;
    std::string status;
    bool redacted = false;
    std::string provider;
    std::string owner_account_ref;
    std::string owner_device_id;
    bool secret_sync_authorized = false;
    std::string updated_at;
};

// From a parsed value (keys already unique), unknown keys skipped.
Result<VaultSyncMetadataEntry> VaultSyncMetadataEntry_deserialize_value_object(const nlohmann::json& value);
Result<VaultContinuityTombstoneData> VaultContinuityTombstoneData_deserialize_value_object(const nlohmann::json& value);

// Objects whose keys come out in byte order; absent grantId and
// authorizationReceiptId are left out.
nlohmann::json VaultSyncMetadataEntry_serialize(const VaultSyncMetadataEntry& entry);
nlohmann::json VaultSyncTombstone_serialize(const VaultSyncTombstone& tombstone);
nlohmann::json VaultContinuityTombstoneData_serialize(const VaultContinuityTombstoneData& data);
nlohmann::json VaultSyncProjection_value(const VaultSyncProjection& projection);
// Compact text with every record's keys in declaration order, absent grantId
// and authorizationReceiptId left out.
std::string VaultSyncProjection_serialize(const VaultSyncProjection& projection);

// The first failing code of the projection's rules for the receiving account.
Status validate_vault_sync_projection(const VaultSyncProjection& projection, std::string_view account_ref);

}  // namespace orvel
