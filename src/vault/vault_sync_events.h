#pragma once
// The "vault.metadata" continuity events: the payload check every received
// event passes (and every such object inside a pushed payload), and the
// one-record projection an envelope becomes once it is bound to its envelope,
// the receiving account and the device that sent it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "vault/vault_sync_records.h"

namespace orvel {

inline constexpr std::string_view kVaultMetadataDomain = "vault.metadata";
inline constexpr std::string_view kVaultMetadataUpserted = "vault.metadata.upserted";
inline constexpr std::string_view kVaultMetadataTombstoned = "vault.metadata.tombstoned";

// "vault_sync_event_public_string_secret_shaped" at the first secret-shaped string value.
Status scan_vault_event_strings(const nlohmann::json& value);
// The payload alone ({domain, eventType, entityId, data}); reads nothing else.
Status validate_vault_event_payload(const nlohmann::json& payload);

// None for another domain or an index event; else the one-entry or one-tombstone
// projection for `account_ref` from `device_id`, with the envelope's revision.
Result<std::optional<VaultSyncProjection>> build_vault_event_batch(const ContinuityEventEnvelope& envelope,
                                                                   std::string_view account_ref,
                                                                   std::string_view device_id);
// The ledger's check of a pushed vault event; writes nothing.
Status validate_inbound_vault_event(const ContinuityEventEnvelope& envelope, std::string_view account_ref,
                                    std::string_view device_id);

// The event id of one exported entry or tombstone: "event.vault.metadata." and
// 32 hex digits of sha256("<account>:<device>:<entry>:<revision>:<upsert|tombstone>").
std::string vault_metadata_event_id(std::string_view account_ref, std::string_view device_id, std::string_view entry_id,
                                    std::int64_t revision, bool tombstone);

}  // namespace orvel
